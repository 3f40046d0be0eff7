// Fuzzes the Apache binding's reading of a request: request headers and
// environment entries (real APR tables), a body served in pieces of any size
// with any Content-Length or Transfer-Encoding, and variable names looked up
// through GetFieldByName. httpd's own functions are stand-ins exported by this
// program (the binding finds them through dlsym, as inside httpd).
//
// What must hold, whatever the input:
// - a variable that only the server sets (IsApacheServerVariable) comes from
//   the environment table, never from a request header of that name or of
//   the header it would stand for;
// - the body the binding hands out is a prefix of what the client sent,
//   followed by a zero byte, never longer than its Content-Length, and all of
//   a chunked body;
// - no error but the binding's own Exception (a body past its bound).
#include <apr_general.h>
#include <apr_pools.h>
#include <apr_tables.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/apache_binding.h"
#include "runtime/exceptions.h"
#include "runtime/strings.h"

namespace {

struct TStandInRequest {
  std::string Body;
  std::size_t Position = 0;
  std::size_t Piece = 1;
  bool HasBody = true;
  int FailingReads = 0;
};

TStandInRequest& StandIn(void* request) {
  return *static_cast<TStandInRequest*>(request);
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) void ap_set_content_type(void*, const char*) {}
__attribute__((visibility("default"))) int ap_rwrite(const void*, int length, void*) {
  return length;
}
__attribute__((visibility("default"))) int ap_should_client_block(void* r) {
  return StandIn(r).HasBody ? 1 : 0;
}
__attribute__((visibility("default"))) long ap_get_client_block(void* r, char* buffer,
                                                                std::size_t size) {
  TStandInRequest& request = StandIn(r);
  if (request.FailingReads > 0) {
    --request.FailingReads;
    request.Position = 0;  // the binding reads the body again from its start
    return -1;
  }
  const std::size_t n = std::min({size, request.Piece, request.Body.size() - request.Position});
  std::memcpy(buffer, request.Body.data() + request.Position, n);
  request.Position += n;
  return static_cast<long>(n);
}
__attribute__((visibility("default"))) void ap_hook_handler(void*, const char* const*,
                                                            const char* const*, int) {}
__attribute__((visibility("default"))) int ap_setup_client_block(void*, int) {
  return 0;
}
}  // extern "C"

namespace {

// Names the library itself asks for, and the headers they could be mistaken for.
const char* const cKnownNames[] = {
    "REMOTE_ADDR",
    "REMOTE_HOST",
    "REMOTE_PORT",
    "REMOTE_USER",
    "AUTH_TYPE",
    "HTTPS",
    "SERVER_NAME",
    "SERVER_PORT",
    "SERVER_ADDR",
    "LOCAL_ADDR",
    "SERVER_PROTOCOL",
    "SERVER_SOFTWARE",
    "HTTP_HOST",
    "URL",
    "CONTENT_LENGTH",
    "CONTENT_TYPE",
    "HTTP_COOKIE",
    "HTTP_USER_AGENT",
    "Content-Length",
    "Host",
    "X-Forwarded-For",
    "UNMAPPED_REMOTE_USER",
    "SERVER_PORT_SECURE",
    "remote_addr",
    "Transfer-Encoding",
    "PATH",
    "TZ",
};

void Fail() {
  __builtin_trap();
}

std::string TableText(apr_table_t* table, const std::string& key) {
  const char* value = apr_table_get(table, key.c_str());
  return value ? value : "";
}

// A C string for APR: what comes before the first zero byte.
std::string CText(const std::string& text) {
  return std::string(text.c_str());
}

void CheckServerVariables(qoro::TApache2ServerImplementation& binding, apr_table_t* env,
                          const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::string upper = qoro::UpperCase(name);
    if (!qoro::IsApacheServerVariable(name) || upper == "HTTP_HOST" ||
        upper == "UNMAPPED_REMOTE_USER" || upper == "SERVER_PORT_SECURE")
      continue;
    if (binding.GetFieldByName(name) != TableText(env, name))
      Fail();
  }
}

