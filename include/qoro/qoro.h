// The procedures Qoro.so exports with C linkage. A host loads the library,
// looks these up by name and calls them; see qoro-server for the stand-alone
// host. All are safe to call from the host's request threads once
// StartupProc has returned; StartupProc and ShutdownProc come from the
// host's own thread.
#pragma once

#include "qoro/export.h"
#include "qoro/extension.h"

extern "C" {

// ISAPI entry points.
// Fills the version record (version 0, description "Qoro"); false on error.
QORO_EXPORT BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer);
// Answers one request; same as EntryProc.
QORO_EXPORT DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB);
// Fires the application's shut-down; always true.
QORO_EXPORT BOOL TerminateExtension(DWORD dwFlags);

// Plug-in entry points (a master host loading the library).
// Answers one request given its context (an EXTENSION_CONTROL_BLOCK*, or an
// Apache request record under mod_qoro). Returns the host's native status;
// 0 when processing failed.
QORO_EXPORT DWORD EntryProc(void* request_context);
// Writes the web-server configuration block of this application into
// `buffer`, which must have room for the whole text.
QORO_EXPORT void PluginConfProc(char* buffer);
// Starts the application; a second call does nothing but log. On a fatal
// start-up error the process exits with status 1, or the status a host
// declared with DeclareFatalExitStatus.
QORO_EXPORT void StartupProc();
// Stops the application (fires its shut-down handlers).
QORO_EXPORT void ShutdownProc();
// Called by a host that is about to stop, before it lets the requests in
// flight finish: ends every long-polling ReadEvents at once (each answers
// with what it has) and makes new ones answer without waiting, so that the
// host's drain is not held up by waits. Requests are still served; call
// ShutdownProc afterwards as usual. Optional for a host: ShutdownProc ends
// the waits too.
QORO_EXPORT void BeginShutdownProc();
// Called before StartupProc by a host that loads the library as a plug-in
// Plexa and runs the web server itself (qoro-server): a resource file whose
// PlexaType is xtStandAlone is then refused at start-up (exit status 1).
QORO_EXPORT void DeclarePlugInHost();
// Called before StartupProc by mod_qoro in each Apache child: the library
// answers through the Apache binding in plug-in mode, also when PlexaType is
// xtStandAlone (the configuration a stand-alone Plexa writes runs it so).
QORO_EXPORT void DeclareApacheModuleHost();
// Called before StartupProc by a host whose process must end with its own
// status when start-up fails: mod_qoro declares APEXIT_CHILDFATAL, so that
// httpd stops instead of making new children that fail the same way.
QORO_EXPORT void DeclareFatalExitStatus(int status);
// After StartupProc in a stand-alone mode: copies the path of the httpd.conf
// that start-up wrote into `buffer` (at most size - 1 bytes and a NUL) and
// returns its length; 0 when none was written.
QORO_EXPORT DWORD ApacheConfigurationFileProc(char* buffer, DWORD size);
// Creates the event store's schema in the configured database (used by
// "qoro-server --init-db") without starting the service. 0 on success; 1
// with a message on stderr.
QORO_EXPORT int InitDatabaseProc();

typedef BOOL (*PFN_GetExtensionVersion)(HSE_VERSION_INFO*);
typedef DWORD (*PFN_HttpExtensionProc)(EXTENSION_CONTROL_BLOCK*);
typedef BOOL (*PFN_TerminateExtension)(DWORD);
typedef DWORD (*PFN_EntryProc)(void*);
typedef void (*PFN_PluginConfProc)(char*);
typedef void (*PFN_StartupProc)();
typedef void (*PFN_ShutdownProc)();
typedef void (*PFN_BeginShutdownProc)();
typedef void (*PFN_DeclarePlugInHost)();
typedef int (*PFN_InitDatabaseProc)();
typedef void (*PFN_DeclareApacheModuleHost)();
typedef void (*PFN_DeclareFatalExitStatus)(int);
typedef DWORD (*PFN_ApacheConfigurationFileProc)(char*, DWORD);

}  // extern "C"
