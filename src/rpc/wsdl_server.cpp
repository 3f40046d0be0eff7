#include "rpc/wsdl_server.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "host/app_ini.h"
#include "host/catalog.h"
#include "rpc/unit_stub.h"
#include "rpc/wsdl_description.h"
#include "runtime/exceptions.h"
#include "runtime/mutex.h"
#include "runtime/paths.h"
#include "runtime/strings.h"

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

// The address settings of the application INI file, section [Wsdl].
struct TWsdlAddressSettings {
  std::string BaseUrl;
  std::vector<std::string> ServerNames;
};

TWsdlAddressSettings WsdlAddressSettings() {
  TWsdlAddressSettings settings;
  if (const std::optional<TIniDocument> ini = TIniDocument::Load(Catalog().IniFileName())) {
    settings.BaseUrl = Trim(ini->ReadString("Wsdl", "BaseUrl", ""));
    for (const std::string& name : SplitString(ini->ReadString("Wsdl", "ServerNames", ""), ','))
      if (!Trim(name).empty())
        settings.ServerNames.push_back(Trim(name));
  }
  return settings;
}

// "http://host[:port]/path" or "https://...", plain enough to write into
// the description as it is.
bool IsPlainBaseUrl(const std::string& url) {
  std::string rest;
  if (url.rfind("http://", 0) == 0)
    rest = url.substr(7);
  else if (url.rfind("https://", 0) == 0)
    rest = url.substr(8);
  else
    return false;
  const std::size_t slash = rest.find('/');
  return IsPlainHost(rest.substr(0, slash)) &&
         (slash == std::string::npos || IsPlainPath(rest.substr(slash)));
}

// `host` without its port: "name", "1.2.3.4" or "[::1]".
std::string HostName(const std::string& host) {
  if (!host.empty() && host.front() == '[')
    return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

std::string HostPort(const std::string& host) {
  const std::size_t colon = host.rfind(':');
  const std::size_t bracket = host.rfind(']');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
    return "";
  return host.substr(colon + 1);
}

std::string AddressLiteral(const std::string& address) {
  return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

}  // namespace

// A "Host" is written into the description only when it names this server:
// localhost, the machine's name, the address the request came in on or a
// name of [Wsdl] ServerNames, with no port or the port the request came in
// on. Otherwise the address the request came in on stands in its place.
std::string TWsdlServer::SoapLocation() const {
  const TWsdlAddressSettings settings = WsdlAddressSettings();
  if (!settings.BaseUrl.empty()) {
    if (!IsPlainBaseUrl(settings.BaseUrl))
      throw Exception("The [Wsdl] BaseUrl setting is not a plain http or https URL");
    return settings.BaseUrl + "?cls=soap";
  }
  // qoro-server gives the connection's local address as LOCAL_ADDR,
  // Apache as SERVER_ADDR.
  std::string local_address = Request.GetFieldByName("LOCAL_ADDR");
  if (local_address.empty())
    local_address = Request.GetFieldByName("SERVER_ADDR");
  local_address = AddressLiteral(local_address);
  const std::string server_port = Request.ServerPort();
  std::vector<std::string> names = settings.ServerNames;
  names.insert(names.end(), {"localhost", GetComputerName(), local_address});
  std::string host = Request.Host();
  const std::string port = HostPort(host);
  const bool names_server = IsPlainHost(host) && (port.empty() || port == server_port) &&
                            std::any_of(names.begin(), names.end(), [&](const std::string& name) {
                              return !name.empty() && SameText(name, HostName(host));
                            });
  if (!names_server) {
    host = IsPlainHost(local_address) ? local_address : "localhost";
    if (!server_port.empty() && IsPlainHost(server_port))
      host += ":" + server_port;
  }
  std::string path = Request.Url();
  path = path.substr(0, path.find('?'));
  return std::string(Request.Https() ? "https://" : "http://") + host +
         (IsPlainPath(path) ? path : "/") + "?cls=soap";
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
