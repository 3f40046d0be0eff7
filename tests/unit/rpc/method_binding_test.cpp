#include "rpc/method_binding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host/http_request.h"
#include "host/http_response.h"
#include "rpc/json_server.h"
#include "rpc/soap_server.h"
#include "runtime/exceptions.h"
#include "test_binding.h"

namespace qoro {
namespace {

// Reads the integer "DelayTime" from the operation element `operation`
// through the SOAP parameter reader, starting from `initial`.
std::int32_t ReadSoapInteger(const std::string& operation, std::int32_t initial) {
  test::TTestBinding binding("cls=soap",
                             "<Envelope><Body><Op>" + operation + "</Op></Body></Envelope>");
  THttpRequest request(binding);
  THttpResponse response(binding);
  TSoapServer server(request, response);
  server.ReadRequest();
  TSoapParameterReader in(server);
  std::int32_t value = initial;
  in.Integer("DelayTime", value);
  return value;
}

TEST(SoapParameterReader, IntegersAreDecimal32BitValues) {
  const struct {
    const char* Element;
    std::int32_t Expected;
  } cases[] = {
      {"<DelayTime>5</DelayTime>", 5},
      {"<DelayTime> -7 </DelayTime>", -7},
      {"<DelayTime>+12</DelayTime>", 12},
      {"<DelayTime>2147483647</DelayTime>", 2147483647},
      {"<DelayTime>-2147483648</DelayTime>", -2147483647 - 1},
      {"<Other>1</Other>", 99},  // absent: the field keeps its value
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReadSoapInteger(c.Element, 99), c.Expected) << c.Element;
}

TEST(SoapParameterReader, MalformedOrOutOfRangeIntegersAreRefusedByName) {
  for (const std::string text :
       {"abc", "99999999999", "2147483648", "-2147483649", "1.5", "0x10", "$10", "5 5", "-", ""}) {
    try {
      ReadSoapInteger("<DelayTime>" + text + "</DelayTime>", 0);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message, "'" + text + "' is not a valid integer value for 'DelayTime'");
    }
  }
  // An empty element is present but holds no integer.
  EXPECT_THROW(ReadSoapInteger("<DelayTime/>", 0), EConvertError);
}

// Reads the integer "MessageCount" from the JSON body `body` through the
// JSON parameter reader.
std::int32_t ReadJSONInteger(const std::string& body) {
  test::TTestBinding binding("cls=json&jsonmethod=X", body);
  THttpRequest request(binding);
  THttpResponse response(binding);
  TJSONServer server(request, response);
  server.JSONRequest = JSON_Parse(body);
  TJSONParameterReader in(server);
  std::int32_t value = 99;
  in.Integer("MessageCount", value);
  return value;
}

TEST(JSONParameterReader, IntegersAreIntegerNumbers) {
  const struct {
    const char* Body;
    std::int32_t Expected;
  } cases[] = {
      {R"({"MessageCount":5})", 5},
      {R"({"MessageCount":-7})", -7},
      {R"({"MessageCount":2147483647})", 2147483647},
      {R"({"MessageCount":-2147483648})", -2147483647 - 1},
      {R"({"MessageCount":null})", NilInteger},
      {R"({"Other":1})", NilInteger},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReadJSONInteger(c.Body), c.Expected) << c.Body;
}

TEST(JSONParameterReader, WhatIsNoIntegerIsRefusedByNameAndKind) {
  const struct {
    const char* Value;
    const char* Kind;
  } cases[] = {
      {"1.5", "a number with a fraction or an exponent"},
      {"5.0", "a number with a fraction or an exponent"},
      {"1e3", "a number with a fraction or an exponent"},
      {"\"5\"", "a string"},
      {"\"1e3\"", "a string"},
      {"\"\"", "a string"},
      {"true", "a boolean"},
      {"[5]", "an array"},
      {"{}", "an object"},
  };
  for (const auto& c : cases) {
    const std::string body = std::string("{\"MessageCount\":") + c.Value + "}";
    try {
      ReadJSONInteger(body);
      ADD_FAILURE() << "accepted " << c.Value;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message,
                std::string("Parameter 'MessageCount' must be an integer, not ") + c.Kind);
    }
  }
  for (const char* value : {"2147483648", "-2147483649", "99999999999999999999"}) {
    try {
      ReadJSONInteger(std::string("{\"MessageCount\":") + value + "}");
      ADD_FAILURE() << "accepted " << value;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message, "Parameter 'MessageCount' is outside the 32-bit integer range");
    }
  }
}

}  // namespace
}  // namespace qoro
