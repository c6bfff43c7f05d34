// The check a configuration text passes before toml++ reads it: UTF-8
// throughout, and no character above U+007F where the Debian toml++ 3.3.0
// would ask its whitespace table about it (see toml_text.cpp).
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace gw {

struct TextFault {
  int line = 0;
  int column = 0;  // in characters
  std::string message;
};

// The first place where the text is not UTF-8 or holds a non-ASCII
// character toml++ must not see; nothing when the text is safe to parse.
std::optional<TextFault> FindUnsafeText(std::string_view text);

}  // namespace gw
