/*
 * Runs one outbound SOAP call at a time. BeginInvoke builds a method object with two fresh
 * documents and lends them to the base class as Request and Reply; the caller fills the request,
 * Invoke posts it through Execute and copies any fault into plain string fields, and EndInvoke
 * frees the documents. Execute works only through the two lent pointers, so they must be set
 * before it runs. Registered records live in a separate list that EndInvoke leaves alone.
 */
#include "rpc/soap_client.h"

#include <algorithm>
#include <chrono>

#include "host/plexa.h"
#include "runtime/debug_out.h"
#include "runtime/exceptions.h"
#include "runtime/logger.h"
#include "runtime/strings.h"

namespace qoro {

TClientWebMethod::TClientWebMethod(std::string service_url, const std::string& reply_name,
                                   const std::string& request_name, std::string soap_action,
                                   TSoapSSLVersion ssl_version)
    : ServiceURL(std::move(service_url)),
      SoapAction(std::move(soap_action)),
      Request(New<TSoapDocument>(request_name)),
      Reply(New<TSoapDocument>(reply_name)),
      SSLVersion(ssl_version) {
  Request->SoapBodyName = request_name;
  Reply->SoapBodyName = reply_name;
  SetSOAPStyle(ssRPC);
}

// The style is copied into both documents because SoapMessage looks at the document's own
// SoapStyle: with ssDocument parameters go straight into the body, otherwise into an element named
// by SoapBodyName.
void TClientWebMethod::SetSOAPStyle(TSOAPStyle style) {
  fSOAPStyle = style;
  Request->SoapStyle = style;
  Reply->SoapStyle = style;
}

namespace {

void Progress(const std::string& text) {
  if (cSoapClientProgressMessages)
    DebugOut(text);
}

// The data of a fault part of a reply ("FaultString" or its lower-case
// form), found without adding any element to the reply.
std::string FaultPartData(TSoapDocument& reply, const std::string& name) {
  const TXMLElement* body = reply.Children("Body");
  if (body == nullptr)
    return std::string();
  const TXMLElement* fault = body->Children("Fault");
  if (fault == nullptr)
    fault = body->Children("fault");
  if (fault == nullptr)
    return std::string();
  const TXMLElement* part = fault->Children(name);
  if (part == nullptr)
    part = fault->Children(LowerCase(name));
  // A missing part and an empty part both give an empty string, so callers treat an empty
  // FaultString as "no fault".
  return part == nullptr ? std::string() : part->ElementData();
}

// Returns the element, not its text, because Invoke reads the ErrorCode and ErrorMessage children
// beneath it.
const TXMLElement* FaultDetailElement(TSoapDocument& reply) {
  const TXMLElement* body = reply.Children("Body");
  const TXMLElement* fault = body == nullptr ? nullptr : body->Children("Fault");
  if (fault == nullptr && body != nullptr)
    fault = body->Children("fault");
  if (fault == nullptr)
    return nullptr;
  const TXMLElement* detail = fault->Children("FaultDetail");
  return detail != nullptr ? detail : fault->Children("faultdetail");
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  // A text shorter than the prefix compares as unequal, and an empty text is valid here. The match
  // is case-sensitive.
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Sends a text to the debug monitor one line at a time.
void DebugOutLines(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    DebugOut(line);
    // When the last line has no newline, this steps one past the size and ends the loop: for
    // "a\nb", start goes 0, 2, 4. A trailing newline therefore sends no extra empty line.
    start = end + 1;
  }
}

}  // namespace

bool TSoapClient::Execute(const std::string& service_url, const std::string& soap_action,
                          std::int32_t& reply_code) {
  // Must run before the text is taken: a call without parameters has not created its operation
  // element yet, and the receiver finds the operation by that element.
  Request->ValidateSoapMessage();
  const std::string request_text = Request->Value();
  if (cSoapClientDumpRequests)
    DebugOutLines(request_text);
  Progress("SOAP: Send request (" + IntToStr(static_cast<std::int64_t>(request_text.size())) +
           " bytes).");

  std::string reply_text;
  bool ok = false;
  // Cleared before sending, so a call that throws reports code 0 and its own text instead of
  // leftovers from the previous call.
  reply_code = 0;
  StatusText.clear();
  try {
    reply_code = SendSoapHTTPRequest(service_url, soap_action, SSLVersion, StatusText, reply_text,
                                     request_text, CallOptions);
    // Integer division keeps just the hundreds: 204 gives 2 and succeeds, 302 gives 3 and fails.
    ok = reply_code / 100 == 2;
  } catch (const std::exception& e) {
    Logger().Error(e.what(), "TSoapClient.Execute");
    // A status text already filled in before the exception is kept; the exception's message is the
    // fallback.
    if (StatusText.empty())
      StatusText = e.what();
    ok = false;
  }
  Progress("SOAP: Got reply (" + IntToStr(static_cast<std::int64_t>(reply_text.size())) +
           " bytes).");

  const bool parsed = StartsWith(reply_text, "<?xml") || StartsWith(reply_text, "<soap");
  if (parsed) {
    const auto started = std::chrono::steady_clock::now();
    // Stands outside the try block on purpose of control flow: a parse error reaches the caller as
    // an exception and is not turned into a failed send.
    Reply->SetValue(reply_text);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    Progress("SOAP: XML processed . (" + IntToStr(elapsed.count()) + " msecs).");
    // A 500 that carries a fault string is an answer, not a broken connection. Returning true lets
    // Invoke copy the fault into its fields; a 500 without one stays false and makes Invoke raise.
    if (reply_code == 500 && !FaultPartData(*Reply, "FaultString").empty())
      ok = true;
  }
  if (!ok)
    Progress("SOAP: Error (" + IntToStr(reply_code) + " " + StatusText + ").");
  if (parsed) {
    if (!ok)
      DebugOutLines(Reply->Value());
    TPlexa& plexa = Plexa();
    if (plexa.ServerMode() == rmDebug && plexa.SOAPMonitorEnabled) {
      // TAbstractSoapServer::AddtoDebug builds the same record layout, prefix, request, "@@@@",
      // reply; change both together.
      DebugOut(LimitDebugRecord("XML~$!@$^" + request_text + "@@@@" + reply_text));
    }
  }
  return ok;
}

TSoapHttpClient::~TSoapHttpClient() {
  EndInvoke();
  // Free the registered records without letting them unregister themselves
  // from the list being emptied.
  std::vector<TSerializable*> records;
  records.swap(GarbageCollector);
  for (TSerializable* record : records) {
    record->SetOnDestroy(nullptr);
    TSerializableDeleter()(record);
  }
}

std::string ApplySSLMode(const std::string& url, TSoapClientSSLMode mode) {
  if (mode == smSSLRequired && StartsText("http:", url))
    return "https:" + url.substr(5);
  if (mode == smSSLDisabled && StartsText("https:", url))
    return "http:" + url.substr(6);
  return url;
}

void TSoapHttpClient::BeginInvoke(const std::string& service_url, const std::string& request_name,
                                  TSOAPStyle style, const std::string& soap_action,
                                  const std::string& reply_name) {
  EndInvoke();
  // The client's own URL wins over the argument, and the SSL mode is then applied to whichever was
  // chosen.
  const std::string url = ApplySSLMode(URL.empty() ? service_url : URL, SSLMode);
  // The constructor takes the reply name before the request name, the reverse of this method's
  // order. Both are strings, so a swap would compile unnoticed.
  Method = New<TClientWebMethod>(url, reply_name, request_name, soap_action, SSLVersion);
  Method->SetSOAPStyle(style);
  Request = Method->Request.get();
  Reply = Method->Reply.get();
}

void TSoapHttpClient::Invoke() {
  // Without a method Request is null, and Execute would dereference it.
  if (!Method)
    RaiseError("SOAP error: Invoke without BeginInvoke", 0, llError);
  std::int32_t reply_code = 0;
  if (!Execute(Method->ServiceURL, Method->SoapAction, reply_code)) {
    // Runs before the raise, while Method is still set, so an override can look at the failed
    // call.
    ReportSoapError(reply_code);
    Progress("SOAP error : unable to connect to server.");
    RaiseError("SOAP error in %s : unable to connect to server %s with code %d",
               {Method->SoapAction, Method->ServiceURL, static_cast<std::int64_t>(reply_code)}, 0,
               llError);
  }
  // Each field is assigned on every successful call, so a reply without a fault wipes the values
  // of an earlier one.
  FaultCode = FaultPartData(*Reply, "FaultCode");
  FaultActor = FaultPartData(*Reply, "FaultActor");
  FaultString = FaultPartData(*Reply, "FaultString");
  FaultDetail = FaultPartData(*Reply, "FaultDetail");
  const TXMLElement* detail = FaultDetailElement(*Reply);
  ErrorCode = detail == nullptr ? std::string() : detail->ChildData("ErrorCode");
  ErrorMessage = detail == nullptr ? std::string() : detail->ChildData("ErrorMessage");
}

void TSoapHttpClient::EndInvoke() {
  // The borrowed pointers are cleared before their owner is freed, so they never point at deleted
  // documents.
  Request = nullptr;
  Reply = nullptr;
  Method.reset();
}

TXMLElement* TSoapHttpClient::RequestBody() const {
  return Method ? Method->Request->SoapMessage() : nullptr;
}

TXMLElement* TSoapHttpClient::RequestHeader() const {
  // The header is appended on first use. Ask for it before RequestBody, because SOAP 1.1 expects
  // Header ahead of Body.
  return Method ? Method->Request->SoapHeader() : nullptr;
}

TXMLElement* TSoapHttpClient::ReplyBody() const {
  return Method ? Method->Reply->SoapMessage() : nullptr;
}

TSerializable* TSoapHttpClient::RegisterObject(TOwned<TSerializable> record) {
  if (!record)
    return nullptr;
  TSerializable* raw = record.release();
  // The callback holds a pointer to this client, so it must be cleared before the client goes
  // away; the destructor and UnRegisterObject both do that.
  raw->SetOnDestroy([this](TSerializable& destroyed) {
    // Freed elsewhere: forget it without freeing it again.
    GarbageCollector.erase(
        std::remove(GarbageCollector.begin(), GarbageCollector.end(), &destroyed),
        GarbageCollector.end());
  });
  GarbageCollector.push_back(raw);
  return raw;
}

TOwned<TSerializable> TSoapHttpClient::UnRegisterObject(TSerializable* record) {
  // The search compares addresses only, so a pointer that is not in the list is never
  // dereferenced.
  const auto found = std::find(GarbageCollector.begin(), GarbageCollector.end(), record);
  if (found == GarbageCollector.end())
    return nullptr;
  GarbageCollector.erase(found);
  record->SetOnDestroy(nullptr);
  return TOwned<TSerializable>(record);
}

}  // namespace qoro
