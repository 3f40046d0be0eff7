// The request context that mod_qoro hands to EntryProc when the library runs
// inside Apache httpd 2.4 (PlexaType xtApachePlugin), and the table of the
// Apache entry points the library looks up at run time.
//
// Qoro.so is built without Apache's headers. mod_qoro, which is compiled
// against them, copies the few request_rec fields the Apache binding reads
// into a QORO_APACHE_REQUEST (and the addresses of the two it writes), and
// passes a pointer to it as EntryProc's request context. The record and its
// tables stay Apache's: the binding never frees or keeps them beyond the
// call. Everything else the binding does with the request goes through the
// Apache entry points below, found by name in the running httpd process.
//
// Entry points. On Windows the binding loads "libapr-1.dll" and
// "libhttpd.dll" and asks for decorated names ("_apr_pstrdup@8"). Here the
// names are the undecorated C symbols of the Apache 2.4 ABI:
//
//   Library            Found as                                   Symbols
//   "libapr-1.dll"     "libapr-1.so.0", already loaded in the      apr_pstrdup, apr_table_get,
//                      process (dlopen with RTLD_NOLOAD), then     apr_table_set, apr_table_add,
//                      dlsym on that handle                        apr_table_merge
//   "libhttpd.dll"     the httpd program itself: dlsym with        ap_set_content_type, ap_rwrite,
//                      RTLD_DEFAULT (httpd exports its API to      ap_should_client_block,
//                      the modules it loads)                       ap_get_client_block,
//                                                                  ap_hook_handler,
//                                                                  ap_setup_client_block
//
// They are looked up in that order, APR first, once per process; a failed
// lookup is tried again on the next request. A missing library raises
// "Could not load library libapr-1.so.0"; a missing symbol raises "No address
// defined for " + the symbol name (say "No address defined for ap_rwrite").
// ap_hook_handler is looked up but never called: mod_qoro registers its own
// handler.
//
// Request fields (request_rec member -> QORO_APACHE_REQUEST member):
//   the record itself -> Request    pool -> Pool          status -> Status
//   status_line -> StatusLine       method -> Method      uri -> Uri
//   args -> Args                    path_info -> PathInfo hostname -> Hostname
//   headers_in -> HeadersIn         headers_out -> HeadersOut
//   err_headers_out -> ErrHeadersOut subprocess_env -> SubprocessEnv
//   connection->client_ip -> ConnectionAddress
//
// Native results (EntryProc's return value, which mod_qoro's handler
// returns to Apache): 0 (OK) for a handled request, -2 (DONE), -1
// (DECLINED) for a failed one; 0 too when the library could not process the
// request at all.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Version of this record's layout; mod_qoro and Qoro.so must agree on it.
#define QORO_APACHE_REQUEST_VERSION 2u

typedef struct QORO_APACHE_REQUEST {
  uint32_t cbSize;          // sizeof(QORO_APACHE_REQUEST)
  uint32_t dwVersion;       // QORO_APACHE_REQUEST_VERSION
  void* Request;            // request_rec*: first argument of the ap_* entry points
  void* Pool;               // apr_pool_t*: the request's pool (for apr_pstrdup)
  int* Status;              // &r->status: the response status, read and written
  const char** StatusLine;  // &r->status_line: set to a pool copy
  const char* Method;       // r->method
  const char* Uri;          // r->uri
  const char* Args;         // r->args: the query string, or null
  const char* PathInfo;     // r->path_info, or null
  const char* Hostname;     // r->hostname, or null
  void* HeadersIn;          // apr_table_t*: request headers
  void* HeadersOut;         // apr_table_t*: response headers
  void* ErrHeadersOut;      // apr_table_t*: response headers kept on errors too
  void* SubprocessEnv;      // apr_table_t*: the request's environment
  // r->connection->client_ip: the peer of the connection (not the
  // useragent_ip a module such as mod_remoteip may take from a header).
  const char* ConnectionAddress;
} QORO_APACHE_REQUEST;

// Apache's handler results, which the binding returns as native results.
enum {
  QORO_APACHE_OK = 0,
  QORO_APACHE_DECLINED = -1,
  QORO_APACHE_DONE = -2,
};

#ifdef __cplusplus
}  // extern "C"
#endif
