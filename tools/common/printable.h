// Frames and configuration values made readable for a trace or a message:
// Host Link frames are printable ASCII ended by CR, but a line may carry
// anything, and a value in a file may hold any byte.
#pragma once
#include <string>
#include <string_view>

namespace hltools {

// Printable ASCII stays; CR and LF become <CR> and <LF>, every other byte
// <XX> in hexadecimal, so that one frame always stays one line.
std::string Printable(std::string_view bytes);

// The length of the well-formed UTF-8 sequence of two to four bytes at the
// start of text (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF), its code point in *code; 0 if there is none.
size_t Utf8Sequence(std::string_view text, char32_t* code);

// For text quoted in a one-line message: well-formed UTF-8 stays as it is
// (names may be in any language); control characters become \t, \n, \r,
// \xNN (\u0085, \u2028 and the like for Unicode's line breaks and C1
// controls), and a byte that is not UTF-8 becomes \xNN.
std::string PrintableText(std::string_view text);

}  // namespace hltools
