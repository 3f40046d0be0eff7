// The small types shared by the application object, the catalog and the
// bindings: how the application is hosted, in which mode it runs, and the
// fatal stop of start-up.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/exceptions.h"

namespace qoro {

// How the application is hosted; fixed by the packed resource file.
enum TPlexaType : std::uint8_t {
  xtStandAlone = 0,    // runs a web server of its own
  xtTarnelPlugin = 1,  // a plug-in loaded by a master Plexa (qoro-server)
  xtIISPlugin = 2,     // an ISAPI extension
  xtApachePlugin = 3,  // an Apache 2 module
};

// The mode the Plexa runs in; worked out once, on first request.
enum TRunMode : std::uint8_t {
  rmMaster = 0,
  rmWorker = 1,
  rmService = 2,
  rmApacheCmd = 3,
  rmDebug = 4,
  rmPlugIn = 5,
  rmUnknown = 6,
};

// "(ServerMode=Plugin)" and the like; empty for rmUnknown.
std::string RunModeLabel(TRunMode mode);

// Start-up cannot go on (missing or malformed resource file, unreachable
// required database, cache folder that cannot be made, busy port): the fatal
// line has been logged already and the host process must end with status 1.
// Raised by the catalog and the Plexa; StartupProc ends the process on it.
class EPlexaFatalStop : public Exception {
 public:
  using Exception::Exception;
  std::string ClassName() const override { return "EPlexaFatalStop"; }
};

// Logs `message` at fatal level, then raises EPlexaFatalStop with it.
[[noreturn]] void RaiseFatalStop(const std::string& message);

}  // namespace qoro
