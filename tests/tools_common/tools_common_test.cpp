// The tools' shared code, as hostlink-poll and the gateway use it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "clock.h"
#include "driver_host.h"
#include "port_path.h"
#include "printable.h"
#include "serial_line.h"
#include "tests/support/pty.h"

namespace {

using namespace hltools;

KivMainFn Driver() {
  std::string error;
  const KivMainFn entry = LoadDriver(&error);
  EXPECT_NE(entry, nullptr) << error;
  return entry;
}

bool Mentions(const std::vector<DriverLine>& lines, const std::string& text) {
  for (const DriverLine& line : lines)
    if (line.text.find(text) != std::string::npos) return true;
  return false;
}

// Channels driven from their own threads see only their own lines, and the
// echo names the channel whose call logged.
TEST(DriverHost, EachThreadGetsItsOwnChannelsLines) {
  const KivMainFn entry = Driver();
  ASSERT_NE(entry, nullptr);
  std::mutex mutex;
  std::set<std::pair<int, std::string>> echoed;
  InstallDriverLog([&](int channel, const DriverLine& line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (line.text.find("'00D") != std::string::npos) echoed.insert({channel, line.text});
  });
  std::atomic<int> mixed{0}, missing{0};
  auto run = [&](uint32_t number, const std::string& address) {
    Channel channel(entry, number);
    ASSERT_EQ(channel.ColdStart("NULLDEV", SerialLine{}, 1000), KIV_OK);
    for (int i = 0; i < 300; ++i) {
      GateDefinition definition{address.c_str(), 0, KIV_GATE_16BIT_0, 1, {}};
      EXPECT_NE(channel.Parse(definition), KIV_OK);
      if (!Mentions(channel.last_log(), address)) ++missing;
      if (Mentions(channel.last_log(), address == "00D8" ? "00D9" : "00D8")) ++mixed;
    }
  };
  std::thread a(run, 7, "00D8"), b(run, 9, "00D9");
  a.join();
  b.join();
  InstallDriverLog();
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(missing, 0);
  for (const auto& [channel, text] : echoed) EXPECT_EQ(channel, text.find("00D8") != std::string::npos ? 7 : 9) << text;
  EXPECT_FALSE(echoed.empty());
}

TEST(DriverHost, QuietLogGathersWithoutEcho) {
  const KivMainFn entry = Driver();
  ASSERT_NE(entry, nullptr);
  int echoes = 0;
  InstallDriverLog([&](int, const DriverLine&) { ++echoes; });
  Channel channel(entry, 0);
  ASSERT_EQ(channel.ColdStart("NULLDEV", SerialLine{}, 1000), KIV_OK);
  const int after_start = echoes;
  {
    QuietLog quiet;
    GateDefinition definition{"00D8", 0, KIV_GATE_16BIT_0, 1, {}};
    channel.Parse(definition);
  }
  EXPECT_EQ(echoes, after_start);
  EXPECT_TRUE(Mentions(channel.last_log(), "00D8"));
  InstallDriverLog();
}

// A silent PLC: the reason is what went wrong, not the closing summary.
TEST(DriverHost, LastMessageOfAFailedReadSaysWhy) {
  const KivMainFn entry = Driver();
  ASSERT_NE(entry, nullptr);
  InstallDriverLog();
  kivtest::PtyPair pty;
  Channel channel(entry, 0);
  ASSERT_EQ(channel.ColdStart(pty.port_name(), SerialLine{}, 20), KIV_OK) << channel.last_message();
  EXPECT_TRUE(channel.port_open());
  GateDefinition definition{"000100", 0, KIV_GATE_16BIT_0, 1, {}};
  ASSERT_EQ(channel.Parse(definition), KIV_OK);
  uint8_t storage[4] = {};
  GateIo gate{"000100", 0, definition.address, KIV_GATE_16BIT_0, 1, 0, storage, 0};
  EXPECT_EQ(channel.Read(gate), KIV_FAILED);
  const std::string reason = channel.last_message();
  EXPECT_EQ(reason.find("DUVAD> "), std::string::npos) << reason;
  EXPECT_NE(reason.find("error receiving data"), std::string::npos) << reason;
  EXPECT_EQ(channel.CloseCom(), KIV_OK);
  EXPECT_FALSE(channel.port_open());
  EXPECT_EQ(channel.ReOpenCom(), KIV_OK);
  EXPECT_TRUE(channel.port_open());
  EXPECT_EQ(channel.End(), KIV_OK);
  EXPECT_FALSE(channel.port_open());
}

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/hltools-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The forms users type for a port, and the ones that cannot be used.
TEST(PortPath, ResolvesWhatUsersTypeAndExplainsTheRest) {
  kivtest::PtyPair pty;
  TempDir dir;
  const std::string long_link = dir.path() + "/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
  ASSERT_EQ(symlink(pty.slave_path().c_str(), long_link.c_str()), 0);
  ASSERT_EQ(symlink((dir.path() + "/gone").c_str(), (dir.path() + "/dangling").c_str()), 0);
  std::ofstream(dir.path() + "/file") << "x";
  const struct {
    std::string text;
    std::string driver_name;  // empty: refused
    std::string why;          // part of the refusal
  } rows[] = {
      {pty.port_name(), pty.port_name(), ""},
      {pty.slave_path(), pty.port_name(), ""},
      {long_link, pty.port_name(), ""},
      {"NULLDEV", "NULLDEV", ""},
      {"ttyNOSUCH9", "", "/dev/ttyNOSUCH9 does not exist"},
      {dir.path() + "/dangling", "", "which does not exist"},
      {dir.path() + "/file", "", "not a serial device"},
      {"", "", "no port given"},
  };
  for (const auto& row : rows) {
    PortName port;
    const std::string problem = ResolvePort(row.text, &port);
    if (row.driver_name.empty()) {
      EXPECT_NE(problem.find(row.why), std::string::npos) << row.text << ": " << problem;
    } else {
      EXPECT_EQ(problem, "") << row.text;
      EXPECT_EQ(port.driver_name, row.driver_name) << row.text;
    }
  }
  // A character device with a long name below /dev: explained, not cut.
  if (access("/dev/cpu_dma_latency", R_OK | W_OK) == 0) {
    PortName port;
    const std::string problem = ResolvePort("/dev/cpu_dma_latency", &port);
    EXPECT_NE(problem.find("at most 11 characters"), std::string::npos) << problem;
  }
}

TEST(PortPath, RelativePathFromTheWorkingDirectory) {
  kivtest::PtyPair pty;
  TempDir dir;
  ASSERT_EQ(symlink(pty.slave_path().c_str(), (dir.path() + "/plc").c_str()), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  PortName plain, dotted;
  const std::string p1 = ResolvePort("plc", &plain), p2 = ResolvePort("./plc", &dotted);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(p1, "");
  EXPECT_EQ(plain.driver_name, pty.port_name());
  EXPECT_EQ(p2, "");
  EXPECT_EQ(dotted.driver_name, pty.port_name());
}

TEST(Clock, IsoTimestampCarriesTheOffset) {
  const std::regex local(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
  const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  EXPECT_TRUE(std::regex_match(IsoTimestamp(), local)) << IsoTimestamp();
  EXPECT_TRUE(std::regex_match(IsoTimestamp(true), utc)) << IsoTimestamp(true);
  setenv("TZ", "XST-5:30", 1);  // POSIX form: needs no time zone files
  tzset();
  EXPECT_NE(IsoTimestamp().find("+05:30"), std::string::npos) << IsoTimestamp();
  unsetenv("TZ");
  tzset();
}

TEST(Printable, ControlBytesStayOnOneLine) {
  EXPECT_EQ(Printable(std::string("@00RD0100000156*\r", 17)), "@00RD0100000156*<CR>");
  EXPECT_EQ(Printable(std::string("A\nB\x00\x7F\xE9", 6)), "A<LF>B<00><7F><E9>");
}

TEST(PrintableText, EscapesControlsAndBrokenUtf8AndKeepsTheRest) {
  const struct {
    std::string text, shown;
  } kCases[] = {
      {"input\rregisters", "input\\rregisters"},
      {std::string("a\tb\nc\x01"
                   "d\x7F\0e",
                   10),
       "a\\tb\\nc\\x01d\\x7F\\x00e"},
      {"K\xC3\xBC"
       "che \xE2\x82\xAC \xF0\x9F\x94\xA7 C:\\dir",
       "K\xC3\xBC"
       "che \xE2\x82\xAC \xF0\x9F\x94\xA7 C:\\dir"},
      {"\xC2\x85|\xE2\x80\xA8|\xE2\x80\xA9", "\\u0085|\\u2028|\\u2029"},  // C1 NEL, line and paragraph separators
      {"\xE9t\xE9", "\\xE9t\\xE9"},                                       // Latin-1, not UTF-8
      {"\xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80",
       "\\xC0\\xAF \\xED\\xA0\\x80 \\xF4\\x90\\x80\\x80"},  // overlong, surrogate, > U+10FFFF
      {"\xE2\x82", "\\xE2\\x82"},                           // cut short
  };
  for (const auto& c : kCases) EXPECT_EQ(PrintableText(c.text), c.shown) << Printable(c.text);
}

TEST(SerialLine, OneParityVocabulary) {
  const struct {
    const char* text;
    bool ok;
    Parity parity;
  } rows[] = {{"even", true, Parity::Even},      {"E", true, Parity::Even},    {"n", true, Parity::None},
              {"Odd", true, Parity::Odd},        {"mark", true, Parity::Mark}, {"S", true, Parity::Space},
              {"sideways", false, Parity::None}, {"", false, Parity::None},    {"ev", false, Parity::None}};
  for (const auto& row : rows) {
    Parity parity = Parity::None;
    EXPECT_EQ(ParseParity(row.text, &parity), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(parity, row.parity) << row.text;
    }
  }
  EXPECT_EQ(Describe(SerialLine{}), "9600 7E2");
  EXPECT_EQ(SpeedOf(1234), B0);
  EXPECT_EQ(SpeedOf(57600), B57600);
}

}  // namespace
