// Seams through which the host code (the application object and its
// catalog) tells the runtime what only the host knows: where the log files
// go, the application's name and whether the Plexa is running.
//
// The host sets them once at start-up, before it starts threads; tests set
// them to point the logs at a temporary folder. Setting and reading are
// thread-safe. A provider is called on the thread that needs the value,
// sometimes while the logger's lock is held, so it must not log.
#pragma once

#include <functional>
#include <string>

namespace qoro {

using TStringProvider = std::function<std::string()>;
using TBoolProbe = std::function<bool()>;

// The log directory. Default (also after setting an empty function):
// "<current directory>/Log/".
void SetLogDirectoryProvider(TStringProvider provider);
// The application name that log file names and log lines carry.
// Default: "Qoro".
void SetApplicationNameProvider(TStringProvider provider);
// Whether the Plexa's IsRunning flag is set. Default: false.
void SetPlexaRunningProbe(TBoolProbe probe);

// The current answers of the seams above.
std::string HostLogDirectory();
std::string HostApplicationName();
bool HostPlexaIsRunning();

}  // namespace qoro
