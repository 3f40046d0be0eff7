// Hosting-server bindings: the one object through which the host talks to
// the web server that delivered a request.
//
// The Plexa never calls a web server directly. EntryProc wraps every request
// in a binding object (a THttpServerImplementation), hands it to
// TPlexa::ProcessHttpRequest and frees it afterwards. The request and the
// response objects keep a (non-owning) reference to the binding and go
// through it for everything that touches the host: method, URL, query,
// server variables, body, status, header lines and body bytes.
//
// TISAPIServerImplementation is the binding on an ISAPI extension control
// block (include/qoro/extension.h); qoro-server and any master Plexa build
// one block per request. The Apache binding comes later.
//
// Thread safety: a binding object belongs to one request and one host
// thread; nothing in it is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qoro/extension.h"

namespace qoro {

// What became of a request; EntryProc turns it into the host's native
// status through NativeRequestResult.
enum TRequestResult : std::uint8_t {
  rrUnknown = 0,  // handed to a plug-in Plexa; its own native result stands
  rrOK = 1,       // handled
  rrDone = 2,     // handled, nothing more to do
  rrError = 3,    // failed
};

// The entry procedure of a plug-in Plexa (its exported "EntryProc"): takes
// the host's request context and returns the host's native status.
using TPlugInEntryProc = DWORD (*)(void* request_context);

// The abstract binding. Properties are read and written through the
// GetProperty_/SetProperty_ operations below.
class THttpServerImplementation {
 public:
  THttpServerImplementation() = default;
  virtual ~THttpServerImplementation() = default;
  THttpServerImplementation(const THttpServerImplementation&) = delete;
  THttpServerImplementation& operator=(const THttpServerImplementation&) = delete;

  // HTTP status of the response as the host keeps it.
  virtual std::int32_t GetProperty_StatusCode() const = 0;
  virtual void SetProperty_StatusCode(std::int32_t code) = 0;
  // The host's log-data text of this request, or nullptr when the binding
  // has none. The text belongs to the host (or to whoever set it).
  virtual char* GetProperty_LogData() = 0;
  // Sets the log-data text. Bindings with a fixed buffer copy what fits.
  virtual void SetProperty_LogData(const char* text) = 0;
  virtual std::string GetProperty_RequestMethod() const = 0;
  // Extra path information; empty when the host gives none.
  virtual std::string GetProperty_PathInfo() const = 0;
  // The raw query string, without "?".
  virtual std::string GetProperty_QueryString() const = 0;
  // The request body bytes the host has at hand (not necessarily all of
  // them: see GetAsText), and their number. The bytes belong to the host.
  virtual const unsigned char* GetProperty_Buffer() = 0;
  virtual std::int32_t GetProperty_BufferSize() = 0;
  // The request URL (path part).
  virtual std::string GetProperty_URL() = 0;

  // Writes `length` body bytes to the client. True when the host took them;
  // no caller is obliged to look.
  virtual bool SendData(const void* data, std::int32_t length) = 0;
  // A server variable or request header by its CGI-style name
  // ("HTTP_USER_AGENT", "CONTENT_LENGTH"); empty when the host has none.
  virtual std::string GetFieldByName(const std::string& name) = 0;
  // The address of the peer of the connection the request came on, as the
  // host knows it and never from what the client sent: what a decision of
  // trust reads. Base: the server variable REMOTE_ADDR, which an ISAPI host
  // (and qoro-server's bridge) takes from the connection.
  virtual std::string GetProperty_ConnectionAddress() { return GetFieldByName("REMOTE_ADDR"); }
  // Passes the whole request to a plug-in Plexa through its entry procedure
  // and sets `result` from the plug-in's native answer. Returns false, doing
  // nothing, when the binding cannot hand requests over or `entry_proc` is
  // null.
  virtual bool HandlePlugin(TPlugInEntryProc entry_proc, TRequestResult& result) = 0;
  // The value EntryProc returns to the host for `result`.
  virtual std::int32_t NativeRequestResult(TRequestResult result) = 0;
  // Sends the status line (GetStatusString()) and `lines`, each
  // "Name: value".
  virtual void SendHeaders(const std::vector<std::string>& lines) = 0;
  // Whether the host wants redirects (no caller consults it).
  virtual bool WantRedirects() = 0;
  // Asks the host to pass body bytes on at once. Base: nothing.
  virtual void DisableBuffering() {}
  // The body as text. Base: the bytes of GetProperty_Buffer(), at most
  // GetProperty_BufferSize(), up to the first zero byte.
  virtual std::string GetAsText();

