#include "host/apache_binding.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "runtime/exceptions.h"
#include "runtime/format.h"
#include "runtime/strings.h"

namespace qoro {
namespace {

// gvEntryPointsOnce guards the one filling of gvEntryPoints; afterwards the
// table is only read.
std::once_flag gvEntryPointsOnce;
TApacheEntryPoints gvEntryPoints;
// Set only after gvEntryPoints is complete, so a thread that reads true may use the table without
// going through the once flag.
std::atomic<bool> gvApacheCallbacksOK{false};
// The APR library's handle; stays open for the life of the process.
void* gvAprLibrary = nullptr;

// TFunction is deduced from the table member passed in, so the cast takes that member's declared
// signature. An entry in cApache's table with a wrong signature would compile and fail only when
// called.
template <typename TFunction>
void LocateEntryPoint(void* library, const char* name, TFunction& entry_point) {
  void* address = ::dlsym(library, name);
  if (address == nullptr)
    throw Exception(std::string("No address defined for ") + name);
  entry_point = reinterpret_cast<TFunction>(address);
}

void LoadEntryPoints() {
  // Only the APR that httpd runs on will do: the library is looked for
  // among those already loaded, never loaded a second time.
  if (gvAprLibrary == nullptr)
    gvAprLibrary = ::dlopen(cAprLibraryName, RTLD_LAZY | RTLD_NOLOAD);
  if (gvAprLibrary == nullptr)
    throw Exception(std::string("Could not load library ") + cAprLibraryName);
  // Filled locally first: if a symbol is missing halfway, the exception leaves the shared table
  // untouched and the next attempt starts afresh.
  TApacheEntryPoints table;
  LocateEntryPoint(gvAprLibrary, "apr_pstrdup", table.apr_pstrdup);
  LocateEntryPoint(gvAprLibrary, "apr_table_get", table.apr_table_get);
  LocateEntryPoint(gvAprLibrary, "apr_table_set", table.apr_table_set);
  LocateEntryPoint(gvAprLibrary, "apr_table_add", table.apr_table_add);
  LocateEntryPoint(gvAprLibrary, "apr_table_merge", table.apr_table_merge);
  // httpd exports its API from the program itself.
  LocateEntryPoint(RTLD_DEFAULT, "ap_set_content_type", table.ap_set_content_type);
  LocateEntryPoint(RTLD_DEFAULT, "ap_rwrite", table.ap_rwrite);
  LocateEntryPoint(RTLD_DEFAULT, "ap_should_client_block", table.ap_should_client_block);
  LocateEntryPoint(RTLD_DEFAULT, "ap_get_client_block", table.ap_get_client_block);
  LocateEntryPoint(RTLD_DEFAULT, "ap_hook_handler", table.ap_hook_handler);
  LocateEntryPoint(RTLD_DEFAULT, "ap_setup_client_block", table.ap_setup_client_block);
  // The copy must come before the flag is raised; the other way round, another thread could see
  // true and call a null pointer.
  gvEntryPoints = table;
  gvApacheCallbacksOK.store(true);
}

// CgiName must be written in upper case, because ApacheHeaderNameOf raises only the name it is
// given before comparing.
struct TCgiHeader {
  const char* CgiName;
  const char* Header;
};

constexpr TCgiHeader cCgiHeaders[] = {
    {"HTTP_ACCEPT", "Accept"},
    {"HTTP_ACCEPT_ENCODING", "Accept-Encoding"},
    {"CONTENT_LENGTH", "Content-Length"},
    {"CONTENT_TYPE", "Content-Type"},
    {"HTTP_IF_MODIFIED_SINCE", "If-Modified-Since"},
    {"HTTP_REFERER", "Referer"},
    {"HTTP_COOKIE", "Cookie"},
    {"HTTP_FROM", "From"},
    {"HTTP_DATE", "Date"},
    {"HTTP_USER_AGENT", "User-Agent"},
    {"HTTP_CONNECTION", "Connection"},
    {"HTTP_AUTHORIZATION", "Authorization"},
    {"HTTP_EXPIRES", "Expires"},
    {"HTTP_CACHE_CONTROL", "Cache-Control"},
};

std::string TextOrEmpty(const char* text) {
  return text ? std::string(text) : std::string();
}

// Names of the variables that only the server sets and that hold no
// underscore; every other such name does (REMOTE_ADDR, SERVER_NAME,
// AUTH_TYPE, SSL_CLIENT_S_DN, ...).
constexpr const char* cServerWords[] = {"HTTPS", "PATH", "TZ"};

}  // namespace

const TApacheEntryPoints& ApacheEntryPoints() {
  // The flag is a shortcut past call_once. Threads that arrive during the first filling wait in
  // call_once until it ends.
  if (!gvApacheCallbacksOK.load())
    std::call_once(gvEntryPointsOnce, LoadEntryPoints);  // a raise leaves it unset
  return gvEntryPoints;
}

bool ApacheCallbacksOK() {
  return gvApacheCallbacksOK.load();
}

std::string ApacheHeaderNameOf(const std::string& name) {
  const std::string upper = UpperCase(name);
  for (const auto& entry : cCgiHeaders) {
    if (upper == entry.CgiName)
      return entry.Header;
  }
  // Returned with its case unchanged, so a plain header name such as "X-Trace" passes straight
  // through. "HTTP_X_TRACE" is not turned into "X-Trace" either, as only the listed names are
  // translated.
  return name;
}

bool IsApacheServerVariable(const std::string& name) {
  const std::string upper = UpperCase(name);
  for (const auto& entry : cCgiHeaders) {
    if (upper == entry.CgiName)
      return false;
  }
  if (upper.find('_') != std::string::npos)
    return true;
  for (const char* word : cServerWords) {
    if (upper == word)
      return true;
  }
  return false;
}

// --- TApache2ServerImplementation ---------------------------------------------------

TApache2ServerImplementation::TApache2ServerImplementation(QORO_APACHE_REQUEST* request)
    : FReq(request), FEntryPoints(ApacheEntryPoints()) {
  // A default for responses that name no type; a content-type line given to SendHeaders later
  // replaces it.
  FEntryPoints.ap_set_content_type(FReq->Request, "text/html");
}

TApache2ServerImplementation::~TApache2ServerImplementation() = default;

std::unique_ptr<THttpServerImplementation> TApache2ServerImplementation::Create(void* context) {
  auto* request = static_cast<QORO_APACHE_REQUEST*>(context);
  // Checked before the other fields are used, since a module built with another record layout
  // would have them at different offsets.
  if (request->cbSize != sizeof(QORO_APACHE_REQUEST) ||
      request->dwVersion != QORO_APACHE_REQUEST_VERSION) {
    throw Exception(
        FormatV("The Apache module passed a request record of version %d (%d bytes); "
                "this library reads version %d",
                static_cast<int>(request->dwVersion), static_cast<int>(request->cbSize),
                static_cast<int>(QORO_APACHE_REQUEST_VERSION)));
  }
  return std::make_unique<TApache2ServerImplementation>(request);
}

std::int32_t TApache2ServerImplementation::GetProperty_StatusCode() const {
  // Status is a pointer in the record, so reads and writes act on the host's own variable and no
  // copy is kept here.
  return *FReq->Status;
}

void TApache2ServerImplementation::SetProperty_StatusCode(std::int32_t code) {
  *FReq->Status = code;
}

char* TApache2ServerImplementation::GetProperty_LogData() {
  return FLogData;
}

void TApache2ServerImplementation::SetProperty_LogData(const char* text) {
  FLogData = const_cast<char*>(text);
}

std::string TApache2ServerImplementation::GetProperty_RequestMethod() const {
  return TextOrEmpty(FReq->Method);
}

std::string TApache2ServerImplementation::GetProperty_PathInfo() const {
  return TextOrEmpty(FReq->PathInfo);
}

std::string TApache2ServerImplementation::GetProperty_QueryString() const {
  return TextOrEmpty(FReq->Args);
}

const unsigned char* TApache2ServerImplementation::GetProperty_Buffer() {
  // Both body getters start the copy, so they may be called in either order. Once a copy has
  // succeeded FData is not replaced, and the pointer stays valid as long as the binding lives.
  CopyBody();
  return FData.get();
}

std::int32_t TApache2ServerImplementation::GetProperty_BufferSize() {
  CopyBody();
  return FAvailableData;
}

std::string TApache2ServerImplementation::GetProperty_URL() {
  return GetFieldByName("URL");
}

void TApache2ServerImplementation::CopyBody() {
  if (FAvailableData != -1)
    return;
  FEntryPoints.ap_setup_client_block(FReq->Request, cApacheReadPolicy);
  if (FEntryPoints.ap_should_client_block(FReq->Request) == 0) {
    FData.reset();
    FAvailableData = 0;
    return;
  }
  const std::string length = Trim(TableValue(FReq->HeadersIn, "Content-Length"));
  if (length.empty() && !TableValue(FReq->HeadersIn, "Transfer-Encoding").empty()) {
    CopyChunkedBody();
    return;
  }
  std::int64_t size = StrToInt64Def(length, 0);
  size = std::max<std::int64_t>(size, 0);
  if (size > cMaxApacheRequestBody) {
    throw Exception(FormatV("The request body of %s bytes exceeds the limit of %s bytes",
                            IntToStr(size), IntToStr(cMaxApacheRequestBody)));
  }
  // The buffer grows with what arrives, never to what the header claims:
  // a client that announces a gigabyte and sends ten bytes costs ten bytes.
  std::string body;
  while (static_cast<std::int64_t>(body.size()) < size) {
    const std::size_t had = body.size();
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(size - static_cast<std::int64_t>(had), cApacheReadPiece));
    body.resize(had + want);
    const long got = FEntryPoints.ap_get_client_block(FReq->Request, body.data() + had, want);
    if (got < 0)
      return;  // FAvailableData stays -1: the next access tries again
    body.resize(had + std::min<std::size_t>(static_cast<std::size_t>(got), want));
    if (got == 0)
      break;
  }
  KeepBody(body);
}

