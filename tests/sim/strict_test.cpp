// The rules the simulator takes from the C-mode command references: the
// frame assembler as a pure state machine (no pty), the model table, the
// wrong-setting line, serving TCP and many lines, and a backgrounded CLI.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "framing.h"
#include "simulator.h"
#include "tests/support/framing.h"
#include "uart.h"

namespace {

using hlsim::Area;
using hlsim::Step;

// The assembler with unit 00 served as the default model.
struct Assembly {
  hlsim::Assembler assembler{
      [](int unit) -> const hlsim::Model* { return unit == 0 ? &hlsim::DefaultModel() : nullptr; }};
};

TEST(SimAssembler, FramesOfACommandAsTheManualsSay) {
  const std::string words30 = "@00WD0000" + std::string(4 * 28, '1');  // 121 characters, 28 words
  struct Row {
    const char* what;
    std::vector<std::string> frames;  // sent in order
    std::vector<Step::Kind> steps;    // what each one gets
    std::string last_text;            // the text of the last step
  } rows[] = {
      {"a single frame", {kivtest::Framed("@00RD00000001", true)}, {Step::Execute}, "@00RD00000001"},
      {"words whole in every frame",
       {kivtest::Framed(words30, false), kivtest::Framed("2222", false), kivtest::Framed("3333", true)},
       {Step::Delimiter, Step::Delimiter, Step::Execute},
       words30 + "22223333"},
      {"a word split across frames", {kivtest::Framed(words30 + "11", false)}, {Step::Refuse}, "@00WD14"},
      {"a later frame that splits a word",
       {kivtest::Framed(words30, false), kivtest::Framed("22", false)},
       {Step::Delimiter, Step::Refuse},
       "@00WDA4"},
      {"no word of data in the first frame", {kivtest::Framed("@00WD0000", false)}, {Step::Refuse}, "@00WD14"},
      {"flags split at a flag",
       {kivtest::Framed("@00WG000001", false), kivtest::Framed("0001", true)},
       {Step::Delimiter, Step::Execute},
       "@00WG0000010001"},
      {"no flag in the first frame", {kivtest::Framed("@00WG0000", false)}, {Step::Refuse}, "@00WG14"},
      {"a read sent in frames", {kivtest::Framed("@00RD0000", false)}, {Step::Refuse}, "@00RD14"},
      {"a frame on its own of 132 characters",
       {kivtest::Framed("@00WD0000" + std::string(4 * 30 - 1, '1'), true)},
       {Step::Refuse},
       "@00WD18"},
      {"a first frame of 132 characters",
       {kivtest::Framed("@00WD0000" + std::string(4 * 30, '1'), false)},
       {Step::Refuse},
       "@00WD18"},
      {"a later frame with a bad FCS",
       {kivtest::Framed(words30, false), "2222FF\r"},
       {Step::Delimiter, Step::Refuse},
       "@00WDA3"},
      {"another unit", {kivtest::Framed("@03RD00000001", true)}, {Step::Ignore}, ""},
      {"a line error", {"\x01"}, {Step::Ignore}, ""},
      {"too short", {"@00*\r"}, {Step::Ignore}, ""},
      {"a new command drops the transfer",
       {kivtest::Framed(words30, false), kivtest::Framed("@00XZ", true)},
       {Step::Delimiter, Step::Execute},
       "@00XZ"},
      {"initialize",
       {kivtest::Framed(words30, false), "**\r", kivtest::Framed("@00MS", true)},
       {Step::Delimiter, Step::Initialize, Step::Execute},
       "@00MS"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Assembly a;
    Step step;
    for (size_t i = 0; i < row.frames.size(); ++i) {
      const bool line_error = row.frames[i] == "\x01";
      step = a.assembler.Receive(line_error ? kivtest::Framed("@00RD00000001", true) : row.frames[i], line_error);
      EXPECT_EQ(step.kind, row.steps[i]) << "frame " << i << " " << step.note;
    }
    EXPECT_EQ(step.text, row.last_text);
  }
}

// A long reply waits for a delimiter after each frame; ABORT and
// INITIALIZE end it; any other command is taken as the delimiter.
TEST(SimAssembler, WhatEndsOrContinuesALongReply) {
  std::string reply = "@00RD00";
  for (int i = 0; i < 100; ++i) reply += "ABCD";
  struct Row {
    std::string answer;
    Step::Kind kind;
  } rows[] = {
      {"\r", Step::SendFrame},
      {kivtest::Framed("@00RD00000001", true), Step::SendFrame},  // taken as the delimiter, not executed
      {kivtest::Framed("@00XZ", true), Step::Abort},
      {"**\r", Step::Initialize},
      {kivtest::Framed("@05XZ", true), Step::SendFrame},  // another unit's abort is just a delimiter
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    Assembly a;
    ASSERT_TRUE(a.assembler.Receive(kivtest::Framed("@00RD00000100", true)).kind == Step::Execute);
    const auto first = a.assembler.Reply(0, reply);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(first[0].last);
    const Step step = a.assembler.Receive(row.answer);
    EXPECT_EQ(step.kind, row.kind);
    if (row.kind == Step::SendFrame) {
      EXPECT_EQ(step.frame.text, reply.substr(7 + 120, 124));
    }
    EXPECT_EQ(a.assembler.replying(), row.kind == Step::SendFrame);
  }
}

TEST(SimModels, AreaEndsCountsAndCommandsPerModel) {
  struct Row {
    const char* model;
    const char* command;
    const char* reply;  // prefix expected
  } rows[] = {
      {"c200hs", "@00RD99990001", "@00RD000000"},
      {"c200hs", "@00RD66560001", "@00RD000000"},  // does not exist, reads as 0000
      {"c200hs", "@00WD66560001", "@00WD15"},
      {"c200hs", "@00RR05110001", "@00RR000000"},
      {"c200hs", "@00RR05120001", "@00RR15"},
      {"c200hs", "@00RJ00280001", "@00RJ15"},
      {"c200hs", "@00RG05110001", "@00RG000"},
      {"c200hs", "@00RG05120001", "@00RG15"},
      {"cqm1h", "@00RD66550001", "@00RD000000"},
      {"cqm1h", "@00RD66560001", "@00RD15"},
      {"cqm1h", "@00RD00000000", "@00RD15"},
      {"cqm1h", "@00WR02520001", "@00WR00"},
      {"cqm1h", "@00WR02530001", "@00WR00"},  // accepted, not written
      {"cqm1h", "@00WR02560001", "@00WR15"},
      {"cpm1a", "@00RD10230001", "@00RD000000"},
      {"cpm1a", "@00RD10240001", "@00RD15"},
      {"cpm1a", "@00RD61440001", "@00RD000000"},
      {"cpm1a", "@00RR00190002", "@00RR15"},  // IR 20-199 do not exist
      {"cpm1a", "@00RH00190001", "@00RH000000"},
      {"cpm1a", "@00RH00200001", "@00RH15"},
      {"cpm1a", "@00RG01270001", "@00RG000"},
      {"cpm1a", "@00RG01280001", "@00RG15"},
      // MS: mode (MONITOR here) and each model's program area, not
      // write-protected: C200HS 32 Kbytes, CQM1H 16 Kbytes, CPM1 4 Kbytes.
      {"c200hs", "@00MS", "@00MS0003C8"},
      {"cqm1h", "@00MS", "@00MS0003C8"},
      {"cpm1a", "@00MS", "@00MS000398"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.model) + " " + row.command);
    hlsim::Plc plc(*hlsim::FindModel(row.model));
    plc.mode = hlsim::Mode::Monitor;
    EXPECT_EQ(plc.Handle(row.command).substr(0, std::string(row.reply).size()), row.reply);
  }
  hlsim::Plc cqm1h(*hlsim::FindModel("cqm1h"));
  cqm1h.mode = hlsim::Mode::Monitor;
  EXPECT_EQ(cqm1h.Handle("@00WR025011112222333344445555"), "@00WR00");
  EXPECT_EQ(cqm1h.Word(Area::IR, 252), 0x3333);
  EXPECT_EQ(cqm1h.Word(Area::IR, 253), 0) << "words 253 on are left alone";
  hlsim::Plc c200hs;
  const std::string all = c200hs.Handle("@00RD00000000");
  EXPECT_EQ(all.size(), 7u + 4 * 10000) << "count 0000 reads 10,000 words on a C200HS";
}

TEST(SimModels, StatusMessageAndTest) {
  hlsim::Plc plc;
  EXPECT_EQ(plc.Handle("@00MS"), "@00MS0002C8") << "no message: the status alone";
  plc.message = "MOTOR OVERLOAD";
  EXPECT_EQ(plc.Handle("@00MS"), "@00MS0002C8MOTOR OVERLOAD  ");
  EXPECT_EQ(plc.Handle("@00TSHELLO 123"), "@00TSHELLO 123") << "TEST echoes its text, no end code";
  EXPECT_EQ(plc.Handle("@00TS" + std::string(122, 'X')), "@00TS" + std::string(122, 'X'));
  EXPECT_EQ(plc.Handle("@00TS" + std::string(123, 'X')), "@00TS14");
}

// A UART at one speed reading characters sent at another gets garbage or
// errors, never the text; the same setting reads it whole.
TEST(SimUart, WrongSpeedOrStopBitsNeverGiveTheText) {
  const std::string frame = kivtest::Framed("@00RD00000001");
  const hlsim::UartSetting plc{9600, 7, 'E', 2};
  struct Row {
    hlsim::UartSetting host;
    bool clean;
  } rows[] = {
      {{9600, 7, 'E', 2}, true},   {{19200, 7, 'E', 2}, false}, {{4800, 7, 'E', 2}, false},
      {{38400, 7, 'E', 2}, false}, {{9600, 7, 'E', 1}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host.baud * 10 + row.host.stop_bits);
    const hlsim::Received got = hlsim::Reframe(frame, row.host, plc);
    bool errors = false;
    for (bool e : got.error) errors = errors || e;
    EXPECT_EQ(got.bytes == frame && !errors, row.clean) << got.bytes;
  }
}

// The parity bit lands where a receiver without parity reads the eighth
// data bit: even and odd follow the data, mark and space do not.
TEST(SimUart, ParityBitIsTheOneEachParitySends) {
  struct Row {
    char parity;
    unsigned char a, c;  // 'A' (two ones) and 'C' (three ones) as read at 8N1
  } rows[] = {{'E', 0x41, 0xC3}, {'O', 0xC1, 0x43}, {'M', 0xC1, 0xC3}, {'S', 0x41, 0x43}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.parity);
    const hlsim::Received got = hlsim::Reframe("AC", {9600, 7, row.parity, 1}, {9600, 8, 'N', 1});
    ASSERT_EQ(got.bytes.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(got.bytes[0]), row.a);
    EXPECT_EQ(static_cast<unsigned char>(got.bytes[1]), row.c);
    EXPECT_EQ(hlsim::Reframe("AC", {9600, 7, row.parity, 1}, {9600, 7, row.parity, 1}).error,
              (std::vector<bool>{false, false}));
  }
}