void CheckBody(qoro::TApache2ServerImplementation& binding, const TStandInRequest& request,
               apr_table_t* headers) {
  std::int32_t size = 0;
  const unsigned char* buffer = nullptr;
  try {
    size = binding.GetProperty_BufferSize();
    buffer = binding.GetProperty_Buffer();
  } catch (const qoro::Exception&) {
    return;  // a body past the binding's bound
  }
  if (!request.HasBody) {
    if (size != 0 || buffer != nullptr)
      Fail();
    return;
  }
  if (size == -1)
    return;  // a failed read: the next access tries again
  if (size < 1 || buffer == nullptr || buffer[size - 1] != 0)
    Fail();
  const std::size_t copied = static_cast<std::size_t>(size - 1);
  if (copied > request.Body.size() || std::memcmp(buffer, request.Body.data(), copied) != 0)
    Fail();
  const std::string length = qoro::Trim(TableText(headers, "Content-Length"));
  if (length.empty() && !TableText(headers, "Transfer-Encoding").empty()) {
    if (copied != request.Body.size())
      Fail();  // a chunked body is read to its end
  } else if (static_cast<std::int64_t>(copied) >
             std::max<std::int64_t>(qoro::StrToInt64Def(length, 0), 0)) {
    Fail();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  apr_initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  apr_pool_t* pool = nullptr;
  if (apr_pool_create(&pool, nullptr) != APR_SUCCESS)
    return 0;
  apr_table_t* headers = apr_table_make(pool, 8);
  apr_table_t* env = apr_table_make(pool, 8);
  std::vector<std::string> names(std::begin(cKnownNames), std::end(cKnownNames));

  // Headers first, then environment entries; a header often takes a known
  // name, so that a header of a server variable's name is common.
  const int header_count = input.ConsumeIntegralInRange(0, 12);
  for (int i = 0; i < header_count; ++i) {
    std::string name =
        input.ConsumeBool()
            ? cKnownNames[input.ConsumeIntegralInRange<std::size_t>(0, std::size(cKnownNames) - 1)]
            : CText(input.ConsumeRandomLengthString(40));
    const std::string value = CText(input.ConsumeRandomLengthString(40));
    apr_table_add(headers, name.c_str(), value.c_str());
    names.push_back(name);
  }
  const int env_count = input.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < env_count; ++i) {
    const std::string name = CText(input.ConsumeRandomLengthString(24));
    const std::string value = CText(input.ConsumeRandomLengthString(24));
    apr_table_set(env, name.c_str(), value.c_str());
    names.push_back(name);
  }
  names.push_back(input.ConsumeRandomLengthString(24));  // zero bytes and all

  TStandInRequest request;
  request.HasBody = input.ConsumeBool();
  request.Piece = input.ConsumeIntegralInRange<std::size_t>(1, 70000);
  request.FailingReads = input.ConsumeIntegralInRange(0, 2);
  request.Body = input.ConsumeRemainingBytesAsString();

  int status = 200;
  const char* status_line = nullptr;
  QORO_APACHE_REQUEST record{};
  record.cbSize = sizeof(record);
  record.dwVersion = QORO_APACHE_REQUEST_VERSION;
  record.Request = &request;
  record.Pool = pool;
  record.Status = &status;
  record.StatusLine = &status_line;
  record.Method = "POST";
  record.Uri = "/qoro/";
  record.Args = "";
  record.Hostname = "example.org";
  record.HeadersIn = headers;
  record.HeadersOut = apr_table_make(pool, 4);
  record.ErrHeadersOut = apr_table_make(pool, 4);
  record.SubprocessEnv = env;
  record.ConnectionAddress = "192.0.2.7";

  {
    qoro::TApache2ServerImplementation binding(&record);
    CheckServerVariables(binding, env, names);
    for (const std::string& name : names) {
      try {
        (void)binding.GetFieldByName(name);
      } catch (const qoro::Exception&) {
        // CONTENT_LENGTH of a chunked body past its bound
      }
      const std::string header = qoro::ApacheHeaderNameOf(name);
      if (header != name && qoro::IsApacheServerVariable(name))
        Fail();  // a mapped header name is never a server variable
    }
    CheckBody(binding, request, headers);
    if (binding.GetProperty_ConnectionAddress() != "192.0.2.7")
      Fail();
  }
  apr_pool_destroy(pool);
  return 0;
}
