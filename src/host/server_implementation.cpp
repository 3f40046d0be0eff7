/*
 * Answers HTTP requests through an ISAPI extension control block, and holds the status-line and
 * body-text defaults that bindings share. The ISAPI binding reads method, path, query and body
 * from the block and sends headers and data back through the block's callbacks; a missing callback
 * turns the call into a quiet no-op, a false or an empty string. The catalog's PlexaType decides
 * how the URL is put together and how headers leave. Two pieces of state last between calls: the
 * body text once it has been read, and the native result of a plug-in, which NativeRequestResult
 * later hands back to the host.
 */
#include "host/server_implementation.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "host/catalog.h"
#include "runtime/strings.h"

namespace qoro {
namespace {

struct TStatusText {
  std::int32_t Code;
  const char* Text;
};

// Each text starts with a space, so GetStatusString can append it straight to the number: 404
// gives "404 Not Found".
constexpr TStatusText cStatusTexts[] = {
    {100, " Continue"},
    {101, " Switching Protocols"},
    {200, " OK"},
    {201, " Created"},
    {202, " Accepted"},
    {203, " Non-Authoritative Information"},
    {204, " No Content"},
    {205, " Reset Content"},
    {206, " Partial Content"},
    {300, " Multiple Choices"},
    {301, " Moved Permanently"},
    {302, " Moved Temporarily"},
    {303, " See Other"},
    {304, " Not Modified"},
    {305, " Use Proxy"},
    {400, " Bad Remote Call"},
    {401, " Unauthorized"},
    {402, " Payment Required"},
    {403, " Forbidden"},
    {404, " Not Found"},
    {405, " Method Not Allowed"},
    {406, " None Acceptable"},
    {407, " Proxy Authentication Required"},
    {408, " Remote Call Timeout"},
    {409, " Conflict"},
    {410, " Gone"},
    {411, " Length Required"},
    {412, " Unless True"},
    {500, " Internal Server Error"},
    {501, " Not Implemented"},
    {502, " Bad Gateway"},
    {503, " Service Unavailable"},
    {504, " Gateway Timeout"},
};

constexpr DWORD cServerVariableBufferSize = 8192;
// A server variable is read whole up to this size (the hosts bound the
// header block well below it).
constexpr DWORD cServerVariableMaxSize = 1 << 20;

// CR LF goes between lines only. The last line gets none, so a caller that needs it terminated
// adds it, as SendHeaders does for its raw block.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0)
      text += "\r\n";
    text += lines[i];
  }
  return text;
}

// Building a std::string from a null pointer is undefined, so null block fields become empty text
// here.
std::string TextOrEmpty(const char* text) {
  return text ? std::string(text) : std::string();
}

}  // namespace

// The text keeps its leading space; an empty result means the code is not in the table.
std::string StatusReasonText(std::int32_t code) {
  for (const auto& entry : cStatusTexts) {
    if (entry.Code == code)
      return entry.Text;
  }
  return "";
}

// A code missing from the table is reported as "200 OK", number included: 299 gives "200 OK", not
// "299". A non-empty extension follows after one space.
std::string THttpServerImplementation::GetStatusString(const std::string& extension) const {
  const std::int32_t code = GetProperty_StatusCode();
  const std::string reason = StatusReasonText(code);
  std::string result = reason.empty() ? std::string("200 OK") : IntToStr(code) + reason;
  if (!extension.empty())
    result += " " + extension;
  return result;
}

// Uses just the bytes already in the buffer and stops at the first zero byte, or at the buffer
// size when there is none. The ISAPI binding overrides this to fetch the rest of the body too.
std::string THttpServerImplementation::GetAsText() {
  const unsigned char* buffer = GetProperty_Buffer();
  const std::int32_t size = GetProperty_BufferSize();
  if (!buffer || size <= 0)
    return "";
  const auto* bytes = reinterpret_cast<const char*>(buffer);
  const void* zero = std::memchr(bytes, 0, static_cast<std::size_t>(size));
  const std::size_t length =
      zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - bytes) : size;
  return std::string(bytes, length);
}

// --- TISAPIServerImplementation ----------------------------------------------------

TISAPIServerImplementation::TISAPIServerImplementation(EXTENSION_CONTROL_BLOCK* ecb) : FECB(ecb) {}

