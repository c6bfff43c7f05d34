// The configuration loader on text that TOML allows but a message or the
// TOML reader may not cope with: control characters in values, characters
// beyond ASCII in and out of strings, a byte order mark.
#include <gtest/gtest.h>

#include <algorithm>

#include "config.h"
#include "serial_line.h"

namespace gw {
namespace {

// One line with one unit: the least the loader accepts.
const std::string kLine = "[[line]]\nport = \"/dev/ttyS0\"\n[[line.unit]]\nid = 0\n";

struct Result {
  bool ok;
  std::vector<std::string> errors;
};

Result Load(const std::string& text) {
  GatewayConfig config;
  Result r;
  r.ok = ParseConfig(text, "t.toml", nullptr, &config, &r.errors);
  return r;
}

std::string Shown(const std::vector<std::string>& errors) {
  std::string all;
  for (const std::string& e : errors) all += "[" + e + "] ";
  return all;
}

TEST(ConfigErrors, QuoteValuesOnOneLineWithControlsEscaped) {
  const struct {
    std::string text, error;
  } kCases[] = {
      {kLine + "[[line.unit.modbus]]\ntable = \"input\\rregisters\"\ncount = 1\n",
       "t.toml:6:9: table must be coils, discrete_inputs, holding_registers or input_registers, not "
       "'input\\rregisters'"},
      {kLine + "float = \"ie\\u0001\\nee\"\n", "t.toml:5:9: float must be \"bcd\" or \"ieee\", not 'ie\\x01\\nee'"},
      // Unicode's line breaks too; a name in another script stays readable.
      {kLine + "[[line.unit.tag]]\naddress = \"DM0\"\nname = \"K\xC3\xBC"
               "che\\u2028\\u0085 1\"\n",
       "t.toml:5:1: tag name 'K\xC3\xBC"
       "che\\u2028\\u0085 1' must be non-empty"},
      {"[modbus]\nallow = [\"10.0.0.0/8\\t\"]\n" + kLine, "t.toml:2:10: not a network (address/prefix): 10.0.0.0/8\\t"},
      {"[http]\nallow = [\"::1/129\"]\n" + kLine, "t.toml:2:10: not a network (address/prefix): ::1/129"},
      // toml++'s own messages quote the key as written, here with a TAB.
      {"\"a\tb\" = 1\n\"a\tb\" = 2\n",
       "t.toml:2:9: Error while parsing key-value pair: cannot redefine existing integer '\"a\\t"},
  };
  for (const auto& c : kCases) {
    const Result r = Load(c.text);
    EXPECT_FALSE(r.ok) << c.text;
    const bool found =
        std::any_of(r.errors.begin(), r.errors.end(), [&](const std::string& e) { return e.rfind(c.error, 0) == 0; });
    EXPECT_TRUE(found) << "want " << c.error << "\ngot " << Shown(r.errors);
    for (const std::string& e : r.errors)
      EXPECT_TRUE(std::none_of(e.begin(), e.end(), [](char ch) { return (unsigned char)ch < 0x20 || ch == 0x7F; }))
          << e;
  }
}

// Characters beyond ASCII where TOML has only ASCII: refused with where and
// which, never handed to the TOML reader (whose whitespace table has gaps).
TEST(ConfigText, RefusesNonAsciiOutsideStringsAndBrokenUtf8) {
  const struct {
    std::string text, error;
  } kCases[] = {
      {"\xEF\xBB\xBE", "t.toml:1:1: character U+FEFE outside a string or comment"},
      {"[[line]]\nn\xC3\xA4me = 1\n", "t.toml:2:2: character U+00E4 outside a string or comment"},
      {"id = 0\xE3\x80\x80\n", "t.toml:1:7: character U+3000 outside"},      // ideographic space
      {"\xEF\xBB\xBF\xEF\xBB\xBF", "t.toml:1:1: character U+FEFF outside"},  // only the first is a byte order mark
      // Strings closed by four or five quotes: what follows is outside.
      {"a = \"\"\"x\"\"\"\"\xC3\xA9\"\n", "t.toml:1:13: character U+00E9 outside"},
      {"a = '''x'''''\xD0\x96'\n", "t.toml:1:14: character U+0416 outside"},
      {"a = \"\\\"\" \xC3\xA9\n", "t.toml:1:10: character U+00E9 outside"},  // an escaped quote does not end it
      // A value that begins with a digit or sign is one token up to a
      // terminator, quotes and all.
      {"b = 0\"\"\"|\xD0\x96\"\"\"\n", "t.toml:1:10: character U+0416 outside"},
      {"b = -'\xC3\xA9'\n", "t.toml:1:7: character U+00E9 outside"},
      {"b = [1=\"\xC3\xA9\"]\n", "t.toml:1:9: character U+00E9 outside"},
      {"b = 2020-01-01 1\"\xC3\xA9\"\n", "t.toml:1:18: character U+00E9 outside"},
      {"a = \"\"\"\\\xC3\xA9\"\"\"\n", "t.toml:1:9: character U+00E9 after a backslash"},
      {"a = \"\"\"x\\  \n\n  \xC3\xA9x\"\"\"\n", "t.toml:3:3: character U+00E9 starts the text after a line-ending"},
      {"name = \"caf\xE9\"\n", "t.toml:1:12: byte 0xE9 is not UTF-8"},
      {"# \xED\xA0\x80\n", "t.toml:1:3: byte 0xED is not UTF-8"},  // a surrogate
  };
  for (const auto& c : kCases) {
    const Result r = Load(c.text);
    EXPECT_FALSE(r.ok) << c.text;
    ASSERT_EQ(r.errors.size(), 1u) << Shown(r.errors);
    EXPECT_EQ(r.errors[0].rfind(c.error, 0), 0u) << "want " << c.error << "\ngot " << r.errors[0];
  }
}

TEST(ConfigText, AcceptsNonAsciiInStringsAndCommentsAndAByteOrderMark) {
  const std::string kUnicode =
      "# K\xC3\xBC"
      "che \xEF\xBB\xBE \xE3\x80\x80 \xD0\x9E\xD1\x81\xD1\x82\n"
      "[[line]]\n"
      "name=\"K\xC3\xBC"
      "che\"  # \xC2\xA0\n"
      "port = '/dev/serial/by-id/\xEF\xBB\xBE'\n"
      "sim_mode = \"\"\"\\\n   run\"\"\"\n"
      "[[line.unit]]\n"
      "id = 0\n"
      "name = '''\xD0\x9E\xD1\x81\xD1\x82\n\xC2\xA1'''\n"
      "[[line.unit.tag]]\n"
      "address = \"DM0\"\n"
      "name = \"\"\"\xC3\xA9\\\"\xC3\xA9\"\"\"\n";
  for (const std::string& text :
       {kUnicode, "\xEF\xBB\xBF" + kLine, "\xEF\xBB\xBF" + kUnicode, std::string("\xEF\xBB\xBF"), std::string()}) {
    const Result r = Load(text);
    // An empty file lacks a line, nothing else.
    if (text.size() <= 3) {
      EXPECT_EQ(r.errors, std::vector<std::string>{"t.toml:1:1: no [[line]]: the gateway has nothing to serve"});
      continue;
    }
    EXPECT_TRUE(r.ok) << Shown(r.errors);
  }
}

// The line settings take the words hostlink-poll takes: every parity word
// of its list, and the same settings for the same word.
TEST(ConfigLine, TakesTheParityWordsAndRatesOfHostlinkPoll) {
  const struct {
    const char* word;
    bool ok;
    hltools::Parity parity;
  } rows[] = {
      {"none", true, hltools::Parity::None}, {"N", true, hltools::Parity::None},
      {"odd", true, hltools::Parity::Odd},   {"o", true, hltools::Parity::Odd},
      {"even", true, hltools::Parity::Even}, {"E", true, hltools::Parity::Even},
      {"Even", true, hltools::Parity::Even}, {"mark", true, hltools::Parity::Mark},
      {"M", true, hltools::Parity::Mark},    {"space", true, hltools::Parity::Space},
      {"s", true, hltools::Parity::Space},   {"ev", false, hltools::Parity::None},
      {"", false, hltools::Parity::None},    {"even ", false, hltools::Parity::None},
  };
  for (const auto& row : rows) {
    GatewayConfig config;
    std::vector<std::string> errors;
    const std::string text = "[[line]]\nport = \"/dev/ttyS0\"\nparity = \"" + std::string(row.word) +
                             "\"\nstop_bits = 1\nbaud = 19200\n[[line.unit]]\nid = 0\n";
    EXPECT_EQ(ParseConfig(text, "t.toml", nullptr, &config, &errors), row.ok) << row.word << ": " << Shown(errors);
    if (!row.ok) {
      EXPECT_NE(Shown(errors).find("t.toml:3:10: parity must be none, odd, even, mark or space"), std::string::npos)
          << Shown(errors);
      continue;
    }
    ASSERT_EQ(config.lines.size(), 1u);
    EXPECT_EQ(config.lines[0].line.parity, row.parity) << row.word;
    EXPECT_EQ(config.lines[0].line.stop_bits, 1);
    EXPECT_EQ(config.lines[0].line.baud, 19200);
  }
  for (const std::string& word : hltools::ParityWords()) {
    GatewayConfig config;
    std::vector<std::string> errors;
    const std::string text = "[[line]]\nport = \"/dev/ttyS0\"\nparity = \"" + word + "\"\n[[line.unit]]\nid = 0\n";
    EXPECT_TRUE(ParseConfig(text, "t.toml", nullptr, &config, &errors)) << word << ": " << Shown(errors);
  }
  GatewayConfig config;
  std::vector<std::string> errors;
  EXPECT_FALSE(ParseConfig("[[line]]\nport = \"/dev/ttyS0\"\nbaud = 14400\n[[line.unit]]\nid = 0\n", "t.toml", nullptr,
                           &config, &errors));
}

}  // namespace
}  // namespace gw
