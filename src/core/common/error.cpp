#include "core/common/error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace pv {

Error::Error(std::string code, std::string message, Json attributes, std::exception_ptr cause,
             std::source_location where)
    : _code(std::move(code)),
      _message(std::move(message)),
      _what(_message.empty() ? _code : _message),
      _attributes(attributes.is_object() ? std::move(attributes) : Json::object()),
      _cause(std::move(cause)),
      _where(where) {}

std::string error_class_name(const std::exception& e) {
  if (const auto* pe = dynamic_cast<const Error*>(&e)) return pe->class_name();
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  const auto tpl = name.find('<');
  const auto scope = name.rfind("::", tpl == std::string::npos ? std::string::npos : tpl);
  if (scope != std::string::npos) name = name.substr(scope + 2);
  return name;
}

std::exception_ptr error_cause(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e); error && error->cause()) return error->cause();
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) return nested->nested_ptr();
  return nullptr;
}

const std::exception* held_exception(const std::exception_ptr& p) {
  if (!p) return nullptr;
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return &e;  // the object lives as long as the exception_ptr
  } catch (...) {
  }
  return nullptr;
}

}  // namespace pv
