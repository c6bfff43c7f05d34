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
#include "gate_value.h"
#include "json_text.h"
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

// The JSON string of hostlink-poll's records and the gateway's messages.
TEST(JsonText, EscapesWhatJsonAndOneLineNeed) {
  const struct {
    std::string text, json;
  } rows[] = {
      {"ABCD", R"("ABCD")"},
      {"say \"hi\" C:\\", R"("say \"hi\" C:\\")"},
      {"a\nb\tc\r", R"("a\u000ab\u0009c\u000d")"},
      {std::string("\0\x1F\x7F", 3), R"("\u0000\u001f\u007f")"},
      {"A\xE9", R"("A\u00e9")"},  // a PLC's byte, not UTF-8
      {"", R"("")"},
  };
  for (const auto& row : rows) EXPECT_EQ(JsonString(row.text), row.json) << Printable(row.text);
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

// The driver's codes, as kivhnom.h gives them: stop bits 0 one, 2 two;
// parity 0 none, 1 odd, 2 even, 3 mark, 4 space.
TEST(SerialLine, DriverRecordCodes) {
  const struct {
    SerialLine line;
    LineSettings want;
  } rows[] = {{{9600, 7, 2, Parity::Even}, {9600, 7, 2, 2}},
              {{19200, 8, 1, Parity::None}, {19200, 8, 0, 0}},
              {{1200, 7, 1, Parity::Odd}, {1200, 7, 0, 1}},
              {{57600, 8, 2, Parity::Mark}, {57600, 8, 2, 3}},
              {{300, 5, 1, Parity::Space}, {300, 5, 0, 4}}};
  for (const auto& row : rows) {
    const LineSettings got = ToDriverLine(row.line);
    EXPECT_EQ(got.baud_rate, row.want.baud_rate);
    EXPECT_EQ(got.data_bits, row.want.data_bits);
    EXPECT_EQ(got.stop_bits, row.want.stop_bits) << Describe(row.line);
    EXPECT_EQ(got.parity, row.want.parity) << Describe(row.line);
  }
}

// The gate-value layout against bytes written by hand from the layout the
// driver documents (kivhnom.h, GateIo): each row read both ways, the bytes
// into values and the values into the same bytes. Addresses are parsed by
// the driver, so each row has the record the driver itself would see.
class GateValueTest : public ::testing::Test {
 protected:
  GateShape Shape(const char* text, int32_t gate_type, int32_t count) {
    GateDefinition definition{text, 0, gate_type, count, {}};
    EXPECT_EQ(channel_.Parse(definition), KIV_OK) << text << ": " << channel_.last_message();
    return {definition.address, gate_type, count};
  }
  Channel channel_{Driver(), 0};
};

TEST_F(GateValueTest, EveryTypeSingleAndBlockBothWays) {
  const struct {
    const char* text;
    int32_t type;
    int32_t count;
    std::vector<uint8_t> bytes;  // the whole storage, as the driver reads and fills it
    std::vector<double> numbers;
    std::vector<std::string> texts;
  } rows[] = {
      // A single word, bit or flag in bytes 2-3; the first word unused.
      {"000100", KIV_GATE_16BIT_0, 1, {0, 0, 0x34, 0x12}, {0x1234}, {}},
      {"00SR", KIV_GATE_16BIT_0, 1, {0, 0, 0x00, 0x02}, {0x0200}, {}},
      {"00010003", KIV_GATE_DIGITAL, 1, {0, 0, 1, 0}, {1}, {}},
      {"00V0012", KIV_GATE_DIGITAL, 1, {0, 0, 1, 0}, {1}, {}},
      // Word blocks from byte 0, two bytes each, also when read as digital.
      {"000100", KIV_GATE_16BIT_0, 3, {0xCD, 0xAB, 0, 0, 0xFF, 0xFF}, {0xABCD, 0, 0xFFFF}, {}},
      {"000100", KIV_GATE_DIGITAL, 3, {1, 0, 0, 0, 1, 0}, {1, 0, 1}, {}},
      {"00D3", KIV_GATE_16BIT_0, 8, {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0}, {1, 2, 3, 4, 5, 6, 7, 8}, {}},
      // Completion flags as a block: one byte each.
      {"00V0012", KIV_GATE_DIGITAL, 5, {1, 0, 1, 1, 0}, {1, 0, 1, 1, 0}, {}},
      // 32-bit values from byte 0, four bytes each: 1.5f is 3FC00000,
      // -10.0f C1200000; long BCD 12345678 is kept as the number 00BC614E.
      {"000200F", KIV_GATE_FLOAT, 1, {0, 0, 0xC0, 0x3F}, {1.5}, {}},
      {"000200F", KIV_GATE_FLOAT, 2, {0, 0, 0xC0, 0x3F, 0, 0, 0x20, 0xC1}, {1.5, -10}, {}},
      {"000200L", KIV_GATE_32BIT_4, 1, {0xFF, 0xFF, 0xFF, 0xFF}, {-1}, {}},
      {"000200L", KIV_GATE_32BIT_4, 2, {0xFE, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}, {-2, 1}, {}},
      {"000200B", KIV_GATE_32BIT_4, 1, {0x4E, 0x61, 0xBC, 0x00}, {12345678}, {}},
      {"000200B", KIV_GATE_32BIT_4, 2, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, {4294967295.0, 0}, {}},
      // Strings: a single one its characters and a NUL, a block 81-byte slots.
      {"000300S04", KIV_GATE_STRING, 1, {'A', 'B', 0, 0, 0}, {}, {"AB"}},
      {"000300S06", KIV_GATE_STRING, 1, {'H', 'O', 'S', 'T', ' ', 'L', 0}, {}, {"HOST L"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.text) + " type " + std::to_string(row.type) + " count " + std::to_string(row.count));
    const GateShape shape = Shape(row.text, row.type, row.count);
    ASSERT_EQ(StorageSize(shape), std::max<size_t>(row.bytes.size(), 4));
    std::vector<uint8_t> storage = row.bytes;
    storage.resize(StorageSize(shape));
    for (int32_t i = 0; i < int32_t(row.numbers.size()); ++i)
      EXPECT_EQ(ElementNumber(shape, storage.data(), i), row.numbers[size_t(i)]) << "element " << i;
    for (int32_t i = 0; i < int32_t(row.texts.size()); ++i)
      EXPECT_EQ(ElementText(shape, storage.data(), i), row.texts[size_t(i)]) << "element " << i;

    std::vector<uint8_t> written(StorageSize(shape), 0);
    for (int32_t i = 0; i < int32_t(row.numbers.size()); ++i)
      PutNumber(shape, written.data(), i, row.numbers[size_t(i)]);
    for (int32_t i = 0; i < int32_t(row.texts.size()); ++i)
      EXPECT_TRUE(PutText(shape, written.data(), i, row.texts[size_t(i)]));
    EXPECT_EQ(written, storage);
  }
}

TEST_F(GateValueTest, StringBlockSlotsAndTextLimits) {
  const GateShape block = Shape("000300S04", KIV_GATE_STRING, 2);
  ASSERT_EQ(StorageSize(block), 2u * KIV_STRING_SLOT_SIZE);
  std::vector<uint8_t> storage(StorageSize(block), 0xEE);
  ASSERT_TRUE(PutText(block, storage.data(), 1, "CDEF"));
  ASSERT_TRUE(PutText(block, storage.data(), 0, "AB"));
  const uint8_t slot0[] = {'A', 'B', 0, 0, 0, 0xEE}, slot1[] = {'C', 'D', 'E', 'F', 0, 0xEE};
  EXPECT_TRUE(std::equal(std::begin(slot0), std::end(slot0), storage.begin()));
  EXPECT_TRUE(std::equal(std::begin(slot1), std::end(slot1), storage.begin() + KIV_STRING_SLOT_SIZE));
  EXPECT_EQ(ElementText(block, storage.data(), 1), "CDEF");
  // A text longer than the address's length would be cut by the driver
  // without a word: refused, nothing stored. The 4 bytes of a short
  // string's storage do not make it longer.
  EXPECT_FALSE(PutText(block, storage.data(), 0, "ABCDE"));
  EXPECT_EQ(ElementText(block, storage.data(), 0), "AB");
  const GateShape two = Shape("000300S02", KIV_GATE_STRING, 1);
  EXPECT_EQ(TextCapacity(two), 2u);
  std::vector<uint8_t> small(StorageSize(two), 0);
  EXPECT_FALSE(PutText(two, small.data(), 0, "ABC"));
  EXPECT_TRUE(PutText(two, small.data(), 0, "AB"));
}

TEST_F(GateValueTest, NegativeIntegersAreTheirTwosComplement) {
  const GateShape word = Shape("000100", KIV_GATE_16BIT_0, 1);
  std::vector<uint8_t> storage(StorageSize(word), 0);
  PutNumber(word, storage.data(), 0, -2);
  EXPECT_EQ(storage, (std::vector<uint8_t>{0, 0, 0xFE, 0xFF}));
  const GateShape bcd = Shape("000200B", KIV_GATE_32BIT_4, 1);
  PutNumber(bcd, storage.data(), 0, -1);
  EXPECT_EQ(storage, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(ElementNumber(bcd, storage.data(), 0), 4294967295.0);
}

// The type an address asks for is the one the driver's single check takes,
// and the only one.
TEST_F(GateValueTest, NaturalTypeIsTheOneTheDriverAccepts) {
  const struct {
    const char* text;
    int32_t type;
  } rows[] = {{"000100", KIV_GATE_16BIT_0},  {"00010003", KIV_GATE_DIGITAL}, {"000200F", KIV_GATE_FLOAT},
              {"000200L", KIV_GATE_32BIT_4}, {"000200B", KIV_GATE_32BIT_4},  {"000300S10", KIV_GATE_STRING},
              {"00V0012", KIV_GATE_DIGITAL}, {"00V1012", KIV_GATE_16BIT_0},  {"00SR", KIV_GATE_16BIT_0},
              {"00T0012", KIV_GATE_16BIT_0}, {"00H5", KIV_GATE_16BIT_0},     {"00E10000", KIV_GATE_16BIT_0}};
  const int32_t kinds[] = {KIV_GATE_16BIT_0, KIV_GATE_FLOAT, KIV_GATE_32BIT_4, KIV_GATE_DIGITAL, KIV_GATE_STRING};
  QuietLog quiet;
  for (const auto& row : rows) {
    GateDefinition definition{row.text, 0, -1, 1, {}};
    channel_.Parse(definition);
    EXPECT_EQ(NaturalType(definition.address), row.type) << row.text;
    for (int32_t type : kinds) {
      GateDefinition check{row.text, 0, type, 1, {}};
      EXPECT_EQ(channel_.Parse(check) == KIV_OK, type == row.type) << row.text << " type " << type;
    }
  }
}

TEST(GateValue, LimitsFollowTheDriversFrameBuffer) {
  // 2176 characters: a reply of 7 + 4n + 4 and a command of 9 + 4n + NUL.
  EXPECT_EQ(kMaxReadWords, 541);
  EXPECT_EQ(kMaxWriteWords, 541);
}

}  // namespace