// The cast is unchecked: context must point to an EXTENSION_CONTROL_BLOCK. The binding keeps the
// pointer, so the block must outlive it.
std::unique_ptr<THttpServerImplementation> TISAPIServerImplementation::Create(void* context) {
  return std::make_unique<TISAPIServerImplementation>(
      static_cast<EXTENSION_CONTROL_BLOCK*>(context));
}

std::int32_t TISAPIServerImplementation::GetProperty_StatusCode() const {
  return static_cast<std::int32_t>(FECB->dwHttpStatusCode);
}

void TISAPIServerImplementation::SetProperty_StatusCode(std::int32_t code) {
  FECB->dwHttpStatusCode = static_cast<DWORD>(code);
}

char* TISAPIServerImplementation::GetProperty_LogData() {
  return FECB->lpszLogData;
}

// Cuts the text to HSE_LOG_BUFFER_LEN - 1 bytes, leaving room for the closing zero. Null clears
// the log text.
void TISAPIServerImplementation::SetProperty_LogData(const char* text) {
  const std::size_t length = text ? std::strlen(text) : 0;
  const std::size_t copied = std::min<std::size_t>(length, HSE_LOG_BUFFER_LEN - 1);
  if (copied > 0)
    std::memcpy(FECB->lpszLogData, text, copied);
  FECB->lpszLogData[copied] = '\0';
}

std::string TISAPIServerImplementation::GetProperty_RequestMethod() const {
  return TextOrEmpty(FECB->lpszMethod);
}

std::string TISAPIServerImplementation::GetProperty_PathInfo() const {
  return TextOrEmpty(FECB->lpszPathInfo);
}

std::string TISAPIServerImplementation::GetProperty_QueryString() const {
  return TextOrEmpty(FECB->lpszQueryString);
}

const unsigned char* TISAPIServerImplementation::GetProperty_Buffer() {
  return FECB->lpbData;
}

// Capped before the cast, since a larger unsigned count would turn negative.
std::int32_t TISAPIServerImplementation::GetProperty_BufferSize() {
  return static_cast<std::int32_t>(std::min<DWORD>(FECB->cbAvailable, INT32_MAX));
}

std::string TISAPIServerImplementation::GetProperty_URL() {
  std::string url = GetFieldByName("URL");
  TCatalog& catalog = Catalog();
  if (catalog.PlexaType != xtIISPlugin || catalog.IsSystemApp())
    return url;
  const std::string path_info = GetProperty_PathInfo();
  if (path_info.empty())
    return url;
  // Joining the two here would repeat their common start, so the path info stands alone. Otherwise
  // it is appended: "/app/q.dll" and "/orders" give "/app/q.dll/orders".
  if (StartsText(url, path_info))
    return path_info;
  return url + path_info;
}

bool TISAPIServerImplementation::SendData(const void* data, std::int32_t length) {
  // A negative length would become a huge unsigned count in the cast below.
  if (length < 0 || !FECB->WriteClient)
    return false;
  DWORD bytes = static_cast<DWORD>(length);
  return FECB->WriteClient(FECB->ConnID, const_cast<void*>(data), &bytes, 0) != 0;
}

std::string TISAPIServerImplementation::GetFieldByName(const std::string& name) {
  if (!FECB->GetServerVariable)
    return "";
  std::string buffer(cServerVariableBufferSize, '\0');
  DWORD size = cServerVariableBufferSize;
  // For a 10000-byte value this call fails and sets size to 10000; that exceeds 8192, so a second
  // call gets a buffer of 10000. A failure with size still at or below 8192 has another cause and
  // gives "".
  if (!FECB->GetServerVariable(FECB->ConnID, const_cast<char*>(name.c_str()), buffer.data(),
                               &size)) {
    // A value longer than the buffer fails with the size it needs; it is
    // asked for once more with a buffer of that size.
    if (size <= buffer.size() || size > cServerVariableMaxSize)
      return "";
    buffer.assign(size, '\0');
    if (!FECB->GetServerVariable(FECB->ConnID, const_cast<char*>(name.c_str()), buffer.data(),
                                 &size)) {
      return "";
    }
  }
  // The returned size may count the terminating zero; the text ends there.
  const std::size_t limit = std::min<std::size_t>(size, buffer.size());
  // Without a zero, find returns npos, the largest size, so the minimum below picks limit.
  const std::size_t zero = buffer.find('\0');
  buffer.resize(std::min(limit, zero));
  return buffer;
}

