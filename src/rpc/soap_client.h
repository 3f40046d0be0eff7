// The outbound SOAP client: builds a request envelope, posts it with
// SendSoapHTTPRequest (http_client.h) and reads the reply envelope.
//
// A call through TSoapHttpClient (the base of the identity service's
// interface) always has this shape:
//
//   TSoapHttpClient client;
//   client.BeginInvoke(url, "GetSessionInfo", ssRPC, "urn:GetSessionInfo",
//                      "GetSessionInfoResponse");
//   try {
//     client.RequestHeader()->WriteString("SessionID", session_id);
//     client.RequestBody()->WriteString("SessionID", session_id);
//     client.Invoke();                 // raises when the call failed
//     if (!client.FaultString.empty()) ...   // a SOAP fault came back
//     client.ReplyBody()->ReadString("UserName", user_name);
//   } catch (...) {
//     client.EndInvoke();
//     throw;
//   }
//   client.EndInvoke();
//
// Thread safety: a client serves one call at a time (BeginInvoke to
// EndInvoke); use one client per thread or per owning object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rpc/http_client.h"
#include "rpc/serializable.h"
#include "rpc/soap_document.h"

namespace qoro {

// Progress messages of the SOAP client go to the debug monitor.
inline constexpr bool cSoapClientProgressMessages = true;
// XML dumps of every request to the debug monitor (off).
inline constexpr bool cSoapClientDumpRequests = false;

// One outbound SOAP call: where it goes and its two documents.
class TClientWebMethod : public TSerializable {
  QORO_SERIALIZABLE(TClientWebMethod, TSerializable)

  TClientWebMethod() : TClientWebMethod("", "", "", "", lvSSLv3) {}
  // The request document is created with the request message name, the
  // reply document with the reply message name; style ssRPC.
  TClientWebMethod(std::string service_url, const std::string& reply_name,
                   const std::string& request_name, std::string soap_action,
                   TSoapSSLVersion ssl_version);

  // Property SOAPStyle: setting it sets the style of both documents.
  TSOAPStyle SOAPStyle() const { return fSOAPStyle; }
  void SetSOAPStyle(TSOAPStyle style);

  std::string ServiceURL;
  std::string SoapAction;
  TOwned<TSoapDocument> Request;
  TOwned<TSoapDocument> Reply;
  TSoapSSLVersion SSLVersion = lvSSLv3;

 private:
  TSOAPStyle fSOAPStyle = ssRPC;
};

class TSoapClient {
 public:
  TSoapClient() = default;
  virtual ~TSoapClient() = default;
  TSoapClient(const TSoapClient&) = delete;
  TSoapClient& operator=(const TSoapClient&) = delete;

  // Posts Request to `service_url` and reads the answer into Reply (both
  // must be set). Returns true when the status was 2xx, or 500 with a
  // fault string in the reply (the caller reads the fault). A transport
  // failure is logged (event class "TSoapClient.Execute") and returns
  // false with `reply_code` 0. A reply starting with "<?xml" or "<soap"
  // that is not well-formed raises the XML parse error; any other reply
  // leaves Reply empty. Progress goes to the debug monitor.
  bool Execute(const std::string& service_url, const std::string& soap_action,
               std::int32_t& reply_code);

  // The documents of the current call; not owned.
  TSoapDocument* Request = nullptr;
  TSoapDocument* Reply = nullptr;
  TSoapSSLVersion SSLVersion = lvSSLv3;
  // The bounds of every call: time-outs, reply sizes; redirects only to the
  // same scheme, host and port (the request may carry session ids and
  // digests that must not travel elsewhere).
  THttpCallOptions CallOptions;
  // The status text of the last Execute.
  std::string StatusText;
};

enum TSoapClientSSLMode : std::uint8_t {
  smSSLRequired = 0,  // "http:" URLs are called as "https:"
  smSSLDefault = 1,   // URLs are called as given
  smSSLDisabled = 2,  // "https:" URLs are called as "http:"
};

class TSoapHttpClient : public TSoapClient {
 public:
  TSoapHttpClient() = default;
  ~TSoapHttpClient() override;

  // Starts a call: URL (when set) replaces `service_url`, the SSL mode
  // rewrites its scheme, and a new TClientWebMethod with the two message
  // names becomes Method; Request and Reply become its documents. A call
  // still in progress is ended first.
  void BeginInvoke(const std::string& service_url, const std::string& request_name,
                   TSOAPStyle style, const std::string& soap_action, const std::string& reply_name);
  // Sends the request. On failure calls ReportSoapError and raises
  // ETNLException "SOAP error in <action> : unable to connect to server
  // <url> with code <code>" (error code 0, llError). On success copies the
  // reply's fault parts into the fault fields (all empty without a fault).
  void Invoke();
  // Ends the call: frees Method; Request and Reply become null. Always call
  // it, also when Invoke raised.
  void EndInvoke();

  // The request's message element, its header, and the reply's message
  // element. Only between BeginInvoke and EndInvoke.
  TXMLElement* RequestBody() const;
  TXMLElement* RequestHeader() const;
  TXMLElement* ReplyBody() const;

  // Takes ownership of `record` until the client is freed. When the record
  // is freed elsewhere (through TOwned), it removes itself first.
  TSerializable* RegisterObject(TOwned<TSerializable> record);
  // Gives a registered record back to the caller (nullptr when it is not
  // registered) and clears its destroy notification.
  TOwned<TSerializable> UnRegisterObject(TSerializable* record);
  int RegisteredObjectCount() const { return static_cast<int>(GarbageCollector.size()); }

  // Called with the status code when a call fails. Does nothing here.
  virtual void ReportSoapError(std::int32_t reply_code) { (void)reply_code; }

  // Property URL: when not empty, replaces the service URL of every call.
  std::string URL;
  TSoapClientSSLMode SSLMode = smSSLDefault;
  // The call in progress, or null.
  TOwned<TClientWebMethod> Method;

  // The fault of the last reply; empty when it had none.
  std::string FaultCode;
  std::string FaultActor;
  std::string FaultString;
  std::string FaultDetail;
  std::string ErrorCode;
  std::string ErrorMessage;

 private:
  // Records registered with the client, owned by it.
  std::vector<TSerializable*> GarbageCollector;
};

// `url` with its scheme rewritten for `mode`: smSSLRequired turns a leading
// "http:" (any case) into "https:", smSSLDisabled "https:" into "http:".
std::string ApplySSLMode(const std::string& url, TSoapClientSSLMode mode);

}  // namespace qoro
