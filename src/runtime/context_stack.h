// The per-thread context stack: a short, indented trail of what the current
// thread is doing (which server, which web method, which identity call).
// ETNLException captures it when raised and the logger appends it to every
// logged exception. All state is thread-local; the single TContextStack
// object is only a handle to it and needs no lock.
#pragma once

#include <string>

#include "runtime/format.h"

namespace qoro {

class TContextStack {
 public:
  // Creates the thread's trail if it has none, increments the nesting
  // counter and sets the description (a nested call overwrites it).
  void Initialize(const std::string& description);
  // Decrements the counter; at 0 clears the description and frees the trail.
  void Finalize();
  bool IsInitialized() const;
  // Append one entry; no effect when the thread is not initialized.
  void Push(const std::string& text);
  void Push(const std::string& format, const TFormatArgs& args);
  // Removes the last entry; no effect when not initialized or empty.
  void Pop();
  // The description + CR LF, then each entry indented by depth + CR LF, then
  // (when not empty) the extra text indented by the entry count.
  std::string AsString(const std::string& extra = "") const;
};

// The single context stack handle.
TContextStack& ContextStack();

// Pushes on construction and pops on destruction: the guaranteed clean-up
// block of an operation.
class TContextGuard {
 public:
  explicit TContextGuard(const std::string& text) { ContextStack().Push(text); }
  ~TContextGuard() { ContextStack().Pop(); }
  TContextGuard(const TContextGuard&) = delete;
  TContextGuard& operator=(const TContextGuard&) = delete;
};

}  // namespace qoro
