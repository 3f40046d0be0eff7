/*
 * Turns one server request into an extension control block, calls the extension procedure on the
 * same thread, and builds the response from what it sent. RunExtensionRequest keeps the exchange
 * in a local object whose address is the connection handle, so the callbacks find their request
 * without global state. The callbacks write nothing to the client: they record status, headers,
 * body bytes and keep-alive in that object. When the procedure returns, recorded headers win, then
 * a raw header block found in the output, then the status code left in the control block.
 */
#include "isapi_bridge.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace qoro {
namespace {

// The sizes are compared first because std::equal reads b without knowing its end. The casts keep
// bytes above 127 from reaching tolower as negative values, which is undefined.
bool SameTextAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// "Content-Type" -> "HTTP_CONTENT_TYPE".
std::string CgiHeaderName(std::string_view header) {
  std::string name = "HTTP_" + UpperAscii(header);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// Trailing blanks stay; text made only of blanks and tabs gives an empty string.
std::string TrimLeft(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t");
  return start == std::string_view::npos ? std::string() : std::string(text.substr(start));
}

// One request as the extension sees it. The control block comes first so
// that the connection handle (a pointer to this object) and the block agree.
struct TIsapiExchange {
  EXTENSION_CONTROL_BLOCK Ecb{};
  const TBeastRequest* Request = nullptr;
  const TIsapiHostInfo* Host = nullptr;

  // Strings the control block points into.
  std::string Method, Query, Path, PathTranslated, ContentType;
  std::size_t ReadOffset = 0;  // next body byte for ReadClient

  // Once this is set, RunExtensionRequest neither looks for a raw header block nor uses
  // dwHttpStatusCode.
  bool HeadersSent = false;
  int Status = 200;
  std::string Reason;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Output;
  bool KeepAlive = true;
  bool CloseRequested = false;

  // `known` separates a name that is not supported from one whose value is empty:
  // GetServerVariableCallback fails the call for the former and hands over an empty string for the
  // latter.
  std::string ServerVariable(std::string_view name, bool& known) const;
};

// The handle must be the pointer RunExtensionRequest stored in ConnID; the cast from an untyped
// pointer checks nothing.
TIsapiExchange& ExchangeOf(HCONN connection) {
  return *static_cast<TIsapiExchange*>(connection);
}

std::string TIsapiExchange::ServerVariable(std::string_view name, bool& known) const {
  known = true;
  const TBeastRequest& r = *Request;
  std::string upper = UpperAscii(name);
  if (upper == "ALL_HTTP") {
    std::string all;
    for (const auto& [field, value] : r.Headers) {
      all += CgiHeaderName(field) + ":" + value + "\n";
    }
    return all;
  }
  if (upper == "ALL_RAW") {
    std::string all;
    for (const auto& [field, value] : r.Headers) {
      all += field + ": " + value + "\r\n";
    }
    return all;
  }
  if (upper == "REQUEST_METHOD")
    return Method;
  if (upper == "QUERY_STRING")
    return Query;
  if (upper == "URL" || upper == "PATH_INFO")
    return Path;
  if (upper == "PATH_TRANSLATED")
    return PathTranslated;
  if (upper == "SCRIPT_NAME")
    return "";
  if (upper == "SERVER_PROTOCOL")
    return r.Version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  if (upper == "SERVER_PORT")
    return std::to_string(r.LocalPort);
  if (upper == "SERVER_PORT_SECURE")
    return "0";
  if (upper == "HTTPS")
    return "off";
  if (upper == "SERVER_NAME") {
    // The port is cut off: "example.org:8080" gives "example.org" and "[::1]:8080" gives "[::1]".
    // The bracket test has to come first, since an IPv6 literal holds colons of its own.
    std::string host = r.Header("Host");
    if (host.empty()) {
      return r.LocalAddress;
    }
    if (host.front() == '[') {  // an IPv6 literal
      return host.substr(0, host.find(']') + 1);
    }
    return host.substr(0, host.find(':'));
  }
  if (upper == "SERVER_SOFTWARE")
    return Host->ServerSoftware;
  if (upper == "GATEWAY_INTERFACE")
    return "CGI/1.1";
  if (upper == "REMOTE_ADDR" || upper == "REMOTE_HOST")
    return r.RemoteAddress;
  if (upper == "REMOTE_PORT")
    return std::to_string(r.RemotePort);
  if (upper == "LOCAL_ADDR")
    return r.LocalAddress;
  // The body is complete before the extension runs, so its real size is
  // known even for a chunked upload.
  if (upper == "CONTENT_LENGTH")
    return std::to_string(r.Body.size());
  if (upper == "CONTENT_TYPE")
    return ContentType;
  if (upper == "AUTH_TYPE" || upper == "REMOTE_USER" || upper == "LOGON_USER" ||
      upper == "UNMAPPED_REMOTE_USER" || upper == "AUTH_USER") {
    return "";
  }
  if (upper.rfind("HTTP_", 0) == 0) {
    // Repeated fields are joined as HTTP joins them, except cookies: their
    // list separator is "; ", and ", " would glue two cookies into one.
    const std::string separator = upper == "HTTP_COOKIE" ? "; " : ", ";
    std::string joined;
    bool found = false;
    for (const auto& [field, value] : r.Headers) {
      // Both sides are in CGI form, so HTTP_ACCEPT_LANGUAGE matches Accept-Language. Two Accept
      // fields with values a and b give "a, b".
      if (CgiHeaderName(field) == upper) {
        joined += found ? separator + value : value;
        found = true;
      }
    }
    known = found;
    return joined;
  }
  // Here the field is named with its own dashes: HEADER_Content-Type loses its 7-character prefix
  // and is compared with Content-Type. Unlike the HTTP_ form, the first match is returned alone
  // and repeats are not joined.
  if (upper.rfind("HEADER_", 0) == 0) {
    std::string header = std::string(name.substr(7));
    for (const auto& [field, value] : r.Headers) {
      if (SameTextAscii(field, header)) {
        return value;
      }
    }
  }
  known = false;
  return "";
}

// `size` is the buffer's capacity on entry and the value's length with its terminating NUL on
// return. For "GET" a capacity of 3 fails and sets `size` to 4, so the caller can retry with
// enough room; a null buffer asks for the size in the same way.
BOOL GetServerVariableCallback(HCONN connection, char* name, void* buffer, DWORD* size) {
  if (connection == nullptr || name == nullptr || size == nullptr) {
    return 0;
  }
  bool known = false;
  std::string value = ExchangeOf(connection).ServerVariable(name, known);
  if (!known) {
    return 0;
  }
  if (buffer == nullptr || *size < value.size() + 1) {
    *size = static_cast<DWORD>(value.size() + 1);
    return 0;
  }
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  *size = static_cast<DWORD>(value.size() + 1);
  return 1;
}

// Continues after the bytes already handed over in lpbData. With a body of 100000 bytes, 49152 are
// there from the start; a first read of 65536 then gets the remaining 50848, and the next one
// succeeds with `size` 0, which marks the end.
BOOL ReadClientCallback(HCONN connection, void* buffer, DWORD* size) {
  if (connection == nullptr || size == nullptr || (buffer == nullptr && *size > 0)) {
    return 0;
  }
  TIsapiExchange& x = ExchangeOf(connection);
  const std::string& body = x.Request->Body;
  // The min keeps this unsigned subtraction from wrapping should the offset ever exceed the body
  // size.
  std::size_t left = body.size() - std::min(x.ReadOffset, body.size());
  std::size_t count = std::min<std::size_t>(left, *size);
  if (count > 0) {
    std::memcpy(buffer, body.data() + x.ReadOffset, count);
  }
  x.ReadOffset += count;
  *size = static_cast<DWORD>(count);
  return 1;
}

// Bytes are only appended to Output, so headers may still be set after the first write.
BOOL WriteClientCallback(HCONN connection, void* buffer, DWORD* bytes, DWORD) {
  if (connection == nullptr || bytes == nullptr || (buffer == nullptr && *bytes > 0)) {
    return 0;
  }
  if (*bytes > 0) {
    ExchangeOf(connection).Output.append(static_cast<const char*>(buffer), *bytes);
  }
  return 1;
}

// "404 Not Found" -> 404 and "Not Found"; anything unreadable is 200.
void ParseStatus(std::string_view status, int& code, std::string& reason) {
  // 200 is set up front so that each unreadable form falls back to it: "" and "20" lack three
  // digits, and "099" is below 100 and also loses its reason. Reading at most three digits keeps
  // stoi within range.
  code = 200;
  reason.clear();
  std::size_t digits = 0;
  while (digits < status.size() && digits < 3 &&
         std::isdigit(static_cast<unsigned char>(status[digits]))) {
    ++digits;
  }
  if (digits == 3) {
    code = std::stoi(std::string(status.substr(0, 3)));
    reason = TrimLeft(status.substr(3));
  }
  if (code < 100) {
    code = 200;
    reason.clear();
  }
}

// "Name: value" lines separated by CR LF (or LF); lines without a colon
// and the empty line that ends a block are skipped.
void ParseHeaderBlock(std::string_view block,
                      std::vector<std::pair<std::string, std::string>>& headers) {
  while (!block.empty()) {
    std::size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    // The rest is cut off before the line is examined, so the `continue` below still moves on. A
    // last line without a line feed leaves an empty rest and ends the loop.
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      continue;
    }
    headers.emplace_back(std::string(line.substr(0, colon)), TrimLeft(line.substr(colon + 1)));
  }
}

// A later call replaces the status and headers of an earlier one. KeepAlive can only be turned off
// here, so a request to close is never undone.
void SendHeaders(TIsapiExchange& x, const char* status, const char* header_text, BOOL keep_conn,
                 bool has_keep_conn) {
  ParseStatus(status ? status : "", x.Status, x.Reason);
  x.Headers.clear();
  if (header_text != nullptr) {
    ParseHeaderBlock(header_text, x.Headers);
  }
  if (has_keep_conn && !keep_conn) {
    x.KeepAlive = false;
  }
  x.HeadersSent = true;
}

// Appends head, file range and tail to Output in that order, which is the order the client gets
// them in. A negative hFile skips the file part, so head and tail can be sent alone.
BOOL TransmitFile(TIsapiExchange& x, EXTENSION_CONTROL_BLOCK* ecb, HSE_TF_INFO* info) {
  if (info == nullptr) {
    return 0;
  }
  // With this flag pHead is NUL-terminated header text; without it, pHead is HeadLength raw bytes
  // that belong to the body.
  if (info->dwFlags & HSE_IO_SEND_HEADERS) {
    SendHeaders(x, info->pszStatusCode, static_cast<const char*>(info->pHead), 1, false);
  } else if (info->pHead != nullptr && info->HeadLength > 0) {
    x.Output.append(static_cast<const char*>(info->pHead), info->HeadLength);
  }
  DWORD sent = 0;
  if (info->hFile >= 0) {
    off_t offset = info->Offset;
    DWORD left = info->BytesToWrite;
    char chunk[64 * 1024];
    // BytesToWrite 0 means up to the end of the file. Otherwise `left` counts down: 100000 bytes
    // are read as 65536 and then 34464 when the reads come back full.
    while (info->BytesToWrite == 0 || left > 0) {
      std::size_t want =
          info->BytesToWrite == 0 ? sizeof(chunk) : std::min<std::size_t>(left, sizeof(chunk));
      // pread takes an explicit offset and leaves the descriptor's own file position alone.
      ssize_t got = ::pread(info->hFile, chunk, want, offset);
      if (got <= 0) {
        break;
      }
      x.Output.append(chunk, static_cast<std::size_t>(got));
      offset += got;
      sent += static_cast<DWORD>(got);
      // In the read-to-end case `left` is already 0, and the min keeps it from wrapping.
      left -= std::min<DWORD>(left, static_cast<DWORD>(got));
    }
  }
  if (info->pTail != nullptr && info->TailLength > 0) {
    x.Output.append(static_cast<const char*>(info->pTail), info->TailLength);
  }
  if (info->dwFlags & HSE_IO_DISCONNECT_AFTER_SEND) {
    x.KeepAlive = false;
  }
  // The copy is complete by now, so the completion callback runs at once, on this thread and
  // before the call returns.
  if ((info->dwFlags & HSE_IO_ASYNC) && info->pfnHseIO != nullptr) {
    info->pfnHseIO(ecb, info->pContext, sent, 0);
  }
  return 1;
}

// The meaning of buffer, size and data_type depends on the request code. A code without a case
// returns 0, which tells the extension it is not supported.
BOOL ServerSupportCallback(HCONN connection, DWORD request, void* buffer, DWORD* size,
                           DWORD* data_type) {
  if (connection == nullptr) {
    return 0;
  }
  TIsapiExchange& x = ExchangeOf(connection);
  switch (request) {
    case HSE_REQ_SEND_RESPONSE_HEADER:
      // The header text travels in the data-type argument, as the
      // interface prescribes.
      SendHeaders(x, static_cast<const char*>(buffer), reinterpret_cast<const char*>(data_type), 1,
                  false);
      return 1;
    case HSE_REQ_SEND_RESPONSE_HEADER_EX: {
      auto* info = static_cast<HSE_SEND_HEADER_EX_INFO*>(buffer);
      if (info == nullptr) {
        return 0;
      }
      // The lengths come from the cch fields, so the extension's text needs no terminator; the
      // copies supply the one SendHeaders relies on.
      std::string status = info->pszStatus ? std::string(info->pszStatus, info->cchStatus) : "";
      std::string header = info->pszHeader ? std::string(info->pszHeader, info->cchHeader) : "";
      SendHeaders(x, status.c_str(), header.c_str(), info->fKeepConn, true);
      return 1;
    }
    // Replaces headers recorded earlier and leaves KeepAlive and Output as they are.
    case HSE_REQ_SEND_URL_REDIRECT_RESP: {
      const char* url = static_cast<const char*>(buffer);
      x.Status = 302;
      x.Reason = "Object Moved";
      x.Headers = {{"Location", url ? url : "/"}};
      x.HeadersSent = true;
      return 1;
    }
    case HSE_REQ_DONE_WITH_SESSION:
    case HSE_APPEND_LOG_PARAMETER:
    case 1043:  // HSE_REQ_SET_FLUSH_FLAG: the answer is sent whole anyway
      return 1;
    // Both sides must agree: the client's request and what the extension has asked for so far.
    case HSE_REQ_IS_KEEP_CONN:
      if (buffer == nullptr) {
        return 0;
      }
      *static_cast<BOOL*>(buffer) = x.Request->KeepAlive && x.KeepAlive ? 1 : 0;
      return 1;
    case HSE_REQ_IS_CONNECTED:
      if (buffer == nullptr) {
        return 0;
      }
      *static_cast<BOOL*>(buffer) = 1;
      return 1;
    case HSE_REQ_CLOSE_CONNECTION:
      x.KeepAlive = false;
      return 1;
    case HSE_REQ_TRANSMIT_FILE:
      return TransmitFile(x, &x.Ecb, static_cast<HSE_TF_INFO*>(buffer));
    // The buffer holds the URL on entry and the path on return, so the path is built in a local
    // string before anything is overwritten. Root "/srv/app" and "/a.html" give 15 characters and
    // need a capacity of 16; with less, only `size` changes.
    case HSE_REQ_MAP_URL_TO_PATH: {
      if (buffer == nullptr || size == nullptr) {
        return 0;
      }
      std::string path = x.Host->RootDirectory + static_cast<const char*>(buffer);
      if (*size < path.size() + 1) {
        *size = static_cast<DWORD>(path.size() + 1);
        return 0;
      }
      std::memcpy(buffer, path.c_str(), path.size() + 1);
      *size = static_cast<DWORD>(path.size() + 1);
      return 1;
    }
    default:
      return 0;
  }
}

// An extension that sent no headers wrote its own header block at the start
// of its output (an IIS-style raw answer).
void TakeRawHeaderBlock(TIsapiExchange& x) {
  // Output that lacks this prefix or the closing blank line is left whole as the body. "HTTP/1.1
  // 404 Not Found", a header line, the blank line and "abc" become status 404, one header and the
  // body "abc".
  if (x.Output.rfind("HTTP/", 0) != 0) {
    return;
  }
  std::size_t end = x.Output.find("\r\n\r\n");
  if (end == std::string::npos) {
    return;
  }
  std::string_view block(x.Output.data(), end);
  std::size_t line_end = block.find("\r\n");
  std::string_view status_line = block.substr(0, line_end);
  std::size_t blank = status_line.find(' ');
  ParseStatus(blank == std::string_view::npos ? "" : status_line.substr(blank + 1), x.Status,
              x.Reason);
  if (line_end != std::string_view::npos) {
    ParseHeaderBlock(block.substr(line_end + 2), x.Headers);
  }
  // The views above point into Output, so the erase must come after the status and headers have
  // been copied out.
  x.Output.erase(0, end + 4);
  x.HeadersSent = true;
}

}  // namespace