void TApache2ServerImplementation::KeepBody(const std::string& body) {
  auto data = std::make_unique<unsigned char[]>(body.size() + 1);
  std::memcpy(data.get(), body.data(), body.size());
  data[body.size()] = 0;
  FData = std::move(data);
  FAvailableData = static_cast<std::int32_t>(body.size() + 1);
}

void TApache2ServerImplementation::CopyChunkedBody() {
  std::string body;
  char piece[cApacheReadPiece];
  for (;;) {
    const long got = FEntryPoints.ap_get_client_block(FReq->Request, piece, sizeof(piece));
    if (got < 0)
      return;  // a malformed or cut body: FAvailableData stays -1
    if (got == 0)
      break;
    if (static_cast<std::int64_t>(body.size()) + got > cMaxApacheChunkedBody) {
      throw Exception(FormatV("The chunked request body exceeds the limit of %s bytes",
                              IntToStr(cMaxApacheChunkedBody)));
    }
    body.append(piece, static_cast<std::size_t>(got));
  }
  KeepBody(body);
}

bool TApache2ServerImplementation::SendData(const void* data, std::int32_t length) {
  if (length < 0)
    return false;
  return FEntryPoints.ap_rwrite(data, length, FReq->Request) != cApacheWriteAborted;
}

std::string TApache2ServerImplementation::TableValue(void* table, const std::string& key) const {
  // A null table reads like a missing key, and callers cannot tell either from an empty value.
  if (table == nullptr)
    return "";
  return TextOrEmpty(FEntryPoints.apr_table_get(table, key.c_str()));
}

