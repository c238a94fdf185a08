#pragma once
// pv::Error: the project's one error type. Carries a short code, a message,
// the class name callers and crash reports see, where it was thrown, an
// optional cause and a JSON object of extra attributes.
#include <exception>
#include <source_location>
#include <string>

#include "core/common/json.h"

namespace pv {

class Error : public std::exception {
 public:
  explicit Error(std::string code, std::string message = {}, Json attributes = Json::object(),
                 std::exception_ptr cause = nullptr, std::source_location where = std::source_location::current());
  ~Error() override = default;

  const char* what() const noexcept override { return _what.c_str(); }
  const std::string& code() const noexcept { return _code; }
  const std::string& message() const noexcept { return _message; }
  // Short class name without namespace ("BackendError").
  virtual std::string class_name() const { return "Error"; }
  const Json& attributes() const noexcept { return _attributes; }
  Json& attributes() noexcept { return _attributes; }
  std::exception_ptr cause() const noexcept { return _cause; }
  const std::source_location& where() const noexcept { return _where; }

 private:
  std::string _code;
  std::string _message;
  std::string _what;
  Json _attributes;
  std::exception_ptr _cause;
  std::source_location _where;
};

// Declares a named subclass of pv::Error: PV_DECLARE_ERROR(BackendError);
#define PV_DECLARE_ERROR(Name)                                \
  class Name : public ::pv::Error {                           \
   public:                                                    \
    using ::pv::Error::Error;                                 \
    std::string class_name() const override { return #Name; } \
  }

// Short class name of any exception: pv::Error's own name, else the
// demangled type name without namespace.
std::string error_class_name(const std::exception& e);

// What caused e: a pv::Error's cause, else the exception nested in it
// (std::throw_with_nested), else nothing.
std::exception_ptr error_cause(const std::exception& e);
// The std::exception that p holds (it lives as long as p does); nullptr for
// no exception or one of another type.
const std::exception* held_exception(const std::exception_ptr& p);

}  // namespace pv
