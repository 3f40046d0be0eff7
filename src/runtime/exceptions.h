// The framework's exception classes and the functions that raise them.
//
// Every error in the system is an exception. Framework code raises
// ETNLException through RaiseError; it carries an error code, a text for the
// end user, the level it is to be logged at and the context trail of the
// thread that raised it (captured when the exception is created). Errors
// caused by the caller are ETNLClientException, raised by RaiseClientError.
//
// An operation pushes its name on the context stack, wraps whatever escapes
// with HandleContextException (CallWrapped), and pops in a clean-up step, so that anything
// leaving it is an ETNLException or an ETNLClientException.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>

#include "runtime/format.h"
#include "runtime/log_level.h"

namespace qoro {

// The runtime's base exception: carries Message.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : Message(std::move(message)) {}
  const char* what() const noexcept override { return Message.c_str(); }
  // The class name that logs and wrapped messages show ("ETNLException").
  virtual std::string ClassName() const { return "Exception"; }

  std::string Message;
};

// Raised by conversions of text to numbers or dates, and by Format.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
  std::string ClassName() const override { return "EConvertError"; }
};

// Raised by an invalid type cast (for example a JSON value of the wrong kind).
class EInvalidCast : public Exception {
 public:
  using Exception::Exception;
  std::string ClassName() const override { return "EInvalidCast"; }
};

class EExceptionWithCode : public Exception {
 public:
  EExceptionWithCode(std::string message, std::int32_t error_code)
      : Exception(std::move(message)), ErrorCode(error_code) {}
  std::string ClassName() const override { return "EExceptionWithCode"; }

  std::int32_t ErrorCode;
};

class ETNLException : public EExceptionWithCode {
 public:
  // Message is `message`, or `user_message` when `message` is empty. Context
  // is the raising thread's context trail, taken now.
  ETNLException(const std::string& message, const std::string& user_message,
                std::int32_t error_code, TLogLevel level);
  std::string ClassName() const override { return "ETNLException"; }

  std::string Context;
  std::string UserMessage;
  TLogLevel LogLevel;
};

class ETNLClientException : public EExceptionWithCode {
 public:
  ETNLClientException(std::string message, std::int32_t error_code, TLogLevel level)
      : EExceptionWithCode(std::move(message), error_code), LogLevel(level) {}
  std::string ClassName() const override { return "ETNLClientException"; }

  TLogLevel LogLevel;
};

// The class name of any exception: ClassName() for ours, the demangled type
// name for foreign ones.
std::string ExceptionClassName(const std::exception& e);

// The six RaiseError forms. All raise ETNLException.
[[noreturn]] void RaiseError(const std::string& message, std::int32_t error_code, TLogLevel level);
[[noreturn]] void RaiseError(const std::string& message, const TFormatArgs& args,
                             std::int32_t error_code, TLogLevel level);
[[noreturn]] void RaiseError(const std::string& user_message, const std::string& message,
                             const TFormatArgs& args, std::int32_t error_code, TLogLevel level);
[[noreturn]] void RaiseError(const std::string& user_message, const std::string& message,
                             std::int32_t error_code, TLogLevel level);
// The formatted forms again for braced argument lists: RaiseError("Listener
// %s not found", {name}, 1, llError). Without them {"L1", 3} could also
// build the std::string of the other four-argument form.
[[noreturn]] void RaiseError(const std::string& message, std::initializer_list<TFormatArg> args,
                             std::int32_t error_code, TLogLevel level);
[[noreturn]] void RaiseError(const std::string& user_message, const std::string& message,
                             std::initializer_list<TFormatArg> args, std::int32_t error_code,
                             TLogLevel level);
// Wraps `e`: an ETNLException keeps its Message and gets `user_message`
// followed directly by its old UserMessage; anything else becomes
// "<class> - <message>".
[[noreturn]] void RaiseError(const std::string& user_message, const std::exception& e,
                             std::int32_t error_code, TLogLevel level);
[[noreturn]] void RaiseError(const std::exception& e, std::int32_t error_code, TLogLevel level);

[[noreturn]] void RaiseClientError(const std::string& text, std::int32_t error_code,
                                   TLogLevel level);

// For use inside a catch block: re-raises an ETNLException or
// ETNLClientException unchanged, and wraps anything else with
// RaiseError(e, 0, llError).
[[noreturn]] void HandleContextException(std::exception_ptr e = std::current_exception());

// Runs `work` and returns what it returns; whatever it raises leaves through
// HandleContextException, so that only ETNLException and
// ETNLClientException come out:
//
//   return CallWrapped([&] { return FIntf->GetUser(id); });
template <class F>
auto CallWrapped(F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (...) {
    HandleContextException();
  }
}

}  // namespace qoro
