// GUIDs: 36-character upper-case texts in groups 8-4-4-4-12, no braces.
#pragma once

#include <string>

namespace qoro {

// A new random GUID. Thread-safe.
std::string NewGUID();

// A new time-ordered GUID (RFC 9562 version 7): the Unix time in
// milliseconds in the first 12 hex digits, then 74 random bits. GUIDs made
// in a later millisecond sort after earlier ones, so rows keyed by them are
// added at the end of an index instead of on a random page of it. Thread-safe.
std::string NewTimeOrderedGUID();

}  // namespace qoro
