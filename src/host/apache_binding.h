// The Apache binding: the THttpServerImplementation of a request that Apache
// httpd 2.4 delivered through mod_qoro (PlexaType xtApachePlugin).
//
// The request context is a QORO_APACHE_REQUEST (include/qoro/apache.h) that
// mod_qoro fills from the request record; the binding reads its fields and
// calls Apache's own functions (ap_rwrite, apr_table_get, ...) for the rest.
// Those functions are found by name in the running process the first time a
// binding is created (TApacheEntryPoints); the table is then shared.
//
// Ownership: the request, its pool and its tables belong to Apache. The
// binding owns only the copied request body (FData), freed with it.
//
// Thread safety: a binding object belongs to one request and one Apache
// thread. The entry-point table is filled once under std::call_once and only
// read afterwards.
//
// Errors: creating a binding raises Exception("Could not load library " +
// name) or Exception("No address defined for " + symbol) when the entry
// points cannot be found; EntryProc swallows it (and returns 0) and the next
// request tries again. A request body larger than cMaxApacheRequestBody is
// refused with an Exception before anything is allocated, and a smaller one
// takes only the memory of what arrives (a Content-Length that claims more
// reserves nothing); a chunked body
// (no Content-Length) is read piece by piece and refused past
// cMaxApacheChunkedBody.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/server_implementation.h"
#include "qoro/apache.h"

namespace qoro {

// The Apache 2.4 functions the binding calls, declared from their documented
// C interface (pools, tables and records are opaque here).
struct TApacheEntryPoints {
  char* (*apr_pstrdup)(void* pool, const char* text) = nullptr;
  const char* (*apr_table_get)(const void* table, const char* key) = nullptr;
  void (*apr_table_set)(void* table, const char* key, const char* value) = nullptr;
  void (*apr_table_add)(void* table, const char* key, const char* value) = nullptr;
  void (*apr_table_merge)(void* table, const char* key, const char* value) = nullptr;
  void (*ap_set_content_type)(void* request, const char* type) = nullptr;
  int (*ap_rwrite)(const void* buffer, int length, void* request) = nullptr;
  int (*ap_should_client_block)(void* request) = nullptr;
  long (*ap_get_client_block)(void* request, char* buffer, std::size_t size) = nullptr;
  void (*ap_hook_handler)(void* handler, const char* const* predecessors,
                          const char* const* successors, int order) = nullptr;
  int (*ap_setup_client_block)(void* request, int read_policy) = nullptr;
};

// The APR library as the process has it loaded.
inline constexpr const char* cAprLibraryName = "libapr-1.so.0";
// ap_rwrite's result when the client has gone (APR_ECONNABORTED's value
// as Apache reports it).
inline constexpr int cApacheWriteAborted = 70014;
// ap_setup_client_block's policy: Apache takes a chunked body apart, so
// that it is read like one of known length.
inline constexpr int cApacheReadPolicy = 2;  // REQUEST_CHUNKED_DECHUNK
// The largest request body the binding copies (Apache's own default
// LimitRequestBody).
inline constexpr std::int64_t cMaxApacheRequestBody = std::int64_t{1} << 30;
// The most bytes asked of Apache per read of a body: the buffer grows by
// what arrives, whatever Content-Length claims.
inline constexpr std::size_t cApacheReadPiece = 64 * 1024;
// The largest chunked body: its size is known only once it is read, before
// the [PostLimits] are checked, so it is held to the host's own bound on
// request bodies.
inline constexpr std::int64_t cMaxApacheChunkedBody = std::int64_t{64} << 20;

// The process-wide entry-point table, found on first use: APR's five
// functions in the APR library already loaded in the process, then httpd's
// six in the process's global scope. Raises as described above (the table
// stays unfilled and the next call tries again).
const TApacheEntryPoints& ApacheEntryPoints();
// Whether the table has been filled (ApacheCallbacksOK).
bool ApacheCallbacksOK();

// The request header that a CGI-style variable name stands for
// ("HTTP_USER_AGENT" -> "User-Agent"), compared in upper case; the name
// itself when the table lacks it.
std::string ApacheHeaderNameOf(const std::string& name);

// Whether GetFieldByName takes `name` from the server only, never from a
// request header: every name in the CGI form (it holds an underscore:
// REMOTE_ADDR, REMOTE_PORT, SERVER_NAME, AUTH_TYPE, REMOTE_USER, SSL_*, the
// HTTP_* variables Apache makes of headers) and HTTPS, PATH and TZ, except
// the fourteen mapped header names (HTTP_COOKIE, CONTENT_LENGTH, ...).
// Compared in upper case.
bool IsApacheServerVariable(const std::string& name);

class TApache2ServerImplementation : public THttpServerImplementation {
 public:
  // Finds the entry points (raises when it cannot), keeps the request and
  // sets the response content type to "text/html".
  explicit TApache2ServerImplementation(QORO_APACHE_REQUEST* request);
  ~TApache2ServerImplementation() override;