// The plug-in works on the same control block, so it answers the client itself. True means only
// that it was called; result tells how it went.
bool TISAPIServerImplementation::HandlePlugin(TPlugInEntryProc entry_proc, TRequestResult& result) {
  if (!entry_proc)
    return false;
  const DWORD native = entry_proc(FECB);
  NativeResult = static_cast<std::int32_t>(native);
  if (native == HSE_STATUS_SUCCESS) {
    result = rrOK;
  } else if (native == HSE_STATUS_ERROR) {
    result = rrError;
  } else {
    // Other codes, such as HSE_STATUS_PENDING, have no counterpart in TRequestResult. rrUnknown
    // makes NativeRequestResult return the stored code unchanged.
    result = rrUnknown;
  }
  return true;
}

std::int32_t TISAPIServerImplementation::NativeRequestResult(TRequestResult result) {
  switch (result) {
    case rrUnknown:
      return NativeResult;
    case rrError:
      return HSE_STATUS_ERROR;
    case rrOK:
    case rrDone:
      return HSE_STATUS_SUCCESS;
  }
  return HSE_STATUS_SUCCESS;
}

void TISAPIServerImplementation::SendHeaders(const std::vector<std::string>& lines) {
  const std::string header_text = JoinLines(lines);
  // Both strings are named locals because the host receives raw pointers into them, which must
  // stay valid during the call.
  const std::string status = GetStatusString();
  if (Catalog().PlexaType != xtIISPlugin) {
    if (!FECB->ServerSupportFunction)
      return;
    // As ISAPI defines it: the status as buffer, no size, and the header
    // text passed in the data-type argument.
    FECB->ServerSupportFunction(FECB->ConnID, HSE_REQ_SEND_RESPONSE_HEADER,
                                const_cast<char*>(status.c_str()), nullptr,
                                reinterpret_cast<DWORD*>(const_cast<char*>(header_text.c_str())));
    return;
  }
  // Under xtIISPlugin the status line and headers are written as plain response bytes instead of
  // going through the host's header function.
  SetProperty_LogData("");
  const std::string block =
      "HTTP/1.0 " + status + "\r\n" + header_text + "\r\n" + "Content:" + "\r\n" + "\r\n";
  SendData(block.data(), static_cast<std::int32_t>(block.size()));
}

bool TISAPIServerImplementation::WantRedirects() {
  const TPlexaType type = Catalog().PlexaType;
  return type == xtTarnelPlugin || type == xtIISPlugin;
}

void TISAPIServerImplementation::DisableBuffering() {
  if (!FECB->ServerSupportFunction)
    return;
  // The flag travels in the buffer argument itself.
  FECB->ServerSupportFunction(FECB->ConnID, HSE_REQ_SET_FLUSH_FLAG,
                              reinterpret_cast<void*>(static_cast<std::uintptr_t>(1)), nullptr,
                              nullptr);
}

// The host delivers body bytes once, so the finished text is kept and later calls return the copy.
std::string TISAPIServerImplementation::GetAsText() {
  if (FBufRead)
    return FBuf;
  if (!FECB->lpbData || FECB->cbTotalBytes == 0)
    return "";
  const std::size_t total = FECB->cbTotalBytes;
  FBuf.assign(total, '\0');
  std::size_t obtained = std::min<std::size_t>(FECB->cbAvailable, total);
  std::memcpy(FBuf.data(), FECB->lpbData, obtained);
  // ReadClient may deliver less than asked, hence the loop. With 100000 bytes in total and 49152
  // available, the first call asks for 50848. A failure or a zero-byte read ends it early, and the
  // text is cut to what arrived.
  while (obtained < total && FECB->ReadClient) {
    DWORD size = static_cast<DWORD>(total - obtained);
    if (!FECB->ReadClient(FECB->ConnID, FBuf.data() + obtained, &size) || size == 0)
      break;
    obtained += std::min<std::size_t>(size, total - obtained);
  }
  // Drops a single closing zero; zeros inside the body stay, unlike in the base method.
  if (obtained > 0 && FBuf[obtained - 1] == '\0')
    --obtained;
  FBuf.resize(obtained);
  FBufRead = true;
  return FBuf;
}

}  // namespace qoro
