// GUIDs: 36-character upper-case texts in groups 8-4-4-4-12, no braces.
#pragma once

#include <string>

namespace qoro {

// A new random GUID. Thread-safe.
std::string NewGUID();

// A new time-ordered GUID (RFC 9562 version 7): the Unix time in
// milliseconds in the first 12 hex digits, the version digit 7, a counter
// within the millisecond in the next 3 digits, then 62 random bits. Within
// one process every GUID sorts after the one made before it (by any
// thread), so rows keyed by them are added at the end of an index instead
// of on a random page of it, and a list of them made in a row sorts in the
// order it was made: the first 18 characters alone sort that way (the event
// store breaks ties of time with them). GUIDs of different processes made
// in one millisecond sort in no set order. Thread-safe.
std::string NewTimeOrderedGUID();

}  // namespace qoro
