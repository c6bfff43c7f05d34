// Frames made readable for a trace: Host Link frames are printable ASCII
// ended by CR, but a line may carry anything.
#pragma once
#include <string>
#include <string_view>

namespace hltools {

// Printable ASCII stays; CR and LF become <CR> and <LF>, every other byte
// <XX> in hexadecimal, so that one frame always stays one line.
std::string Printable(std::string_view bytes);

}  // namespace hltools