  // The binding class's constructor as a class reference: `context` is the
  // QORO_APACHE_REQUEST* of the request. Raises when the record's version or
  // size does not match this library's.
  static std::unique_ptr<THttpServerImplementation> Create(void* context);

  QORO_APACHE_REQUEST* Req() const { return FReq; }

  std::int32_t GetProperty_StatusCode() const override;
  void SetProperty_StatusCode(std::int32_t code) override;
  // The text a caller set with SetProperty_LogData (the pointer is kept,
  // not the text), or nullptr.
  char* GetProperty_LogData() override;
  void SetProperty_LogData(const char* text) override;
  std::string GetProperty_RequestMethod() const override;
  std::string GetProperty_PathInfo() const override;
  std::string GetProperty_QueryString() const override;
  // The body, copied once on first access, followed by a zero byte; null
  // when the request has none.
  const unsigned char* GetProperty_Buffer() override;
  // Body bytes copied plus one (the zero byte), 0 without a body, -1 when
  // reading the body failed (the next access tries again).
  std::int32_t GetProperty_BufferSize() override;
  // GetFieldByName("URL").
  std::string GetProperty_URL() override;

  // ap_rwrite; false only when the client has gone.
  bool SendData(const void* data, std::int32_t length) override;
  // "CONTENT_LENGTH" of a body without a Content-Length (a chunked one):
  // the size of the body, read for that (empty when it cannot be read).
  // "UNMAPPED_REMOTE_USER" (the environment's REMOTE_USER),
  // "SERVER_PORT_SECURE" ("0"), "URL" (the record's uri), "HTTP_HOST" (its
  // hostname); a server variable (IsApacheServerVariable) from the
  // environment only; otherwise the request header the name stands for,
  // else the environment entry of that name. Names compare in upper case.
  std::string GetFieldByName(const std::string& name) override;
  // The record's ConnectionAddress (the connection's client_ip).
  std::string GetProperty_ConnectionAddress() override;
  // Plug-in Plexas are not served under Apache: false.
  bool HandlePlugin(TPlugInEntryProc entry_proc, TRequestResult& result) override;
  // rrUnknown -> NativeResult; rrOK -> OK (0); rrDone -> DONE (-2); rrError
  // -> DECLINED (-1).
  std::int32_t NativeRequestResult(TRequestResult result) override;
  // Status line (a pool copy of GetStatusString()), then each line: the
  // content type through ap_set_content_type (lower case), Content-Length
  // and Transfer-Encoding set in headers_out, Set-Cookie added to
  // err_headers_out (each cookie its own header), any other merged into
  // err_headers_out.
  void SendHeaders(const std::vector<std::string>& lines) override;
  bool WantRedirects() override { return true; }

 private:
  void CopyBody();
  // CopyBody for a body without a length: pieces until the end, at most
  // cMaxApacheChunkedBody bytes.
  void CopyChunkedBody();
  // Keeps `body` and a zero byte as FData.
  void KeepBody(const std::string& body);
  std::string TableValue(void* table, const std::string& key) const;

  QORO_APACHE_REQUEST* FReq;  // not owned
  const TApacheEntryPoints& FEntryPoints;
  std::unique_ptr<unsigned char[]> FData;  // the body and a zero byte
  char* FLogData = nullptr;                // not owned
  std::int32_t FAvailableData = -1;
};

}  // namespace qoro
