/* mod_qoro: hosts Qoro.so inside Apache httpd 2.4.
 *
 *   LoadModule qoro_module /path/mod_qoro.so
 *   QoroLibrary /path/Qoro.so
 *   <Location />
 *       SetHandler qoro
 *   </Location>
 *
 * The library is loaded in each child process, never in the parent: its
 * threads (the background worker, the identity caches' validators) and its
 * database connections would not survive the fork that makes the children.
 * The child-init hook loads it and calls StartupProc; a clean-up of the
 * child's pool calls ShutdownProc when the child exits. The handler fills a
 * QORO_APACHE_REQUEST (include/qoro/apache.h) from the request record and
 * returns what EntryProc returns (OK, DONE or DECLINED).
 *
 * Works with the prefork, worker and event MPMs: EntryProc may be called
 * from many threads of a child at once.
 */
#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

/* clang-format off: httpd.h must come first. */
#include "httpd.h"
#include "http_config.h"
#include "http_log.h"
#include "http_protocol.h"
#include "util_script.h"
#include "apr_strings.h"
/* clang-format on */
#include <errno.h>
#include <stdlib.h>

#include "qoro/apache.h"

module AP_MODULE_DECLARE_DATA qoro_module;

#define QORO_HANDLER "qoro"

typedef struct {
  const char* library; /* QoroLibrary: path of Qoro.so */
} qoro_server_config;

typedef uint32_t (*qoro_entry_proc)(void*);
typedef void (*qoro_plain_proc)(void);
typedef void (*qoro_status_proc)(int);

/* The library as this child process has it loaded; set once in the
 * child-init hook, before the MPM starts request threads, then only read. */
static struct {
  void* handle;
  qoro_entry_proc entry_proc;
  qoro_plain_proc shutdown_proc;
} qoro_child;

static void* qoro_create_server_config(apr_pool_t* pool, server_rec* s) {
  (void)s;
  return apr_pcalloc(pool, sizeof(qoro_server_config));
}

static const char* qoro_set_library(cmd_parms* cmd, void* dummy, const char* path) {
  (void)dummy;
  qoro_server_config* config =
      ap_get_module_config(cmd->server->module_config, &qoro_module);
  config->library = ap_server_root_relative(cmd->pool, path);
  if (config->library == NULL)
    return apr_pstrcat(cmd->pool, "QoroLibrary: invalid path ", path, NULL);
  return NULL;
}

static const command_rec qoro_commands[] = {
    AP_INIT_TAKE1("QoroLibrary", qoro_set_library, NULL, RSRC_CONF,
                  "the path of Qoro.so, which answers the requests of handler \"qoro\""),
    {NULL}};

/* The parent only checks that the library is there, so that a wrong path
 * stops httpd at start-up with a clear message instead of failing in every
 * child. */
static int qoro_post_config(apr_pool_t* pconf, apr_pool_t* plog, apr_pool_t* ptemp,
                            server_rec* s) {
  (void)pconf;
  (void)plog;
  (void)ptemp;
  qoro_server_config* config = ap_get_module_config(s->module_config, &qoro_module);
  if (config->library == NULL) {
    ap_log_error(APLOG_MARK, APLOG_CRIT, 0, s, "mod_qoro: no QoroLibrary configured");
    return HTTP_INTERNAL_SERVER_ERROR;
  }
  if (access(config->library, R_OK) != 0) {
    ap_log_error(APLOG_MARK, APLOG_CRIT, errno, s, "mod_qoro: cannot read QoroLibrary %s",
                 config->library);
    return HTTP_INTERNAL_SERVER_ERROR;
  }
  return OK;
}

static apr_status_t qoro_child_exit(void* data) {
  (void)data;
  if (qoro_child.shutdown_proc != NULL)
    qoro_child.shutdown_proc();
  qoro_child.entry_proc = NULL;
  qoro_child.shutdown_proc = NULL;
  /* The library stays loaded: the process is about to end. */
  return APR_SUCCESS;
}

/* A child that cannot run the library ends with APEXIT_CHILDFATAL: httpd
 * then stops ("... Apache is exiting!") instead of making new children
 * that fail the same way, for ever. */
