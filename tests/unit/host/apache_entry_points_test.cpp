// How the Apache binding finds its entry points when it is not inside httpd:
// without APR in the process, and with APR but without httpd's functions.
// A process of its own, so that nothing has found the entry points before.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "host/apache_binding.h"
#include "runtime/exceptions.h"

namespace qoro {
namespace {

std::string CreateError(QORO_APACHE_REQUEST& request) {
  try {
    TApache2ServerImplementation::Create(&request);
  } catch (const Exception& e) {
    return e.Message;
  }
  return "";
}

TEST(ApacheEntryPoints, MissingLibraryThenMissingSymbolAreReportedAndRetried) {
  ASSERT_EQ(::dlopen(cAprLibraryName, RTLD_LAZY | RTLD_NOLOAD), nullptr)
      << "the test program must not have APR loaded";
  QORO_APACHE_REQUEST request{};
  request.cbSize = sizeof(request);
  request.dwVersion = QORO_APACHE_REQUEST_VERSION;

  EXPECT_EQ(CreateError(request), "Could not load library libapr-1.so.0");
  EXPECT_EQ(CreateError(request), "Could not load library libapr-1.so.0");  // tried again
  EXPECT_FALSE(ApacheCallbacksOK());

  // APR is there now, httpd's own functions are not.
  ASSERT_NE(::dlopen(cAprLibraryName, RTLD_NOW | RTLD_GLOBAL), nullptr) << ::dlerror();
  EXPECT_EQ(CreateError(request), "No address defined for ap_set_content_type");
  EXPECT_EQ(CreateError(request), "No address defined for ap_set_content_type");
  EXPECT_FALSE(ApacheCallbacksOK());
}

TEST(ApacheEntryPoints, ARecordOfAnotherLayoutIsRefused) {
  QORO_APACHE_REQUEST request{};
  request.cbSize = sizeof(request) - 8;
  request.dwVersion = QORO_APACHE_REQUEST_VERSION;
  EXPECT_NE(CreateError(request).find("request record of version 2"), std::string::npos);
}

TEST(ApacheEntryPoints, CgiNamesMapToHeadersWithoutCase) {
  EXPECT_EQ(ApacheHeaderNameOf("HTTP_USER_AGENT"), "User-Agent");
  EXPECT_EQ(ApacheHeaderNameOf("http_user_agent"), "User-Agent");
  EXPECT_EQ(ApacheHeaderNameOf("Content_Length"), "Content-Length");
  EXPECT_EQ(ApacheHeaderNameOf("HTTP_CACHE_CONTROL"), "Cache-Control");
  EXPECT_EQ(ApacheHeaderNameOf("X-Custom"), "X-Custom");  // not mapped: as given
}

}  // namespace
}  // namespace qoro
