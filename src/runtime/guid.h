// GUIDs: 36-character upper-case texts in groups 8-4-4-4-12, no braces.
#pragma once

#include <string>

namespace qoro {

// A new random GUID. Thread-safe.
std::string NewGUID();

}  // namespace qoro
