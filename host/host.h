// host: the entry point KivMain and its operation table.
//
// The only layer that knows every operation; the vocabulary the layers
// share (result codes, logging levels, request accessors) is in base/.
#pragma once

#include "base/base.h"

namespace kiv {

using Operation = int32_t (*)(KivRequest* request);

// The module's description, kept in the library's read-only data.
extern const char kModuleDescription[];

}  // namespace kiv
