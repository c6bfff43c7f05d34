// The text check a configuration passes before toml++ reads it (pure).
#include "toml_text.h"

#include <cstdio>

#include "printable.h"

namespace gw {

// toml++ 3.3.0 asks whether a character is whitespace through a generated
// table with gaps: for most of U+00A1..U+0499, U+2C5E..U+3057 and
// U+FB26..U+FEFE it reaches __builtin_unreachable (undefined behaviour; a
// crash or worse). It asks outside strings and comments, and inside a
// multi-line basic string for the character after a backslash and the
// first one after a line-ending backslash. So the text is checked first:
// UTF-8 throughout, and no character above U+007F in those places. Outside
// strings and comments TOML 1.0 allows only ASCII anyway (bare keys,
// numbers, dates, whitespace); after a backslash only ASCII makes an
// escape. The one valid text refused is a continued line of a """ string
// starting with a non-ASCII character.
// A value that starts with a digit or a sign is scanned by toml++ up to a
// value terminator before it is parsed, quotes and all (1"x" is one bad
// number to it, not a number and a string): inside such a token a quote
// starts no string here either.
std::optional<TextFault> FindUnsafeText(std::string_view text) {
  enum class In { Code, Comment, Basic, Literal, MultiBasic, MultiLiteral } in = In::Code;
  bool escaped = false;    // after a backslash in a basic string
  bool continued = false;  // after a line-ending backslash, before the text goes on
  bool boundary = true;    // outside strings: the next character may begin a value
  bool scanned = false;    // in a value that begins with a digit or a sign
  int line = 1, column = 1;
  size_t i = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;  // toml++ skips a leading byte order mark
  // The length of a run of quote characters at i (toml++ reads up to 5:
  // the closing three and two of the string's own).
  const auto run = [&](char quote) {
    size_t n = 0;
    while (n < 5 && i + n < text.size() && text[i + n] == quote) ++n;
    return n;
  };
  while (i < text.size()) {
    char32_t c = static_cast<unsigned char>(text[i]);
    size_t length = 1;
    if (c >= 0x80 && !(length = hltools::Utf8Sequence(text.substr(i), &c))) {
      char hex[8];
      (void)std::snprintf(hex, sizeof hex, "%02X", unsigned(static_cast<unsigned char>(text[i])));
      return TextFault{line, column, std::string("byte 0x") + hex + " is not UTF-8 (the file must be UTF-8)"};
    }
    const auto refuse = [&](const char* where) {
      char code[16];
      (void)std::snprintf(code, sizeof code, "U+%04X", unsigned(c));
      return TextFault{line, column, std::string("character ") + code + " " + where};
    };
    switch (in) {
      case In::Code: {
        if (c >= 0x80) return refuse("outside a string or comment (keys, numbers and dates are ASCII)");
        // toml++'s value terminators: whitespace and line breaks, ] } , #
        const bool terminator = c == ' ' || c == '\t' || (c >= '\n' && c <= '\r') || c == ']' || c == '}' || c == ',';
        if (c == '#') {
          in = In::Comment;
          scanned = false;
        } else if (terminator) {
          scanned = false;
        } else if (!scanned && (c == '"' || c == '\'')) {
          const size_t n = run(char(c));
          if (n >= 3) {
            in = c == '"' ? In::MultiBasic : In::MultiLiteral;
            length = 3;
          } else {
            in = c == '"' ? In::Basic : In::Literal;
          }
        } else if (boundary && ((c >= '0' && c <= '9') || c == '+' || c == '-')) {
          scanned = true;
        }
        // After a string or a comment too, which end in another state.
        boundary = terminator || c == '=' || c == '[' || c == '{' || in != In::Code;
        break;
      }
      case In::Comment:
        if (c == '\n') in = In::Code;
        break;
      case In::Basic:
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"' || c == '\n') in = In::Code;
        break;
      case In::Literal:
        if (c == '\'' || c == '\n') in = In::Code;
        break;
      case In::MultiLiteral:
        if (c == '\'') {
          length = run('\'');
          if (length >= 3) in = In::Code;
        }
        break;
      case In::MultiBasic:
        if (escaped) {
          escaped = false;
          if (c >= 0x80) return refuse("after a backslash (not an escape)");
          continued = c == ' ' || c == '\t' || c == '\r' || c == '\n';
          break;
        }
        if (continued) {
          if (c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
          continued = false;
          if (c >= 0x80)
            return refuse(
                "starts the text after a line-ending backslash; this TOML reader needs an ASCII character there");
        }
        if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          length = run('"');
          if (length >= 3) in = In::Code;
        }
        break;
    }
    for (size_t k = 0; k < length; ++k) {
      if (text[i + k] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    i += length;
  }
  return std::nullopt;
}

}  // namespace gw
