// hostlink-poll: read and write Omron PLC memory from a shell through the
// KIVHNOM driver, loaded and driven exactly as a supervision host does.
// This file: the command line and the start-up; poller.cpp polls and
// writes, gate.cpp sets gates up, output.cpp formats, tap.cpp traces.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "console.h"
#include "driver_host.h"
#include "gate.h"
#include "poller.h"
#include "port_path.h"
#include "serial_line.h"
#include "simulator.h"
#include "tap.h"

namespace {

constexpr const char* kExitCodes =
    "Exit status:\n"
    "  0        every read or write succeeded (also after Ctrl-C or SIGTERM)\n"
    "  1        refused: a bad address or gate type, a value that cannot be written, a final end code\n"
    "  2        failed: no or bad reply, a port that cannot be used, the driver not loaded\n"
    "  105-109  bad options (105 a value, 106 a missing argument, 108 options that exclude each other)\n"
    "  130, 143 a second Ctrl-C (SIGINT) or SIGTERM ended it at once\n";

struct CommandLine {
  std::vector<std::string> addresses;
  std::string port, parity = "even", type, sim_load, sim_mode = "run";
  hltools::SerialLine line;
  int timeout_ms = 1000, interval_ms = 1000, gap_ms = -1;
  long long polls = 0;
  uint32_t channel = 0;
  int32_t count = 1;
  bool count_given = false;
  std::vector<int> ieee_units;
  std::vector<std::string> write_values;
  bool loop = false, verbose = false, trace = false, csv = false, json = false, utc = false;
};

int Run(int argc, char** argv) {
  using namespace hlpoll;
  CLI::App app{
      "hostlink-poll: read and write Omron SYSMAC PLC memory over Host Link through the KIVHNOM driver.\n"
      "ADDRESS is the driver's address text, e.g. 001000 (DM 1000 of unit 00), 00100012 (bit 12),\n"
      "001000F (float), 001000L / 001000B (32-bit / long BCD), 001000S20 (20-character string),\n"
      "00I1234 (IR), 00H10, 00L10, 00A100, 00T0123 (timer PV), 05V0123 (completion flag),\n"
      "00V1123 (TIM set value), 00SR (status), 00E10000 (error information), 00D3 (DM high-speed\n"
      "buffer, read as its 8 words). Without -p the built-in simulator is used.",
      "hostlink-poll"};
  app.set_version_flag("--version", "hostlink-poll " KIV_VERSION);
  app.footer(
      std::string("\nExamples:\n"
                  "  hostlink-poll -p ttyUSB0 00SR                    the PLC's mode: is the line alive?\n"
                  "  hostlink-poll -p /dev/serial/by-id/usb-FTDI_...-port0 -c 20 001000 --csv -l -i 500 >log.csv\n"
                  "  hostlink-poll -p ttyUSB0 00100012 -w 1           set one bit (read-modify-write)\n"
                  "  hostlink-poll -p ttyUSB0 001000S10 -w 'PUMP 3, ON'\n\n") +
      kExitCodes);
  CommandLine cl;
  app.add_option("address", cl.addresses, "gate address text(s)")->required();
  auto* port_option =
      app.add_option("-p,--port", cl.port,
                     "serial port: a name below /dev (ttyUSB0, pts/3) or any path to the device (/dev/ttyACM0, "
                     "/dev/serial/by-id/..., a relative path or link)");
  app.add_option("-b,--baud", cl.line.baud, "baud rate (default 9600)")->check(CLI::IsMember(hltools::StandardBauds()));
  app.add_option("-d,--data-bits", cl.line.data_bits, "data bits, 5-8 (default 7)")->check(CLI::Range(5, 8));
  app.add_option("-s,--stop-bits", cl.line.stop_bits, "stop bits, 1 or 2 (default 2)")->check(CLI::Range(1, 2));
  app.add_option("-P,--parity", cl.parity, "none, odd, even, mark or space, or N O E M S (default even)")
      ->check(CLI::IsMember(hltools::ParityWords()));
  app.add_option("-t,--timeout", cl.timeout_ms, "reply timeout in ms, 10 ms steps (default 1000)")
      ->check(CLI::Range(10, 600000));
  app.add_option("--channel", cl.channel, "channel number (names the DUVAD<n>.INT initialisation file)");
  app.add_option("--ieee", cl.ieee_units, "unit numbers whose floats are IEEE (repeatable; default BCD float)")
      ->check(CLI::Range(0, 99))
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  app.add_option("--gap", cl.gap_ms, "pause before each frame, ms (default: the initialisation file's, else 0)")
      ->check(CLI::Range(0, 10000));
  auto* count_option = app.add_option("-c,--count", cl.count, "number of elements: reads and writes a block")
                           ->check(CLI::Range(1, 9999));
  app.add_option("-T,--type", cl.type,
                 "gate type instead of the one the address implies: word, digital, float, long, string")
      ->check(CLI::IsMember(KindNames()));
  app.add_option("-w,--write", cl.write_values,
                 "write instead of reading: one value, a string as given, or a block's values (comma-separated "
                 "or repeated -w); integers are decimal or 0x hexadecimal")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  app.add_flag("-l,--loop", cl.loop,
               "poll until Ctrl-C (or -n polls); a device that goes away is reopened when it returns; on a "
               "terminal the values are redrawn in place under a header, with statistics at the end");
  app.add_option("-i,--interval", cl.interval_ms, "poll interval in ms (default 1000)")->check(CLI::Range(0, 3600000));
  app.add_option("-n,--polls", cl.polls, "number of polls; implies -l (default: no end)")
      ->check(CLI::Range(0, 1000000000));
  auto* csv_flag =
      app.add_flag("--csv", cl.csv, "CSV output: time,address,unit,result,value,error; one row per element");
  app.add_flag("--json", cl.json,
               "JSON output: one object per line and element with time, address, unit, result, value and error")
      ->excludes(csv_flag);
  app.add_flag("--utc", cl.utc, "times in UTC (Z) instead of local time with its offset");
  app.add_flag("-v,--verbose", cl.verbose, "show the driver's log lines (stderr)");
  app.add_flag("--trace", cl.trace, "show the frames on the wire with timestamps (stderr)");
  app.add_option("--sim-load", cl.sim_load, "built-in simulator: load memory from this file (hostlink-sim's format)")
      ->excludes(port_option);
  app.add_option("--sim-mode", cl.sim_mode, "built-in simulator: initial mode (default run)")
      ->check(CLI::IsMember({"program", "monitor", "run"}))
      ->excludes(port_option);
  CLI11_PARSE(app, argc, argv);
  if (!cl.write_values.empty() && cl.addresses.size() != 1)
    return app.exit(CLI::ValidationError("--write", "writes one address at a time"));
  hltools::ParseParity(cl.parity, &cl.line.parity);
  cl.count_given = count_option->count() > 0;
  if (cl.polls > 0) cl.loop = true;

  Console& console = TheConsole();
  if (cl.verbose)
    hltools::InstallDriverLog([&console](int, const hltools::DriverLine& line) {
      console.Note(hltools::TimeOfDay() + " driver[" + std::to_string(line.level) + "] " + line.text);
    });
  else hltools::InstallDriverLog();
  std::string load_error;
  const hltools::KivMainFn entry = hltools::LoadDriver(&load_error);
  if (!entry) {
    console.Say("cannot load the driver: " + load_error);
    return 2;
  }

  PollSettings settings;
  settings.port_text = cl.port;
  settings.line = cl.line;
  settings.timeout_ms = cl.timeout_ms;
  settings.interval_ms = cl.interval_ms;
  settings.loop = cl.loop;
  settings.polls = cl.polls;
  settings.format = cl.csv ? Format::Csv : cl.json ? Format::Json : Format::Plain;
  settings.utc = cl.utc;

  // The built-in simulator when no port is given.
  std::unique_ptr<hlsim::Simulator> sim;
  std::unique_ptr<Tap> tap;
  std::string driver_port;
  if (cl.port.empty()) {
    hlsim::Options options;
    options.units.clear();
    for (int unit = 0; unit < 32; ++unit) options.units.push_back(unit);
    // The built-in PLC is set up like the line (it checks a pty host's speed
    // and stop bits).
    options.baud = cl.line.baud;
    options.stop_bits = cl.line.stop_bits;
    if (cl.trace) options.trace_sink = [&console](const std::string& line) { console.Note(line); };
    sim = std::make_unique<hlsim::Simulator>(options);
    try {
      sim->Start();
    } catch (const std::exception& e) {
      console.Say(std::string("cannot start the built-in simulator: ") + e.what());
      return 2;
    }
    bool quit = false;
    for (int unit = 0; unit < 32; ++unit) sim->Control("mode " + std::to_string(unit) + " " + cl.sim_mode, &quit);
    if (!cl.sim_load.empty() && !sim->Load(cl.sim_load)) {
      console.Say("cannot load " + cl.sim_load);
      return 2;
    }
    driver_port = sim->port_name();
    if (cl.verbose) console.Say("no port given: using the built-in simulator on " + driver_port);
  } else {
    const std::string problem = hltools::ResolvePort(cl.port, &settings.port);
    if (!problem.empty()) {
      console.Say(problem);
      return 2;
    }
    driver_port = settings.port.driver_name;
    if (cl.trace) {
      tap = std::make_unique<Tap>();
      const std::string why = tap->Start(settings.port.real, cl.line, &driver_port);
      if (!why.empty()) {
        console.Say("--trace: " + why);
        return 2;
      }
    }
  }

  hltools::Channel channel(entry, cl.channel);
  if (channel.ColdStart(driver_port, cl.line, cl.timeout_ms) != KIV_OK) {
    console.Say("cannot use " + (cl.port.empty() ? driver_port : cl.port) + ": " +
                hltools::ExplainOpenFailure(driver_port));
    return 2;
  }
  for (int unit : cl.ieee_units) channel.context().float_format[unit] = KIV_FLOAT_IEEE;
  if (cl.gap_ms >= 0) channel.context().frame_gap_ms = uint32_t(cl.gap_ms);
  InstallStopSignals();

  int exit_code = 0;
  std::vector<Gate> gates(cl.addresses.size());
  for (size_t i = 0; i < gates.size(); ++i) {
    gates[i].text = cl.addresses[i];
    gates[i].count = cl.count;
    const std::string why = Configure(channel, gates[i], cl.type, cl.count_given);
    if (!why.empty()) {
      console.Say(gates[i].text + ": " + why);
      exit_code = 1;
    }
  }
  Poller poller(channel, settings, tap.get());
  if (exit_code == 0 && !cl.write_values.empty()) {
    const std::string why = StoreValues(gates[0], cl.write_values);
    if (!why.empty()) {
      console.Say(why);
      exit_code = 1;
    } else {
      exit_code = poller.Write(gates[0]);
    }
  } else if (exit_code == 0) {
    exit_code = poller.Poll(gates);
  }

  channel.End();
  if (sim) sim->Stop();
  return exit_code;
}

}  // namespace

// What escapes (a thread that cannot start, memory running out) ends the
// program with a message and status 2, the line released on the way out,
// instead of std::terminate's abort.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "hostlink-poll: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "hostlink-poll: an unknown exception\n";
  }
  return 2;
}
