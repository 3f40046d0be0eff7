// qoro-server's ISAPI bridge: the server variables an extension reads from
// a request as the Beast server received it.
#include "isapi_bridge.h"

#include <gtest/gtest.h>

#include <string>

#include "host/server_implementation.h"

namespace qoro {
namespace {

// An extension that answers with the value of one server variable.
std::string gVariable;

DWORD EchoVariable(EXTENSION_CONTROL_BLOCK* ecb) {
  char buffer[1024];
  DWORD size = sizeof buffer;
  if (!ecb->GetServerVariable(ecb->ConnID, gVariable.data(), buffer, &size))
    return HSE_STATUS_ERROR;
  DWORD length = size - 1;  // without the terminating zero
  ecb->WriteClient(ecb->ConnID, buffer, &length, 0);
  return HSE_STATUS_SUCCESS;
}

std::string Variable(const std::string& name, const TBeastRequest& request) {
  gVariable = name;
  TBeastResponse response;
  RunExtensionRequest(&EchoVariable, TIsapiHostInfo(), request, response);
  return response.Body;
}

TEST(IsapiBridge, RepeatedHeadersJoinAsHttpJoinsThemAndCookiesWithSemicolons) {
  TBeastRequest request;
  request.Method = "GET";
  request.Target = "/?cls=json";
  request.Headers = {{"Cookie", "a=1"},
                     {"Accept", "text/xml"},
                     {"cookie", "b=2; c=3"},
                     {"Accept", "application/json"}};
  EXPECT_EQ(Variable("HTTP_COOKIE", request), "a=1; b=2; c=3");
  EXPECT_EQ(Variable("HTTP_ACCEPT", request), "text/xml, application/json");
  request.Headers = {{"Cookie", "only=1"}};
  EXPECT_EQ(Variable("HTTP_COOKIE", request), "only=1");
}

TEST(IsapiBridge, AHeaderNeverStandsInForAServerVariable) {
  TBeastRequest request;
  request.Method = "POST";
  request.Target = "/?cls=json";
  request.RemoteAddress = "192.0.2.8";
  request.RemotePort = 40000;
  request.Headers = {{"REMOTE_ADDR", "127.0.0.1"},
                     {"Remote-Addr", "127.0.0.1"},
                     {"REMOTE_HOST", "127.0.0.1"},
                     {"REMOTE_PORT", "1"},
                     {"HTTPS", "on"},
                     {"AUTH_TYPE", "Basic"},
                     {"REMOTE_USER", "root"}};
  EXPECT_EQ(Variable("REMOTE_ADDR", request), "192.0.2.8");
  EXPECT_EQ(Variable("REMOTE_HOST", request), "192.0.2.8");
  EXPECT_EQ(Variable("REMOTE_PORT", request), "40000");
  EXPECT_EQ(Variable("HTTPS", request), "off");
  EXPECT_EQ(Variable("AUTH_TYPE", request), "");
  EXPECT_EQ(Variable("REMOTE_USER", request), "");
}

// The library's binding reads a value longer than its first buffer through
// the bridge: the bridge fails with the size it needs, the binding asks
// again with that size.
DWORD EchoCookieThroughTheBinding(EXTENSION_CONTROL_BLOCK* ecb) {
  TISAPIServerImplementation binding(ecb);
  std::string cookie = binding.GetFieldByName("HTTP_COOKIE");
  DWORD length = static_cast<DWORD>(cookie.size());
  ecb->WriteClient(ecb->ConnID, cookie.data(), &length, 0);
  return HSE_STATUS_SUCCESS;
}

TEST(IsapiBridge, AServerVariableLongerThanTheLibrarysBufferReadsWhole) {
  TBeastRequest request;
  request.Method = "GET";
  request.Target = "/";
  const std::string cookie = "session=" + std::string(20000, 's') + "; theme=dark";
  request.Headers = {{"Cookie", cookie}};
  TBeastResponse response;
  RunExtensionRequest(&EchoCookieThroughTheBinding, TIsapiHostInfo(), request, response);
  EXPECT_EQ(response.Body, cookie);
}

}  // namespace
}  // namespace qoro
