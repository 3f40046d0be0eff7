// The binary interface between a web server and an extension library: the
// extension control block a host builds for every request, the version
// record, and the server-support request codes. Declared here from the
// documented interface (32-bit DWORD, pointer-sized connection handle, an
// 80-byte log-data buffer, four host callbacks) so that qoro-server and the
// library agree on one layout.
#pragma once

#include <cstdint>

extern "C" {

typedef std::uint32_t DWORD;
typedef int BOOL;
typedef void* HCONN;

enum : DWORD {
  HSE_LOG_BUFFER_LEN = 80,
  HSE_MAX_EXT_DLL_NAME_LEN = 256,
  HSE_VERSION_MAJOR = 8,
  HSE_VERSION_MINOR = 0,
};

// Results of HttpExtensionProc.
enum : DWORD {
  HSE_STATUS_SUCCESS = 1,
  HSE_STATUS_SUCCESS_AND_KEEP_CONN = 2,
  HSE_STATUS_PENDING = 3,
  HSE_STATUS_ERROR = 4,
};

// Requests of ServerSupportFunction.
enum : DWORD {
  HSE_REQ_SEND_URL_REDIRECT_RESP = 1,
  HSE_REQ_SEND_URL = 2,
  HSE_REQ_SEND_RESPONSE_HEADER = 3,
  HSE_REQ_DONE_WITH_SESSION = 4,
  HSE_REQ_MAP_URL_TO_PATH = 1001,
  HSE_APPEND_LOG_PARAMETER = 1003,
  HSE_REQ_IO_COMPLETION = 1005,
  HSE_REQ_TRANSMIT_FILE = 1006,
  HSE_REQ_IS_KEEP_CONN = 1008,
  HSE_REQ_SEND_RESPONSE_HEADER_EX = 1016,
  HSE_REQ_CLOSE_CONNECTION = 1017,
  HSE_REQ_IS_CONNECTED = 1018,
};

typedef struct HSE_VERSION_INFO {
  DWORD dwExtensionVersion;
  char lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
} HSE_VERSION_INFO;

// Status line and headers for HSE_REQ_SEND_RESPONSE_HEADER_EX. The header
// text is the complete header block, each line ending in CR LF, followed by
// an empty line.
typedef struct HSE_SEND_HEADER_EX_INFO {
  const char* pszStatus;  // "200 OK"
  const char* pszHeader;
  DWORD cchStatus;
  DWORD cchHeader;
  BOOL fKeepConn;
} HSE_SEND_HEADER_EX_INFO;

// Completion callback of HSE_REQ_TRANSMIT_FILE (called when fFlags holds
// HSE_IO_ASYNC; our host sends synchronously).
typedef void (*PFN_HSE_IO_COMPLETION)(struct EXTENSION_CONTROL_BLOCK* ecb, void* context,
                                      DWORD cbIO, DWORD dwError);

enum : DWORD {
  HSE_IO_SYNC = 0x00000001,
  HSE_IO_ASYNC = 0x00000002,
  HSE_IO_DISCONNECT_AFTER_SEND = 0x00000004,
  HSE_IO_SEND_HEADERS = 0x00000008,
};

// Body of HSE_REQ_TRANSMIT_FILE: send the file (from Offset, BytesToWrite
// bytes, 0 = to the end) framed by the head and tail buffers, after the
// status line pszStatusCode when HSE_IO_SEND_HEADERS is set (the head buffer
// then holds the headers).
typedef struct HSE_TF_INFO {
  PFN_HSE_IO_COMPLETION pfnHseIO;
  void* pContext;
  int hFile;  // an open file descriptor
  const char* pszStatusCode;
  DWORD BytesToWrite;
  DWORD Offset;
  void* pHead;
  DWORD HeadLength;
  void* pTail;
  DWORD TailLength;
  DWORD dwFlags;
} HSE_TF_INFO;

typedef struct EXTENSION_CONTROL_BLOCK {
  DWORD cbSize;            // size of this structure
  DWORD dwVersion;         // HSE_VERSION_MAJOR << 16 | HSE_VERSION_MINOR
  HCONN ConnID;            // the host's handle of this request
  DWORD dwHttpStatusCode;  // set by the extension
  char lpszLogData[HSE_LOG_BUFFER_LEN];
  char* lpszMethod;
  char* lpszQueryString;
  char* lpszPathInfo;
  char* lpszPathTranslated;
  DWORD cbTotalBytes;  // body size (Content-Length)
  DWORD cbAvailable;   // bytes of the body already in lpbData
  unsigned char* lpbData;
  char* lpszContentType;

  // Copies the server variable into the buffer (NUL-terminated). On a buffer
  // too small, returns false and sets *lpdwSize to the size needed.
  BOOL (*GetServerVariable)(HCONN hConn, char* lpszVariableName, void* lpvBuffer,
                            DWORD* lpdwSize);
  // Sends *lpdwBytes bytes to the client; sets *lpdwBytes to the bytes sent.
  BOOL (*WriteClient)(HCONN ConnID, void* Buffer, DWORD* lpdwBytes, DWORD dwReserved);
  // Reads up to *lpdwSize further body bytes; sets *lpdwSize to the bytes
  // read (0 at the end of the body).
  BOOL (*ReadClient)(HCONN ConnID, void* lpvBuffer, DWORD* lpdwSize);
  BOOL (*ServerSupportFunction)(HCONN hConn, DWORD dwHSERequest, void* lpvBuffer,
                                DWORD* lpdwSize, DWORD* lpdwDataType);
} EXTENSION_CONTROL_BLOCK;

}  // extern "C"
