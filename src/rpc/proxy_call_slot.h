// A bounded share of the request threads for proxied calls.
//
// A proxied call ("spxy", "jpxy", the HTTP request forwarder) holds its
// request thread while it waits on a peer the library does not control. So
// that a slow or hung target cannot take every thread of the host (and
// local work such as PostEventsInternal still gets served), at most
// Catalog().Outbound.MaxProxyCalls proxied calls run at once in this
// process (by default half the host's request threads, app_ini.h). A call
// beyond that is refused at once, without waiting: the response status
// becomes 503 and the constructor raises ETNLException "Server busy: <n>
// proxied calls in progress, try again later" (error code 503, level
// llWarn), which the proxy server answers like any other failure.
//
//   TProxyCallSlot slot(Response);   // raises when the share is taken
//   ... the outbound call ...        // the slot is given back on return
//
// Thread safety: any number of threads may hold slots; the count is
// atomic.
#pragma once

#include <cstdint>

namespace qoro {

class THttpResponse;

class TProxyCallSlot {
 public:
  // Takes a slot or refuses the call (see above).
  explicit TProxyCallSlot(THttpResponse& response);
  ~TProxyCallSlot();
  TProxyCallSlot(const TProxyCallSlot&) = delete;
  TProxyCallSlot& operator=(const TProxyCallSlot&) = delete;

  // Proxied calls in progress in this process.
  static std::int32_t InProgress();
};

}  // namespace qoro