std::string TApache2ServerImplementation::GetFieldByName(const std::string& name) {
  const std::string upper = UpperCase(name);
  if (upper == "UNMAPPED_REMOTE_USER")
    return TableValue(FReq->SubprocessEnv, "REMOTE_USER");
  if (upper == "SERVER_PORT_SECURE")
    return "0";
  if (upper == "URL")
    return TextOrEmpty(FReq->Uri);
  if (upper == "HTTP_HOST")
    return TextOrEmpty(FReq->Hostname);
  if (upper == "CONTENT_LENGTH" && FReq->HeadersIn != nullptr &&
      TableValue(FReq->HeadersIn, "Content-Length").empty() &&
      !TableValue(FReq->HeadersIn, "Transfer-Encoding").empty()) {
    // A chunked body: its size is known once it is read.
    CopyBody();
    return FAvailableData > 0 ? IntToStr(FAvailableData - 1) : std::string();
  }
  // A variable the server sets never comes from a header: a client could
  // send "REMOTE_ADDR: 127.0.0.1" and pass for a local caller.
  if (IsApacheServerVariable(name))
    return TableValue(FReq->SubprocessEnv, name);
  if (FReq->HeadersIn != nullptr) {
    if (const char* value =
            FEntryPoints.apr_table_get(FReq->HeadersIn, ApacheHeaderNameOf(name).c_str())) {
      return value;
    }
  }
  return TableValue(FReq->SubprocessEnv, name);
}

