// base: the vocabulary every layer of the driver shares, and nothing else:
// the result codes of the operations, the two logging levels with the
// host's err(), and the accessors of a request's records.
//
// A leaf: it includes only the public headers, so every layer may include
// it without reaching up to the entry point (host/). Messages go to the
// host's err() (libmorvek.so, err@MORVEK_1.0); formats are always the
// driver's own constants, never PLC or host text.
#pragma once

#include "kivhnom/kivhnom.h"
#include "kivhnom/morvek.h"

namespace kiv {

inline constexpr int kTrace = KIV_LOG_TRACE;    // every ordinary line
inline constexpr int kNotice = KIV_LOG_NOTICE;  // the four notable lines

// Result codes of the operations.
inline constexpr int32_t kOk = KIV_OK;
inline constexpr int32_t kRefused = KIV_REFUSED;
inline constexpr int32_t kFailed = KIV_FAILED;

inline ChannelContext& ChannelOf(KivRequest* request) { return *static_cast<ChannelContext*>(request->context); }

template <class Record>
Record& ParamsOf(KivRequest* request) {
  return *static_cast<Record*>(request->params);
}

}  // namespace kiv
