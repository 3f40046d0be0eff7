/*
 * Keeps one counter, one description and one list of entries per thread, and the TContextStack
 * methods work on those, so a thread sees only its own trail. The list exists while the counter is
 * above zero, which is why Push, Pop and AsString test IsInitialized before they dereference it.
 * Initialize and Finalize must therefore be paired on the same thread.
 */
#include "runtime/context_stack.h"

#include <memory>
#include <vector>

namespace qoro {
namespace {

// The thread's context: all of it is thread-local, so no lock guards it.
thread_local std::string tvContextDescription;
thread_local std::unique_ptr<std::vector<std::string>> tvContextTrail;
thread_local int tvContextCounter = 0;

// For k = 2 the result is eight spaces and then "|____"; k = 0, reached when extra text follows an
// empty trail, gives four spaces.
std::string Indent(std::size_t k) {
  std::string text;
  text.reserve(4 * k + 5);
  for (std::size_t i = 0; i < k; ++i)
    text += "    ";
  text += k > 0 ? "|____" : "    ";
  return text;
}

}  // namespace

void TContextStack::Initialize(const std::string& description) {
  if (!tvContextTrail)
    tvContextTrail = std::make_unique<std::vector<std::string>>();
  ++tvContextCounter;
  tvContextDescription = description;
}

void TContextStack::Finalize() {
  // A surplus Finalize is ignored, so the counter cannot go below zero.
  if (tvContextCounter <= 0)
    return;
  if (--tvContextCounter == 0) {
    tvContextDescription.clear();
    tvContextTrail.reset();
  }
}

bool TContextStack::IsInitialized() const {
  return tvContextCounter > 0;
}

void TContextStack::Push(const std::string& text) {
  if (IsInitialized())
    tvContextTrail->push_back(text);
}

void TContextStack::Push(const std::string& format, const TFormatArgs& args) {
  if (IsInitialized())
    tvContextTrail->push_back(Format(format, args));
}

void TContextStack::Pop() {
  if (IsInitialized() && !tvContextTrail->empty())
    tvContextTrail->pop_back();
}

std::string TContextStack::AsString(const std::string& extra) const {
  std::string text = tvContextDescription + "\r\n";
  if (!IsInitialized())
    return text;
  const std::vector<std::string>& trail = *tvContextTrail;
  for (std::size_t i = 0; i < trail.size(); ++i)
    text += Indent(i + 1) + trail[i] + "\r\n";
  if (!extra.empty())
    text += Indent(trail.size()) + extra;
  return text;
}

TContextStack& ContextStack() {
  static TContextStack gvContextStack;
  return gvContextStack;
}

}  // namespace qoro
