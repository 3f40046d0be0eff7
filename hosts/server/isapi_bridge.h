// Runs one HTTP request through an extension library's HttpExtensionProc:
// builds the extension control block, answers its callbacks
// (GetServerVariable, ReadClient, WriteClient, ServerSupportFunction) from
// the request, and collects what the extension sends into the answer.
//
// The request body is complete when the extension runs: the first 48 KiB
// are in lpbData (as IIS hands them), the rest comes through ReadClient. The
// answer is collected and sent when the extension returns: the status line
// and headers of HSE_REQ_SEND_RESPONSE_HEADER(_EX) (or, when the extension
// sent none, a raw "HTTP/1.x" header block at the start of its output), and
// every byte of WriteClient and HSE_REQ_TRANSMIT_FILE.
//
// Thread safety: RunExtensionRequest may run on many threads at once; each
// call has its own control block.
#pragma once

#include <string>

#include "beast_server.h"
#include "qoro/extension.h"

namespace qoro {

// Bytes of the body handed over in lpbData; the rest is read with
// ReadClient.
inline constexpr DWORD cFirstChunkSize = 48 * 1024;

struct TIsapiHostInfo {
  // Answers HSE_REQ_MAP_URL_TO_PATH and PATH_TRANSLATED.
  std::string RootDirectory;
  // SERVER_SOFTWARE.
  std::string ServerSoftware = "qoro-server";
};

// Calls `extension_proc` for `request` and fills `response`. A result of
// HSE_STATUS_ERROR (or 0) with nothing sent answers 500.
void RunExtensionRequest(DWORD (*extension_proc)(EXTENSION_CONTROL_BLOCK*),
                         const TIsapiHostInfo& host, const TBeastRequest& request,
                         TBeastResponse& response);

}  // namespace qoro
