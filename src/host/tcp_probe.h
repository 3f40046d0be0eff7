// Probes of local TCP ports: whether a port can be bound (the port check of
// the stand-alone modes) and whether something accepts on it (the browser
// launch waiting for the web server). IPv4 addresses in host byte order
// (INADDR_LOOPBACK, INADDR_ANY). Thread-safe; none raises.
#pragma once

#include <cstdint>

namespace qoro {

// Whether a TCP socket can be bound to `address`:`port` now.
bool CanBindTcp(std::uint32_t address, std::int32_t port);
// Whether a connection to `address`:`port` is accepted now.
bool AcceptsTcp(std::uint32_t address, std::int32_t port);

}  // namespace qoro
