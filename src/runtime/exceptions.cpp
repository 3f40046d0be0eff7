/*
 * Every raising function here ends in one of two throws: the RaiseError form taking a user text
 * and a message throws ETNLException, and RaiseClientError throws ETNLClientException. The other
 * RaiseError forms only prepare their texts, by formatting or by describing a caught exception,
 * and pass them on. HandleContextException sits at an operation's boundary: it lets those two
 * types through and converts the rest by way of the wrapping form.
 */
#include "runtime/exceptions.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "runtime/context_stack.h"

namespace qoro {

// Context is read from the stack during construction, so the exception must be created before the
// operation pops its name.
ETNLException::ETNLException(const std::string& message, const std::string& user_message,
                             std::int32_t error_code, TLogLevel level)
    : EExceptionWithCode(message.empty() ? user_message : message, error_code),
      Context(ContextStack().AsString("")),
      UserMessage(user_message),
      LogLevel(level) {}

std::string ExceptionClassName(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Exception*>(&e))
    return own->ClassName();
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so the pointer has to be released with free,
  // not delete. If it fails, the mangled name is returned instead.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

namespace {

// The text of any exception: Message for ours, what() for foreign ones.
std::string ExceptionMessage(const std::exception& e) {
  // Reading Message directly keeps text after an embedded NUL, where the C string from what()
  // would end.
  if (const auto* own = dynamic_cast<const Exception*>(&e))
    return own->Message;
  const char* text = e.what();
  return text ? text : "";
}

}  // namespace

// The empty first argument selects the form with a user text, so UserMessage stays empty and only
// Message is filled.
void RaiseError(const std::string& message, std::int32_t error_code, TLogLevel level) {
  RaiseError(std::string(), message, error_code, level);
}

void RaiseError(const std::string& message, const TFormatArgs& args, std::int32_t error_code,
                TLogLevel level) {
  RaiseError(std::string(), Format(message, args), error_code, level);
}

void RaiseError(const std::string& user_message, const std::string& message,
                const TFormatArgs& args, std::int32_t error_code, TLogLevel level) {
  RaiseError(user_message, Format(message, args), error_code, level);
}

void RaiseError(const std::string& message, std::initializer_list<TFormatArg> args,
                std::int32_t error_code, TLogLevel level) {
  RaiseError(std::string(), Format(message, TFormatArgs(args)), error_code, level);
}

void RaiseError(const std::string& user_message, const std::string& message,
                std::initializer_list<TFormatArg> args, std::int32_t error_code, TLogLevel level) {
  RaiseError(user_message, Format(message, TFormatArgs(args)), error_code, level);
}

void RaiseError(const std::string& user_message, const std::string& message,
                std::int32_t error_code, TLogLevel level) {
  throw ETNLException(message, user_message, error_code, level);
}

void RaiseError(const std::string& user_message, const std::exception& e, std::int32_t error_code,
                TLogLevel level) {
  // Code, level and context come from this call, not from the wrapped exception. "Save: " around
  // UserMessage "disk full" gives "Save: disk full", so the caller supplies any separator.
  if (const auto* tnl = dynamic_cast<const ETNLException*>(&e)) {
    RaiseError(user_message + tnl->UserMessage, tnl->Message, error_code, level);
  }
  // The foreign text is passed as an argument, not as the format, so a "%" in it is copied
  // literally.
  RaiseError(user_message, Format("%s - %s", {ExceptionClassName(e), ExceptionMessage(e)}),
             error_code, level);
}

void RaiseError(const std::exception& e, std::int32_t error_code, TLogLevel level) {
  RaiseError(std::string(), e, error_code, level);
}

void RaiseClientError(const std::string& text, std::int32_t error_code, TLogLevel level) {
  throw ETNLClientException(text, error_code, level);
}

void HandleContextException(std::exception_ptr e) {
  // std::rethrow_exception needs a non-null pointer, and std::current_exception() gives null when
  // nothing is being handled.
  if (!e)
    RaiseError("HandleContextException called without an exception", 0, llError);
  try {
    std::rethrow_exception(e);
  } catch (const ETNLException&) {
    // A bare throw passes on the same object, keeping the code and context of the original raise.
    // These two handlers must stand before the std::exception one, which would catch both types
    // too.
    throw;
  } catch (const ETNLClientException&) {
    throw;
  } catch (const std::exception& other) {
    RaiseError(other, 0, llError);
  } catch (...) {
    // Not derived from std::exception: nothing but its type is known.
    RaiseError(std::string(), "Unknown exception - unknown exception", 0, llError);
  }
}

}  // namespace qoro
