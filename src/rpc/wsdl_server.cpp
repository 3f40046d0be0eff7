/*
 * Answers a request with WSDL text built from one process-wide model and an address computed for
 * that request. Execute fills the model while it is still empty and writes the text under the same
 * lock, so no request sees a half-built model. SoapLocation takes host and path from the request
 * and replaces either one when it fails its character check.
 */
#include "rpc/wsdl_server.h"

#include <optional>

#include "rpc/unit_stub.h"
#include "rpc/wsdl_description.h"
#include "runtime/mutex.h"

namespace qoro {

namespace {

constexpr std::size_t kMaxHostLength = 255;

struct TKeptDescription {
  TMutex Lock;  // guards Model
  std::optional<TWsdlModel> Model GUARDED_BY(Lock);
};

TKeptDescription& Kept() {
  static TKeptDescription kept;
  return kept;
}

bool IsPlainHost(const std::string& host) {
  if (host.empty() || host.size() > kMaxHostLength)
    return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok)
      return false;
  }
  return true;
}

bool IsPlainPath(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.size() > 1024)
    return false;
  // As unsigned values, the bytes of non-ASCII UTF-8 text are 0x80 or more, so the upper bound
  // rejects them together with DEL.
  for (unsigned char c : path) {
    if (c <= ' ' || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\')
      return false;
  }
  return true;
}

}  // namespace

std::string TWsdlServer::SoapLocation() const {
  const std::string host = Request.Host();
  std::string path = Request.Url();
  // Without a '?' find returns npos and the whole path stays; "/app/svc?cls=wsdl" becomes
  // "/app/svc".
  path = path.substr(0, path.find('?'));
  return std::string(Request.Https() ? "https://" : "http://") +
         (IsPlainHost(host) ? host : "localhost") + (IsPlainPath(path) ? path : "/") + "?cls=soap";
}

void TWsdlServer::Execute() {
  TKeptDescription& kept = Kept();
  std::string text;
  {
    TLockGuard guard(kept.Lock);
    if (!kept.Model)
      kept.Model = DescribeStubs(StubManager(), *this);
    text = WriteWsdl(*kept.Model, SoapLocation());
  }
  Response.ContentType = "text/xml; charset=utf-8";
  Response.WriteString(text);
}

void RegisterWsdlServerClass() {
  RegisterCustomHttpServerClass("wsdl", &CreateHttpServer<TWsdlServer>);
}

}  // namespace qoro