void RunExtensionRequest(DWORD (*extension_proc)(EXTENSION_CONTROL_BLOCK*),
                         const TIsapiHostInfo& host, const TBeastRequest& request,
                         TBeastResponse& response) {
  TIsapiExchange x;
  x.Request = &request;
  x.Host = &host;
  x.Method = request.Method;
  // "/a?b=1" gives path "/a" and query "b=1". Without a question mark the whole target is the path
  // and the query is empty.
  std::size_t question = request.Target.find('?');
  x.Path = request.Target.substr(0, question);
  x.Query = question == std::string::npos ? "" : request.Target.substr(question + 1);
  x.PathTranslated = host.RootDirectory + x.Path;
  x.ContentType = request.Header("Content-Type");

  EXTENSION_CONTROL_BLOCK& ecb = x.Ecb;
  ecb.cbSize = sizeof(EXTENSION_CONTROL_BLOCK);
  ecb.dwVersion = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
  ecb.ConnID = &x;
  ecb.dwHttpStatusCode = 200;
  // The block points into these strings, so they must not change or move until the extension
  // returns.
  ecb.lpszMethod = x.Method.data();
  ecb.lpszQueryString = x.Query.data();
  ecb.lpszPathInfo = x.Path.data();
  ecb.lpszPathTranslated = x.PathTranslated.data();
  ecb.cbTotalBytes = static_cast<DWORD>(request.Body.size());
  ecb.cbAvailable = std::min<DWORD>(ecb.cbTotalBytes, cFirstChunkSize);
  // Points straight at the request's body without a copy; the const_cast is there because the
  // block's field is not const.
  ecb.lpbData =
      const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(request.Body.data()));
  ecb.lpszContentType = x.ContentType.data();
  ecb.GetServerVariable = &GetServerVariableCallback;
  ecb.WriteClient = &WriteClientCallback;
  ecb.ReadClient = &ReadClientCallback;
  ecb.ServerSupportFunction = &ServerSupportCallback;
  // ReadClient starts where lpbData ends; otherwise the extension would get the first chunk twice.
  x.ReadOffset = ecb.cbAvailable;

  DWORD result = extension_proc(&ecb);

  // Must run before the failure test below, which treats a raw header block as something sent.
  if (!x.HeadersSent) {
    TakeRawHeaderBlock(x);
  }
  bool failed = result == 0 || result == HSE_STATUS_ERROR;
  // A failed extension that did send something keeps its answer; only the connection is closed
  // after it, through the last line of this function.
  if (failed && !x.HeadersSent && x.Output.empty()) {
    response.Status = 500;
    response.KeepAlive = false;
    return;
  }
  if (x.HeadersSent) {
    response.Status = x.Status;
    response.Reason = x.Reason;
  } else {
    int status = static_cast<int>(ecb.dwHttpStatusCode);
    response.Status = status >= 100 && status <= 999 ? status : 200;
  }
  response.Headers = std::move(x.Headers);
  response.Body = std::move(x.Output);
  response.KeepAlive = x.KeepAlive && !failed;
}

}  // namespace qoro