std::string TApache2ServerImplementation::GetProperty_ConnectionAddress() {
  return TextOrEmpty(FReq->ConnectionAddress);
}

bool TApache2ServerImplementation::HandlePlugin(TPlugInEntryProc, TRequestResult&) {
  return false;
}

std::int32_t TApache2ServerImplementation::NativeRequestResult(TRequestResult result) {
  switch (result) {
    case rrUnknown:
      return NativeResult;
    case rrDone:
      return QORO_APACHE_DONE;
    case rrError:
      return QORO_APACHE_DECLINED;
    case rrOK:
      return QORO_APACHE_OK;
  }
  // Reached only by a value outside the enumerators, which the switch has no case for.
  return QORO_APACHE_OK;
}

void TApache2ServerImplementation::SendHeaders(const std::vector<std::string>& lines) {
  *FReq->StatusLine = FEntryPoints.apr_pstrdup(FReq->Pool, GetStatusString().c_str());
  for (const std::string& line : lines) {
    // Only the first colon splits the line: "X-A:b:c" gives name "X-A" and value "b:c". Without a
    // colon the whole line becomes the name and the value is empty.
    const std::size_t colon = line.find(':');
    const std::string name = line.substr(0, colon);
    const std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    if (SameText(name, "content-type")) {
      // ap_set_content_type keeps the pointer: the text must live in the pool.
      FEntryPoints.ap_set_content_type(
          FReq->Request, FEntryPoints.apr_pstrdup(FReq->Pool, LowerCase(value).c_str()));
    } else if (SameText(name, "Content-Length") || SameText(name, "Transfer-Encoding")) {
      // Setting replaces an earlier value, so that only one length or encoding remains.
      FEntryPoints.apr_table_set(FReq->HeadersOut, name.c_str(), value.c_str());
    } else if (SameText(name, "Set-Cookie")) {
      // Adding keeps each cookie as a separate entry; merging would join them with commas, which
      // cookies cannot survive because their dates contain commas.
      FEntryPoints.apr_table_add(FReq->ErrHeadersOut, name.c_str(), value.c_str());
    } else {
      // Repeated names are joined into one comma-separated value. Apache sends err_headers_out
      // with error responses too, unlike headers_out.
      FEntryPoints.apr_table_merge(FReq->ErrHeadersOut, name.c_str(), value.c_str());
    }
  }
}

}  // namespace qoro