  // GetProperty_StatusCode() in decimal followed by its reason text
  // ("404 Not Found"), or "200 OK" for a code without one; a non-empty
  // `extension` is appended after a blank.
  std::string GetStatusString(const std::string& extension = "") const;

  // The native result of a request handed to a plug-in Plexa.
  std::int32_t NativeResult = 0;
};

// The reason text of `code` with its leading blank (" Not Found"), or an
// empty text for a code the status table lacks.
std::string StatusReasonText(std::int32_t code);

// Binding on an ISAPI extension control block. The block belongs to the
// host and must outlive the binding.
class TISAPIServerImplementation : public THttpServerImplementation {
 public:
  explicit TISAPIServerImplementation(EXTENSION_CONTROL_BLOCK* ecb);

  // The binding class's constructor as a class reference: `context` is the
  // EXTENSION_CONTROL_BLOCK* of the request.
  static std::unique_ptr<THttpServerImplementation> Create(void* context);

  EXTENSION_CONTROL_BLOCK* ECB() const { return FECB; }

  std::int32_t GetProperty_StatusCode() const override;
  void SetProperty_StatusCode(std::int32_t code) override;
  // The block's 80-byte log-data buffer; never null.
  char* GetProperty_LogData() override;
  // Copies at most 79 characters and a terminating zero into the buffer.
  void SetProperty_LogData(const char* text) override;
  std::string GetProperty_RequestMethod() const override;
  std::string GetProperty_PathInfo() const override;
  std::string GetProperty_QueryString() const override;
  const unsigned char* GetProperty_Buffer() override;
  std::int32_t GetProperty_BufferSize() override;
  // Server variable "URL". An IIS extension that is not the system
  // application puts its path information in place of (when the path
  // information begins with the URL, without case) or after the URL.
  std::string GetProperty_URL() override;

  // WriteClient with flags 0.
  bool SendData(const void* data, std::int32_t length) override;
  // GetServerVariable with an 8192-byte buffer; a longer value (the call
  // fails and gives the size it needs) is read again with a buffer of that
  // size, up to 1 MiB. Empty for an unknown variable, or on failure.
  std::string GetFieldByName(const std::string& name) override;
  // Calls `entry_proc` with this request's block; NativeResult takes its
  // value; `result` becomes rrOK for 1, rrError for 4, rrUnknown otherwise.
  bool HandlePlugin(TPlugInEntryProc entry_proc, TRequestResult& result) override;
  // rrUnknown -> NativeResult; rrError -> HSE_STATUS_ERROR; rrOK and rrDone
  // -> HSE_STATUS_SUCCESS.
  std::int32_t NativeRequestResult(TRequestResult result) override;
  // HSE_REQ_SEND_RESPONSE_HEADER with the status string and the lines
  // joined by CR LF; an IIS extension (PlexaType xtIISPlugin) instead writes
  // a raw "HTTP/1.0" header block into the body stream.
  void SendHeaders(const std::vector<std::string>& lines) override;
  // True for the plug-in types xtTarnelPlugin and xtIISPlugin.
  bool WantRedirects() override;
  // HSE_REQ_SET_FLUSH_FLAG with the value true.
  void DisableBuffering() override;
  // The whole body: the bytes at hand, then ReadClient for the rest, read
  // once and kept. A final zero byte is dropped.
  std::string GetAsText() override;

 private:
  EXTENSION_CONTROL_BLOCK* FECB;  // not owned
  std::string FBuf;               // the body once read
  bool FBufRead = false;
};

// Server-support request that switches the host's output buffering off.
inline constexpr DWORD HSE_REQ_SET_FLUSH_FLAG = 1043;

}  // namespace qoro
