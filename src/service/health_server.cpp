/*
 * Answers a health request by probing the event store, the identity service and the background
 * worker, and folding the results into one JSON object and one status code. The two remote probes
 * run through process-wide bounded checks against a shared deadline, while the worker is judged
 * directly from the time its last pass ended. A probe signals failure by throwing; its outcome is
 * then turned into the same part result that the worker check builds itself, so CheckHealth can
 * join all parts alike.
 */
#include "service/health_server.h"

#include <cstdio>
#include <memory>

#include "data/db_recordset.h"
#include "data/service_connector.h"
#include "identity/identity_client.h"
#include "rpc/json_server.h"
#include "runtime/exceptions.h"
#include "service/background_worker.h"
#include "service/bounded_check.h"
#include "service/queue_manager.h"

namespace qoro {

namespace {

struct TPartResult {
  bool Ok = false;
  std::string Json;  // the members after "ok"
};

// Three decimals give millisecond resolution: 0.0024 becomes "0.002".
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// The checks live as long as the process: their threads may outlast a
// request.
TBoundedCheck& EventStoreCheck() {
  // The object is allocated and never deleted, so no destructor runs at process exit while a
  // check's thread may still be using it.
  static TBoundedCheck& check = *new TBoundedCheck();
  return check;
}

TBoundedCheck& IdentityCheck() {
  static TBoundedCheck& check = *new TBoundedCheck();
  return check;
}

void QueryEventStore() {
  // The local shared_ptr keeps the connector alive until the query ends, even if the global one is
  // replaced meanwhile.
  std::shared_ptr<TDatabaseServiceConnector> connector = gvConnector.load();
  if (!connector)
    throw Exception("Qoro was not initialized. Call InitializeQoro method");
  std::unique_ptr<TDatabaseServiceConnection> connection = connector->CreateConnection();
  std::unique_ptr<TAnyDBRecordset> rows =
      connection->CreateDBRecordset("SELECT COUNT(*) FROM tbl_Listener");
  // The count itself is not read: opening without an exception is the whole test.
  rows->Open();
}

void AskIdentityService() {
  std::unique_ptr<TISClient> client = CreateISClient(nullptr);
  try {
    client->CheckConnection();
  } catch (...) {
    // The client goes back through DestroyISClient on both paths; the rethrow lets the failure
    // reach the check's outcome.
    DestroyISClient(std::move(client));
    throw;
  }
  DestroyISClient(std::move(client));
}

TPartResult Describe(const TBoundedCheck::TOutcome& outcome) {
  TPartResult part;
  part.Ok = outcome.Ok;
  // A time-out is tested first so that it gets its own text; 3000 ms / 1000 gives "no answer
  // within 3 s".
  if (outcome.TimedOut) {
    part.Json = ",\"error\":\"no answer within " +
                std::to_string(cHealthCheckTimeout.count() / 1000) + " s\"";
  } else if (!outcome.Ok) {
    part.Json = ",\"error\":\"failed: " + EncodeJsonString(outcome.Error) + "\"";
  }
  part.Json += ",\"seconds\":" + Number(outcome.Seconds);
  return part;
}

TPartResult CheckWorker() {
  TPartResult part;
  TBackgroundWorker* worker = gvBackgroundWorker();
  if (worker == nullptr) {
    part.Json = ",\"error\":\"not running\"";
    return part;
  }
  const std::int64_t end_ns = worker->LastPassEndNs();
  // 0 stands for "no pass yet"; taken as a time it would give a meaningless age.
  if (end_ns == 0) {
    part.Json = ",\"error\":\"no pass finished yet\"";
    return part;
  }
  const auto ago =
      std::chrono::steady_clock::now().time_since_epoch() - std::chrono::nanoseconds(end_ns);
  const double ago_seconds = std::chrono::duration<double>(ago).count();
  // The interval is in milliseconds: 5000 gives 50 s, so the 60 s minimum holds, while 10000 gives
  // 100 s.
  const auto deadline = std::max<std::chrono::milliseconds>(
      cWorkerPassDeadline, std::chrono::milliseconds(worker->WakeupInterval * 10));
  part.Ok = ago < deadline;
  if (!part.Ok)
    part.Json =
        ",\"error\":\"no pass for " + std::to_string(static_cast<long long>(ago_seconds)) + " s\"";
  // A failed last pass is reported here but does not change Ok; only the pass's age does.
  part.Json += ",\"lastPassSecondsAgo\":" + Number(ago_seconds) +
               ",\"lastPassFailed\":" + (worker->LastPassFailed() ? "true" : "false");
  return part;
}

}  // namespace

std::string CheckHealth(bool& ok) {
  // Both remote parts run at the same time; the answer waits for them
  // together at most cHealthCheckTimeout.
  const auto deadline = std::chrono::steady_clock::now() + cHealthCheckTimeout;
  // Both checks start before either is waited for; otherwise their waiting times would add up.
  const TBoundedCheck::TTicket store = EventStoreCheck().Start(&QueryEventStore);
  const TBoundedCheck::TTicket identity = IdentityCheck().Start(&AskIdentityService);
  const std::pair<const char*, TPartResult> parts[] = {
      {"eventStore", Describe(TBoundedCheck::Wait(store, deadline))},
      {"identityService", Describe(TBoundedCheck::Wait(identity, deadline))},
      {"backgroundWorker", CheckWorker()},
  };
  ok = true;
  std::string checks;
  for (const auto& [name, part] : parts) {
    ok = ok && part.Ok;
    checks += std::string(checks.empty() ? "" : ",") + "\"" + name +
              "\":{\"ok\":" + (part.Ok ? "true" : "false") + part.Json + "}";
  }
  return std::string("{\"status\":\"") + (ok ? "ok" : "failing") + "\",\"checks\":{" + checks +
         "}}";
}

void THealthServer::Execute() {
  bool ok = false;
  const std::string report = CheckHealth(ok);
  Response.SetStatusCode(ok ? 200 : 503);
  Response.ContentType = "application/json";
  Response.WriteString(report + "\n");
}

void RegisterHealthServerClass() {
  RegisterCustomHttpServerClass("health", &CreateHttpServer<THealthServer>);
}

}  // namespace qoro
