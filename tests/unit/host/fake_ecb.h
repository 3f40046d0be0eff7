// An extension control block of our own, as a host builds it, whose
// callbacks record what the library writes: the headers handed to
// ServerSupportFunction, the bytes given to WriteClient, and the body read
// through ReadClient.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qoro/extension.h"

namespace qoro::test {

class TFakeECB {
 public:
  // `available` is the number of body bytes already in the block; the rest
  // comes from ReadClient. -1: the whole body.
  TFakeECB(std::string method, std::string url, std::string query, std::string body = "",
           long available = -1)
      : FMethod(std::move(method)), FQuery(std::move(query)), FBody(std::move(body)) {
    Variables["URL"] = std::move(url);
    std::memset(&Block, 0, sizeof Block);
    Block.cbSize = sizeof Block;
    Block.ConnID = this;
    Block.lpszMethod = FMethod.data();
    Block.lpszQueryString = FQuery.data();
    Block.lpszPathInfo = FPathInfo.data();
    Block.cbTotalBytes = static_cast<DWORD>(FBody.size());
    Block.cbAvailable = static_cast<DWORD>(
        available < 0 ? FBody.size() : std::min<std::size_t>(available, FBody.size()));
    Block.lpbData = reinterpret_cast<unsigned char*>(FBody.data());
    FReadPosition = Block.cbAvailable;
    Block.GetServerVariable = &GetServerVariable;
    Block.WriteClient = &WriteClient;
    Block.ReadClient = &ReadClient;
    Block.ServerSupportFunction = &ServerSupportFunction;
    if (!FBody.empty())
      Variables["CONTENT_LENGTH"] = std::to_string(FBody.size());
  }
  TFakeECB(const TFakeECB&) = delete;
  TFakeECB& operator=(const TFakeECB&) = delete;

  EXTENSION_CONTROL_BLOCK Block;
  std::map<std::string, std::string> Variables;
  // What the library sent.
  std::string Status;      // status string of HSE_REQ_SEND_RESPONSE_HEADER
  std::string HeaderText;  // header text of HSE_REQ_SEND_RESPONSE_HEADER
  int HeaderCalls = 0;
  std::string Written;  // every WriteClient byte, in order
  int ReadClientCalls = 0;
  bool FlushFlagSet = false;
  // ReadClient hands out at most this many bytes per call.
  std::size_t ReadChunk = 3;

  static TFakeECB& Of(HCONN conn) { return *static_cast<TFakeECB*>(conn); }

 private:
  static BOOL GetServerVariable(HCONN conn, char* name, void* buffer, DWORD* size) {
    auto& self = Of(conn);
    auto it = self.Variables.find(name);
    if (it == self.Variables.end())
      return 0;
    if (it->second.size() + 1 > *size) {
      *size = static_cast<DWORD>(it->second.size() + 1);
      return 0;
    }
    std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
    *size = static_cast<DWORD>(it->second.size() + 1);
    return 1;
  }
  static BOOL WriteClient(HCONN conn, void* buffer, DWORD* bytes, DWORD) {
    Of(conn).Written.append(static_cast<const char*>(buffer), *bytes);
    return 1;
  }
  static BOOL ReadClient(HCONN conn, void* buffer, DWORD* size) {
    auto& self = Of(conn);
    ++self.ReadClientCalls;
    const std::size_t left = self.FBody.size() - self.FReadPosition;
    const std::size_t n = std::min<std::size_t>({left, *size, self.ReadChunk});
    std::memcpy(buffer, self.FBody.data() + self.FReadPosition, n);
    self.FReadPosition += n;
    *size = static_cast<DWORD>(n);
    return 1;
  }
  static BOOL ServerSupportFunction(HCONN conn, DWORD request, void* buffer, DWORD*,
                                    DWORD* data_type) {
    auto& self = Of(conn);
    if (request == HSE_REQ_SEND_RESPONSE_HEADER) {
      ++self.HeaderCalls;
      self.Status = buffer ? static_cast<const char*>(buffer) : "";
      self.HeaderText = data_type ? reinterpret_cast<const char*>(data_type) : "";
      return 1;
    }
    if (request == 1043) {
      self.FlushFlagSet = buffer != nullptr;
      return 1;
    }
    return 0;
  }

  std::string FMethod;
  std::string FQuery;
  std::string FPathInfo;
  std::string FBody;
  std::size_t FReadPosition = 0;
};

}  // namespace qoro::test