static void qoro_child_fatal(server_rec* s) {
  ap_log_error(APLOG_MARK, APLOG_EMERG, 0, s,
               "mod_qoro: the application cannot start in this child; httpd stops");
  exit(APEXIT_CHILDFATAL);
}

static void qoro_child_init(apr_pool_t* pchild, server_rec* s) {
  qoro_server_config* config = ap_get_module_config(s->module_config, &qoro_module);
  void* handle = dlopen(config->library, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    ap_log_error(APLOG_MARK, APLOG_CRIT, 0, s, "mod_qoro: cannot load %s: %s", config->library,
                 dlerror());
    qoro_child_fatal(s);
  }
  qoro_plain_proc startup_proc = (qoro_plain_proc)dlsym(handle, "StartupProc");
  qoro_entry_proc entry_proc = (qoro_entry_proc)dlsym(handle, "EntryProc");
  qoro_plain_proc shutdown_proc = (qoro_plain_proc)dlsym(handle, "ShutdownProc");
  if (startup_proc == NULL || entry_proc == NULL || shutdown_proc == NULL) {
    ap_log_error(APLOG_MARK, APLOG_CRIT, 0, s,
                 "mod_qoro: %s lacks StartupProc, EntryProc or ShutdownProc", config->library);
    qoro_child_fatal(s);
  }
  qoro_child.handle = handle;
  /* Tell the library that it runs inside Apache: it answers through the
   * Apache binding, also for the configuration a stand-alone Plexa wrote. */
  qoro_plain_proc declare_host = (qoro_plain_proc)dlsym(handle, "DeclareApacheModuleHost");
  if (declare_host != NULL)
    declare_host();
  /* A start-up that cannot go on ends this child with APEXIT_CHILDFATAL
   * (the reason is in the application's log and, through standard error,
   * in httpd's error log): httpd stops. */
  qoro_status_proc declare_fatal_status = (qoro_status_proc)dlsym(handle, "DeclareFatalExitStatus");
  if (declare_fatal_status != NULL)
    declare_fatal_status(APEXIT_CHILDFATAL);
  startup_proc();
  qoro_child.shutdown_proc = shutdown_proc;
  qoro_child.entry_proc = entry_proc;
  apr_pool_cleanup_register(pchild, NULL, qoro_child_exit, apr_pool_cleanup_null);
}

static int qoro_handler(request_rec* r) {
  if (r->handler == NULL || strcmp(r->handler, QORO_HANDLER) != 0)
    return DECLINED;
  if (qoro_child.entry_proc == NULL) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "mod_qoro: the library is not loaded");
    return HTTP_SERVICE_UNAVAILABLE;
  }
  /* The CGI-style variables (REMOTE_ADDR, SERVER_NAME, ...) that the
   * application asks for by name. */
  ap_add_common_vars(r);
  ap_add_cgi_vars(r);
  QORO_APACHE_REQUEST request = {
      .cbSize = sizeof(QORO_APACHE_REQUEST),
      .dwVersion = QORO_APACHE_REQUEST_VERSION,
      .Request = r,
      .Pool = r->pool,
      .Status = &r->status,
      .StatusLine = &r->status_line,
      .Method = r->method,
      .Uri = r->uri,
      .Args = r->args,
      .PathInfo = r->path_info,
      .Hostname = r->hostname,
      .HeadersIn = r->headers_in,
      .HeadersOut = r->headers_out,
      .ErrHeadersOut = r->err_headers_out,
      .SubprocessEnv = r->subprocess_env,
      .ConnectionAddress = r->connection->client_ip,
  };
  return (int)(int32_t)qoro_child.entry_proc(&request);
}

static void qoro_register_hooks(apr_pool_t* pool) {
  (void)pool;
  ap_hook_post_config(qoro_post_config, NULL, NULL, APR_HOOK_MIDDLE);
  ap_hook_child_init(qoro_child_init, NULL, NULL, APR_HOOK_MIDDLE);
  ap_hook_handler(qoro_handler, NULL, NULL, APR_HOOK_MIDDLE);
}

AP_DECLARE_MODULE(qoro) = {
    STANDARD20_MODULE_STUFF, NULL, NULL, qoro_create_server_config, NULL, qoro_commands,
    qoro_register_hooks, 0,
};
