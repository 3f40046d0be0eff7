// An in-memory hosting-server binding for the per-request server tests: it
// stands in for the web server (IIS, Apache, qoro-server) that cannot run
// inside a unit test, and records what the library sends back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/server_implementation.h"

namespace qoro::test {

// Query, body and method are fixed by the constructor, and what the library sends ends up in
// Status, Sent and SentHeaders. The fields are public so that a test can adjust the input or
// inspect the output directly.
class TTestBinding : public THttpServerImplementation {
 public:
  TTestBinding(std::string query, std::string body, std::string method = "POST")
      : Query(std::move(query)), Body(std::move(body)), Method(std::move(method)) {
    // Uses the member Body, since the parameter of the same purpose has been moved from. A body of
    // "{}" gives "2"; changing Body later does not update this field.
    Fields["CONTENT_LENGTH"] = std::to_string(Body.size());
  }

  std::int32_t GetProperty_StatusCode() const override { return Status; }
  void SetProperty_StatusCode(std::int32_t code) override { Status = code; }
  char* GetProperty_LogData() override { return nullptr; }
  void SetProperty_LogData(const char*) override {}
  std::string GetProperty_RequestMethod() const override { return Method; }
  std::string GetProperty_PathInfo() const override { return ""; }
  std::string GetProperty_QueryString() const override { return Query; }
  // Points into Body without copying, so it holds only until Body is changed or the binding is
  // destroyed.
  const unsigned char* GetProperty_Buffer() override {
    return reinterpret_cast<const unsigned char*>(Body.data());
  }
  std::int32_t GetProperty_BufferSize() override { return static_cast<std::int32_t>(Body.size()); }
  std::string GetProperty_URL() override { return Url; }
  // Successive calls accumulate in Sent. The length must not be negative, because the cast to
  // size_t would turn it into a huge count.
  bool SendData(const void* data, std::int32_t length) override {
    Sent.append(static_cast<const char*>(data), static_cast<size_t>(length));
    return true;
  }
  // The lookup is exact and case-sensitive, and an unknown field reads as an empty string, just
  // like a field that is present but empty.
  std::string GetFieldByName(const std::string& name) override {
    const auto found = Fields.find(name);
    return found == Fields.end() ? std::string() : found->second;
  }
  bool HandlePlugin(TPlugInEntryProc, TRequestResult&) override { return false; }
  std::int32_t NativeRequestResult(TRequestResult result) override { return result; }
  // Replaces earlier lines, so only the last call's headers remain.
  void SendHeaders(const std::vector<std::string>& lines) override { SentHeaders = lines; }
  bool WantRedirects() override { return false; }
  std::string GetAsText() override { return Body; }

  std::string Query;
  std::string Body;
  std::string Method;
  std::string Url = "/Qoro.so";
  std::map<std::string, std::string> Fields;
  std::int32_t Status = 200;
  std::string Sent;
  std::vector<std::string> SentHeaders;
};

}  // namespace qoro::test
