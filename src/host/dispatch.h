// Request dispatch: the host globals and the failure texts of the
// dispatcher. The dispatch routine itself is TPlexa::ProcessHttpRequest
// (plexa.h); it is defined with the dispatcher in dispatch.cpp, together with
// GetHttpServerClass, GetHttpServer, ReleaseServer, PerformWebForwarding and
// HandleException of TPlexa.
//
// One request, through ProcessHttpRequest(binding):
//   request and response are created around the binding; "cls=test" is
//   answered at once with headers only; otherwise web forwarding and plug-in
//   Plexas get the first chance, then the server class for the request is
//   looked up (custom classes first, then the kind table of http_server.h),
//   the server runs ProcessRequest and is freed; any failure becomes the
//   error page; the response is sent; the result is rrOK unless a plug-in
//   answered.
//
// Host globals (created on first use, or all at once, in this order, by
// InitializeHostGlobals at library initialisation): the server document
// cache, the response cache, the instance identifier and the post-size
// filter (CheckAllowPost, always the first filter). They live until the
// library is unloaded.
#pragma once

#include <string>

#include "host/response_cache.h"
#include "runtime/exceptions.h"

namespace qoro {

// Raised when no server answers the request's kind.
class TUnknownRequestException : public Exception {
 public:
  // Message: "The resource you are looking for could have been removed, had
  // its name changed, or is temporarily unavailable. Resource URL:" + url.
  explicit TUnknownRequestException(const std::string& url);
  std::string ClassName() const override { return "TUnknownRequestException"; }
};

// The title of every error page of the dispatcher.
inline constexpr char cResourceNotFoundTitle[] = "The resource cannot be found";
// The text of a POST refused by its size limit.
inline constexpr char cRequestTooLarge[] = "Http Error 413 - Request too large";

// Creates the host globals in their order. Thread-safe; later calls do
// nothing.
void InitializeHostGlobals();
// The server document cache and the response cache; their files live in
// the Plexa's server cache folder.
TServerCache& ServerCache();
TResponseCache& ResponseCache();
// The GUID text generated when the library was loaded (names cache files).
const std::string& InstanceID();

}  // namespace qoro
