// The DoH client's response reading without a network, for the fuzz target: a query goes out on
// an open connection (HTTP/2 or HTTP/1.1, as if ALPN had chosen it) whose server sends
// server_bytes, piece bytes per read (0: all at once), then closes. The result is what the
// client's Exchange would hand back. Included by nothing else.
//
// Threading: any thread; each call has a transport of its own.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "dns/message.h"

namespace movra::upstream {

Result<dns::Message> ReplayDoHResponse(bool http2, std::string_view server_bytes, size_t piece,
                                       const dns::Message& query);

}  // namespace movra::upstream
