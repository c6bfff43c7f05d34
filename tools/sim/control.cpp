// The control language: one command line in, its answer out.
#include <cstdlib>
#include <sstream>

#include "simulator_impl.h"

namespace hlsim {

const char* Simulator::ControlHelp() {
  static const std::string text =
      "Control commands (one per line on standard input; each answered with 'ok', the value, or\n"
      "'error: ...'). UNIT is 0-99 (L:U for unit U on line L with --lines), ADDR and N decimal,\n"
      "values hex:\n"
      "  get UNIT AREA ADDR [COUNT]       words (AREA: DM IR HR LR AR TC, TC = timer/counter PV)\n"
      "  set UNIT AREA ADDR HEX...        consecutive words from ADDR\n"
      "  flag UNIT N [0|1]                completion flag of timer/counter N: read or set\n"
      "  sv UNIT NAME N [HEX]             set value by instruction (TIM TIMH CNT CNTR TMS TIMW CNTW TMHW)\n"
      "  hsb UNIT I [HEX]                 DM high-speed buffer word I (0-7), what CR reports\n"
      "  error UNIT [HEX HEX]             the two error information words, what MF reports\n"
      "  message UNIT [TEXT]              the message MS reports after the status (16 characters at\n"
      "                                   most); without TEXT the message is removed\n"
      "  mode UNIT [program|monitor|run]  operating mode: read or set\n"
      "  fault KIND [header=XX] [count=N] [prob=P] [code=HH] [delay=MS] [unit=U]\n"
      "                                   arm a fault: the next N matching commands (count=-1: no end;\n"
      "                                   default 1), each hit with probability P (default 1); kinds:\n" +
      FaultHelp() +
      "  faults                           list the armed faults\n"
      "  clear-faults                     disarm every fault\n"
      "  counters [reset]                 commands per header, aborts, FCS errors, faults fired, frames\n"
      "  dump UNIT                        the unit's state in the save-file form\n"
      "  trace on|off                     every frame in and out, timestamped and decoded\n"
      "  save FILE | load FILE            state to or from a text file (load resets the units it names)\n"
      "  help | quit\n";
  return text.c_str();
}

std::string Simulator::Control(const std::string& line, bool* quit) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  std::ostringstream out;
  auto error = [](const std::string& what) { return "error: " + what + "\n"; };
  // The unit of a command: a served unit number, else an error text.
  auto unit_of = [&](long* unit) -> std::string {
    std::string text;
    if (!(in >> text) || !ParseUnitKey(text, unit)) return "expected a unit number 0-99 (or LINE:UNIT)";
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->Serves(int(*unit))) return "unit " + text + " is not served";
    return "";
  };

  if (verb.empty() || verb[0] == '#') return "";
  if (verb == "quit" || verb == "exit") {
    *quit = true;
    return "ok\n";
  }
  if (verb == "help") return ControlHelp();
  long unit;
  if (verb == "get") {
    std::string what = unit_of(&unit);
    if (!what.empty()) return error(what);
    std::string area_text, address_text, count_text;
    in >> area_text >> address_text >> count_text;
    Area area;
    long address, count = 1;
    if (!ParseArea(area_text, &area)) return error("unknown area '" + area_text + "' (DM IR HR LR AR TC)");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const Plc& plc = impl_->UnitOf(int(unit));
    const AreaLimits& limits = plc.model->Limits(area);
    if (!ParseNumber(address_text, 10, 0, limits.size - 1, &address)) return error("bad address");
    if (!count_text.empty() && !ParseNumber(count_text, 10, 1, limits.size, &count)) return error("bad count");
    if (address + count > limits.size) return error("beyond the area");
    for (long i = 0; i < count; ++i)
      if (!limits.Exists(int(address + i)))
        return error("word " + std::to_string(address + i) + " does not exist on this model");
    for (long i = 0; i < count; ++i) out << (i ? " " : "") << Hex4(plc.Word(area, int(address + i)));
    out << "\n";
    return out.str();
  }
  if (verb == "set") {
    std::string what = unit_of(&unit);
    if (!what.empty()) return error(what);
    std::string area_text;
    in >> area_text;
    Area area;
    if (!ParseArea(area_text, &area)) return error("unknown area '" + area_text + "' (DM IR HR LR AR TC)");
    std::lock_guard<std::mutex> lock(impl_->mutex);
    what = ApplyItem(impl_->UnitOf(int(unit)), area_text, in);
    return what.empty() ? "ok\n" : error(what);
  }
  if (verb == "message") {
    std::string what = unit_of(&unit);
    if (!what.empty()) return error(what);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    what = ApplyItem(impl_->UnitOf(int(unit)), verb, in);
    return what.empty() ? "ok\n" : error(what);
  }
  if (verb == "flag" || verb == "sv" || verb == "hsb" || verb == "error" || verb == "mode") {
    std::string what = unit_of(&unit);
    if (!what.empty()) return error(what);
    std::vector<std::string> args;
    for (std::string arg; in >> arg;) args.push_back(arg);
    // How many words name the item; with nothing behind them it is read.
    const size_t key_words = verb == "sv" ? 2 : verb == "flag" || verb == "hsb" ? 1 : 0;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Plc& plc = impl_->UnitOf(int(unit));
    const long last_timer = plc.model->timers - 1;
    if (args.size() == key_words) {
      long n;
      if (verb == "mode") return std::string(ModeName(plc.mode)) + "\n";
      if (verb == "error") return Hex4(plc.error_words[0]) + " " + Hex4(plc.error_words[1]) + "\n";
      if (verb == "flag") {
        if (!ParseNumber(args[0], 10, 0, last_timer, &n))
          return error("bad number (0-" + std::to_string(last_timer) + ")");
        return plc.completion_flags[size_t(n)] ? "1\n" : "0\n";
      }
      if (verb == "hsb") {
        if (!ParseNumber(args[0], 10, 0, 7, &n)) return error("bad index (0-7)");
        return Hex4(plc.dm_buffer[n]) + "\n";
      }
      auto it = plc.set_values.find(InstructionName(args[0]));
      if (it == plc.set_values.end()) return error("unknown instruction '" + args[0] + "'");
      if (!ParseNumber(args[1], 10, 0, last_timer, &n))
        return error("bad number (0-" + std::to_string(last_timer) + ")");
      return Hex4(it->second[size_t(n)]) + "\n";
    }
    std::string item;
    for (const std::string& arg : args) item += arg + " ";
    std::istringstream rest(item);
    what = ApplyItem(plc, verb, rest);
    return what.empty() ? "ok\n" : error(what);
  }
  if (verb == "fault") {
    std::string kind_text, option;
    in >> kind_text;
    Fault fault;
    if (!ParseFaultKind(kind_text, &fault.kind)) return error("unknown fault kind '" + kind_text + "' (see help)");
    while (in >> option) {
      const size_t eq = option.find('=');
      if (eq == std::string::npos) return error("options are name=value");
      const std::string key = option.substr(0, eq), value = option.substr(eq + 1);
      long n;
      char* end = nullptr;
      if (key == "header" && value.size() == 2) {
        fault.header = value;
      } else if (key == "count" && (value == "-1" || ParseNumber(value, 10, 1, 1000000000, &n))) {
        fault.count = value == "-1" ? -1 : int(n);
      } else if (key == "prob" && !value.empty() &&
                 (fault.probability = std::strtod(value.c_str(), &end), *end == '\0') && fault.probability >= 0 &&
                 fault.probability <= 1) {
      } else if (key == "code" && ParseNumber(value, 16, 0, 0xFF, &n)) {
        fault.end_code = int(n);
      } else if (key == "delay" && ParseNumber(value, 10, 0, 3600000, &n)) {
        fault.delay_ms = int(n);
      } else if (key == "unit" && ParseNumber(value, 10, 0, 99, &n)) {
        fault.unit = int(n);
      } else {
        return error("bad option '" + option + "'");
      }
    }
    ArmFault(fault);
    return "ok\n";
  }
  if (verb == "faults") {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const Fault& f : impl_->faults.armed()) {
      out << FaultName(f.kind) << " header=" << (f.header.empty() ? "any" : f.header) << " count=" << f.count
          << " prob=" << f.probability << " code=" << Hex4(unsigned(f.end_code)).substr(2) << " delay=" << f.delay_ms
          << " unit=" << (f.unit < 0 ? std::string("any") : std::to_string(f.unit)) << "\n";
    }
    if (impl_->faults.armed().empty()) out << "none\n";
    return out.str();
  }
  if (verb == "clear-faults") {
    ClearFaults();
    return "ok\n";
  }
  if (verb == "counters") {
    std::string what;
    in >> what;
    if (what == "reset") {
      ResetCounters();
      return "ok\n";
    }
    if (!what.empty()) return error("usage: counters [reset]");
    const Counters c = counters();
    out << "commands " << c.commands << "\n";
    for (const auto& [header, n] : c.commands_by_header) out << "  " << header << " " << n << "\n";
    out << "aborts " << c.aborts << "\nfcs-errors " << c.fcs_errors << "\nfaults-fired " << c.faults_fired
        << "\nframes-in " << c.frames_in << "\nframes-out " << c.frames_out << "\nbytes-in " << c.bytes_in
        << "\nbytes-out " << c.bytes_out << "\nlines-lost " << c.lines_lost << "\n";
    return out.str();
  }
  if (verb == "dump") {
    std::string what = unit_of(&unit);
    if (!what.empty()) return error(what);
    return Describe(int(unit));
  }
  if (verb == "trace") {
    std::string on;
    in >> on;
    if (on != "on" && on != "off") return error("usage: trace on|off");
    SetTrace(on == "on");
    return "ok\n";
  }
  if (verb == "save" || verb == "load") {
    std::string path;
    in >> path;
    if (path.empty()) return error("usage: " + verb + " FILE");
    std::string what = "cannot write " + path;
    const bool done = verb == "save" ? Save(path) : Load(path, &what);
    return done ? "ok\n" : error(what);
  }
  return error("unknown command '" + verb + "' (try help)");
}

}  // namespace hlsim
