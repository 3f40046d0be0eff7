// Text from outside on its way into the log.
//
// Log lines carry texts that callers chose: decoded query strings, channel
// and listener names, exception messages that quote them. A line break in
// such a text would let a caller write lines that read as entries of their
// own (a forged "ERROR" or "INFO" line), and other control characters can
// rewrite what a terminal shows. The pattern appenders therefore pass every
// text they insert through EscapeLogText, so that one event is always one
// line. Session identifiers are credentials: they are never written to a
// log or echoed to a caller whole (MaskSessionID).
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace qoro {

// `text` with every control character (bytes 0-31 and 127) written as an
// escape: CR as "\r", LF as "\n", tab as "\t", any other as "\xHH" (two
// upper-case hex digits). Every other byte, backslash included, is kept.
std::string EscapeLogText(std::string_view text);

// A session identifier fit for a log line or an error text: its first four
// characters followed by "****", or "****" alone when it is shorter than
// nine characters; empty stays empty. Control characters are escaped.
std::string MaskSessionID(std::string_view session_id);

}  // namespace qoro