// Opens a pty slave as a host would, at a speed and stop bits of its own.
int OpenHost(const std::string& port, speed_t speed, bool two_stop_bits) {
  const int fd = open(("/dev/" + port).c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  termios tio{};
  tcgetattr(fd, &tio);
  cfmakeraw(&tio);
  cfsetspeed(&tio, speed);
  if (two_stop_bits) tio.c_cflag |= CSTOPB;
  else tio.c_cflag &= ~tcflag_t(CSTOPB);
  tcsetattr(fd, TCSANOW, &tio);
  return fd;
}

std::string Exchange(int fd, const std::string& bytes, int timeout_ms = 700) {
  if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) return "write failed";
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end && (out.empty() || out.back() != '\r')) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 50) <= 0) continue;
    char buffer[256];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) out.append(buffer, size_t(got));
  }
  return out;
}

TEST(SimLine, AHostAtTheWrongSpeedOrStopBitsGetsNoCleanReply) {
  hlsim::Simulator sim;  // 9600 baud, 2 stop bits
  sim.Start();
  const std::string good = kivtest::Framed("@00RD000000");
  struct Row {
    speed_t speed;
    bool two_stop_bits;
    bool clean;
  } rows[] = {{B9600, true, true}, {B19200, true, false}, {B4800, true, false}, {B9600, false, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(int(row.speed) * 10 + row.two_stop_bits);
    const int fd = OpenHost(sim.port_name(), row.speed, row.two_stop_bits);
    ASSERT_GE(fd, 0);
    const std::string reply = Exchange(fd, kivtest::Framed("@00RD00000001"));
    EXPECT_EQ(reply == good, row.clean) << reply;
    close(fd);
  }
}

// Every fault kind honours its probability, the stalled delimiter too.
TEST(SimLine, AStallWithProbabilityZeroNeverStalls) {
  hlsim::Simulator sim;
  sim.Start();
  sim.SetMode(0, hlsim::Mode::Monitor);
  hlsim::Fault never;
  never.kind = hlsim::FaultKind::StallDelimiter;
  never.count = -1;
  never.probability = 0;
  sim.ArmFault(never);
  const int fd = OpenHost(sim.port_name(), B9600, true);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Exchange(fd, kivtest::Framed("@00WD0000" + std::string(112, '1'), false)), "\r");
  EXPECT_EQ(Exchange(fd, kivtest::Framed("2222", true)), kivtest::Framed("@00WD00"));
  EXPECT_EQ(sim.counters().faults_fired, 0u);
  close(fd);
}

