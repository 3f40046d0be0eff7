// "cls=health": whether this service can do its work, for load balancers
// and supervisors. No session is needed and nothing secret is shown.
//
// Three parts are checked on every request:
//   eventStore        a query on the event store answers
//                     (SELECT COUNT(*) FROM tbl_Listener);
//   identityService   the identity service answers TestConnection;
//   backgroundWorker  the worker runs and finished a pass within its
//                     expected time (cWorkerPassDeadline, or ten wake-up
//                     intervals when that is longer).
// The first two run through a TBoundedCheck each: the answer waits at most
// cHealthCheckTimeout per part. The answer is 200 with
//   {"status":"ok","checks":{"eventStore":{"ok":true,"seconds":0.002},...}}
// when every part is well, otherwise 503 with "status":"failing" and each
// failing part carrying "ok":false and an "error" text ("no answer within
// 3 s", "failed: EDatabaseError", "no pass for 75 s", ...).
// Content type "application/json"; never cached.
//
// Thread-safe: any number of requests may check at once.
#pragma once

#include <chrono>
#include <string>

#include "host/http_server.h"

namespace qoro {

inline constexpr std::chrono::milliseconds cHealthCheckTimeout{3000};
inline constexpr std::chrono::seconds cWorkerPassDeadline{60};

class THealthServer : public THttpServer {
 public:
  using THttpServer::THttpServer;
  std::string ClassName() const override { return "THealthServer"; }
  void Execute() override;
};

// Runs the three checks (bounded as above) and returns the answer's JSON
// object; `ok` tells whether every part is well.
std::string CheckHealth(bool& ok);

// Adds "health" to the custom server classes. Call once at library load.
void RegisterHealthServerClass();

}  // namespace qoro
