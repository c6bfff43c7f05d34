// hostlink-sim: a Host Link PLC on a pseudo-terminal (or a serial device),
// controlled by line commands on standard input.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <exception>
#include <iostream>
#include <memory>

#include "serial_line.h"
#include "simulator.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Standard input that carries no commands: /dev/null, as a shell gives a
// job started with "&" in a script.
bool InputIsNull() {
  struct stat st;
  return fstat(STDIN_FILENO, &st) == 0 && S_ISCHR(st.st_mode) && !isatty(STDIN_FILENO);
}

// A terminal that belongs to another job (we run in the background):
// reading it would stop the process, so commands wait for the foreground.
bool InBackground() { return isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) != getpgrp(); }

int Run(int argc, char** argv) {
  CLI::App app{
      "hostlink-sim: an Omron Host Link (C-mode) PLC simulator.\n"
      "Creates a pseudo-terminal and prints its port name (e.g. pts/5) as the first line of standard output;\n"
      "give that name to the driver or to hostlink-poll. With --lines N it serves N pseudo-terminals, each\n"
      "with its own units and memory, and prints N names; with --tcp it listens on a TCP port instead, as a\n"
      "PLC behind a serial device server, and prints ADDRESS:PORT. Control commands are read from standard\n"
      "input, one per line, and answered on standard output; the end of standard input ends the simulator.\n"
      "Standard input that is /dev/null, --no-stdin, or a terminal while the simulator is a background job\n"
      "leaves it serving until SIGINT or SIGTERM.\n\n"
      "It answers like the PLC model given by --model (default " +
          std::string(hlsim::kDefaultModel) +
          "): area sizes, read counts, frame sizes and the\n"
          "commands it knows come from that model's Host Link command reference:\n" +
          hlsim::ModelTable() +
          "\nLine settings: on a real device (-D) the settings apply to the port. On a pseudo-terminal the kernel\n"
          "keeps the host's speed and stop bits but not its parity or data bits; when the host's speed or stop\n"
          "bits differ from the simulator's, bytes both ways are garbled as a UART at the wrong setting would\n"
          "garble them, and frames with framing errors get no reply. Parity and data bits cannot be checked on\n"
          "a pseudo-terminal.",
      "hostlink-sim"};
  app.footer(std::string("\n") + hlsim::Simulator::ControlHelp() +
             "\nExample:\n"
             "  hostlink-sim -u 0 -u 5 --trace      # prints e.g. pts/3; give that name to the driver\n"
             "  set 0 DM 100 1234 ABCD              # DM100 = 0x1234, DM101 = 0xABCD on unit 00\n"
             "  fault no-reply header=RD count=2    # the next two RD commands get no reply\n");
  app.set_version_flag("--version", std::string("hostlink-sim ") + KIV_VERSION);
  hlsim::Options options;
  std::vector<int> units;
  std::string parity = "E", load, save, initial_mode = "run";
  bool quiet_stdin = false;
  app.add_option("-u,--unit", units, "unit numbers served (00-99, repeatable; default 0)")->check(CLI::Range(0, 99));
  app.add_option("-m,--model", options.model,
                 "PLC model: " + hlsim::ModelNames() + " (default " + hlsim::kDefaultModel + ")")
      ->check(CLI::IsMember([] {
        std::vector<std::string> names;
        std::string all = hlsim::ModelNames() + " ";
        for (size_t at = 0, space; (space = all.find(' ', at)) != std::string::npos; at = space + 1)
          names.push_back(all.substr(at, space - at));
        return names;
      }()));
  app.add_option("--lines", options.lines, "serve N pseudo-terminals (or TCP ports) from one process (default 1)")
      ->check(CLI::Range(1, 256));
  auto* device =
      app.add_option("-D,--device", options.device, "serve this serial device instead of a new pseudo-terminal");
  app.add_option("--tcp", options.tcp,
                 "listen on HOST:PORT, or on loopback with PORT alone (e.g. 4001; port 0: any free one) instead of a "
                 "pseudo-terminal; "
                 "one client at a time, a new one replaces it; with --lines, ports PORT, PORT+1, ...")
      ->excludes(device);
  app.add_option("-L,--link", options.link,
                 "also make this symlink to the pseudo-terminal (e.g. /tmp/hl0); with --lines, LINK-1, LINK-2, ... "
                 "for the others");
  app.add_option("-b,--baud", options.baud,
                 "line rate: the device's, the rate --pace keeps, and the speed a host on the pseudo-terminal "
                 "must use (default 9600)")
      ->check(CLI::IsMember(hltools::StandardBauds()));
  app.add_option("-d,--data-bits", options.data_bits, "data bits (default 7)")->check(CLI::Range(5, 8));
  app.add_option("-s,--stop-bits", options.stop_bits, "stop bits (default 2)")->check(CLI::Range(1, 2));
  app.add_option("-P,--parity", parity, "none, odd, even, mark or space, or N O E M S (default even)")
      ->check(CLI::IsMember(hltools::ParityWords()));
  app.add_flag("--pace", options.pace, "send each byte at the line's rate, as a real wire would");
  app.add_option(
         "--delay", options.response_delay_ms,
         "the PLC's scan time: a delay before every frame it sends (each frame of a long reply, each delimiter), ms")
      ->check(CLI::Range(0, 3600000));
  app.add_option("--fault-rate", options.fault_rate, "random faults on this fraction of commands (0-1)")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--seed", options.seed, "seed of the random faults (default 1)");
  app.add_flag("-t,--trace", options.trace, "print every frame in and out, timestamped and decoded, on stderr");
  app.add_option("--mode", initial_mode, "initial mode of every unit: program, monitor or run (default run)")
      ->check(CLI::IsMember({"program", "monitor", "run"}));
  app.add_option("--load", load, "load the state from this text file at start (format: see 'dump')");
  app.add_option("--save", save, "save the state to this text file at exit");
  app.add_flag("--no-stdin", quiet_stdin, "do not read control commands (run until a signal)");
  CLI11_PARSE(app, argc, argv);

  if (!units.empty()) options.units = units;
  hltools::Parity parsed = hltools::Parity::Even;
  hltools::ParseParity(parity, &parsed);
  options.parity = hltools::ParityLetter(parsed);
  // Trace lines go to standard error; "trace on|off" switches them.
  const bool trace_at_start = options.trace;
  options.trace = false;
  options.trace_sink = [](const std::string& line) { std::cerr << line << std::endl; };
  std::unique_ptr<hlsim::Simulator> owned;
  try {
    owned = std::make_unique<hlsim::Simulator>(options);
    owned->SetTrace(trace_at_start);
    owned->Start();
  } catch (const std::exception& e) {
    std::cerr << "hostlink-sim: " << e.what() << std::endl;
    return 1;
  }
  hlsim::Simulator& sim = *owned;
  bool quit = false;
  for (int line = 0; line < options.lines; ++line)
    for (int unit : options.units)
      sim.Control("mode " + std::to_string(line) + ":" + std::to_string(unit) + " " + initial_mode, &quit);
  std::string why;
  if (!load.empty() && !sim.Load(load, &why)) {
    std::cerr << "hostlink-sim: " << why << std::endl;
    return 1;
  }
  for (int line = 0; line < options.lines; ++line) std::cout << sim.port_name(line) << "\n";
  std::cout << std::flush;

  (void)std::signal(SIGINT, OnSignal);
  (void)std::signal(SIGTERM, OnSignal);
  (void)std::signal(SIGPIPE, SIG_IGN);
  // A background job must not be stopped by the terminal.
  (void)std::signal(SIGTTIN, SIG_IGN);
  (void)std::signal(SIGTTOU, SIG_IGN);
  if (InputIsNull()) quiet_stdin = true;
  // Standard input is read with read(2) and split here: a buffered stream
  // could hold lines that poll no longer reports.
  std::string input;
  bool input_open = !quiet_stdin;
  while (!quit && !g_stop) {
    const size_t newline = input.find('\n');
    if (newline != std::string::npos) {
      const std::string line = input.substr(0, newline);
      input.erase(0, newline + 1);
      std::cout << sim.Control(line, &quit) << std::flush;
      continue;
    }
    if (!input_open) {
      if (!input.empty()) {  // a last line without its newline
        std::cout << sim.Control(input, &quit) << std::flush;
        input.clear();
      }
      if (!quiet_stdin) break;  // end of input ends the simulator
      pause();
      continue;
    }
    if (InBackground()) {
      usleep(200000);
      continue;
    }
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    if (poll(&pfd, 1, 200) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got > 0) {
      input.append(buffer, size_t(got));
      if (input.size() > 1 << 20 && input.find('\n') == std::string::npos) input.clear();  // no line end in sight
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EIO)) {
      input_open = false;
    }
  }
  sim.Stop();
  if (!save.empty() && !sim.Save(save)) {
    std::cerr << "hostlink-sim: cannot save " << save << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

// What escapes (a thread that cannot start, memory running out) ends the
// simulator with a message and status 2, its ports closed on the way out,
// instead of std::terminate's abort.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "hostlink-sim: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "hostlink-sim: an unknown exception\n";
  }
  return 2;
}