TEST(SimLine, ServesTcpAndManyLinesEachWithItsOwnMemory) {
  hlsim::Options options;
  options.tcp = "127.0.0.1:0";
  options.lines = 2;
  options.units = {0, 1};
  hlsim::Simulator sim(options);
  sim.Start();
  sim.SetWord(0, Area::DM, 5, 0x1111);
  sim.SetWord(101, Area::DM, 5, 0x2222);  // unit 01 on line 1
  for (int line = 0; line < 2; ++line) {
    const std::string name = sim.port_name(line);
    const int port = std::stoi(name.substr(name.rfind(':') + 1));
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << name;
    EXPECT_EQ(Exchange(fd, kivtest::Framed("@00RD00050001"), 2000),
              kivtest::Framed(line == 0 ? "@00RD001111" : "@00RD000000"));
    EXPECT_EQ(Exchange(fd, kivtest::Framed("@01RD00050001"), 2000),
              kivtest::Framed(line == 0 ? "@01RD000000" : "@01RD002222"));
    close(fd);
  }
}

#ifdef HOSTLINK_SIM_BINARY
// Started with "&" in a script (standard input /dev/null) the simulator
// keeps serving until a signal.
TEST(SimCliBackground, KeepsServingWithNoInput) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    close(out[0]);
    execl(HOSTLINK_SIM_BINARY, HOSTLINK_SIM_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string name;
  char c;
  pollfd pfd{out[0], POLLIN, 0};
  while (poll(&pfd, 1, 5000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') name += c;
  ASSERT_FALSE(name.empty());
  usleep(300000);  // time enough to have ended, if it were to end on /dev/null
  const int fd = OpenHost(name, B9600, true);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Exchange(fd, kivtest::Framed("@00RD00000001"), 2000), kivtest::Framed("@00RD000000"));
  close(fd);
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(out[0]);
}
#endif

}  // namespace
