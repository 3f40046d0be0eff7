// The debug monitor: a viewer run by the parent process that shows log
// lines and call records as they happen. Its receiver is the Unix datagram
// socket /tmp/TarnelIPCMessageWindow<parent pid>; when nobody listens there
// every send is dropped silently. /tmp is shared with every user, so the
// path is used only when it is a socket (not a symbolic link, not another
// kind of file) owned by this process's user; anything else is treated as
// no monitor. Thread-safe; nothing here raises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qoro {

// The data identifier of a debug-monitor text message.
inline constexpr std::uint32_t cIPCMessageDebugText = 8193;
// Longest debug-monitor record; longer ones are cut (LimitDebugRecord).
inline constexpr std::size_t cMaxDebugRecordLength = 64512;
inline constexpr char cDebugRecordTooLarge[] = "<!-- Message Too Large --!>";

// "_PauseDebugger" (any case) goes to standard error, where a debugger
// watching the process sees it; any other text goes to the debug monitor
// through SendIPCMessage(cIPCMessageDebugText, text).
void DebugOut(const std::string& text);

// Sends `text` followed by a NUL byte as one datagram to the debug
// monitor's socket. Drops the text silently when the socket does not
// exist or is not ours (IsOwnSocket), nobody receives on it, or its queue
// is full (a stalled monitor must not stall the caller). `data_id` tells
// the kind of message; the monitor receives only text messages, so it is
// not sent along.
void SendIPCMessage(std::uint32_t data_id, const std::string& text);

// The socket path of the debug monitor of this process's parent.
std::string DebugMonitorSocketPath();

// True when `path` is a socket owned by this process's effective user; a
// symbolic link (to whatever) is not.
bool IsOwnSocket(const std::string& path);

// `record` cut to cMaxDebugRecordLength characters with
// cDebugRecordTooLarge appended when longer; unchanged otherwise. For the
// servers' JSON, SOAP and HTTP monitor records.
std::string LimitDebugRecord(const std::string& record);

}  // namespace qoro
