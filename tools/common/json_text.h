// JSON text for what the tools print and publish.
#pragma once
#include <string>

namespace hltools {

// A JSON string literal. Bytes outside printable ASCII are escaped as
// \u00XX (a PLC's text is bytes, not necessarily UTF-8), so the result is
// always valid JSON and valid UTF-8, and stays on one line.
std::string JsonString(const std::string& text);

}  // namespace hltools
