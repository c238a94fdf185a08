/*
 * Runs demangled symbol names through bare_name in one table-driven test, compares each result
 * with the function name alone, and prints the demangled text of a row that fails.
 */
#include "core/diagnostics/native_symbols.h"

#include <gtest/gtest.h>

namespace pv {
namespace {

TEST(NativeSymbolsTest, BareNameDropsScopeReturnTypeParametersAndTemplateArguments) {
  struct Case {
    const char* demangled;
    const char* bare;
  };
  // Brackets that belong to an operator's name must survive: operator>> and operator() keep
  // theirs, while the template list after "operator<< " goes. operator_count shows that the word
  // operator counts only when it stands whole.
  const Case cases[] = {
      {"main", "main"},
      {"pv::(anonymous namespace)::abort_here()", "abort_here"},
      {"pv::smoke_desktop_sentry::main(QList<QString> const&)", "main"},
      {"std::vector<int, std::allocator<int> >::push_back(int const&)", "push_back"},
      {"bool testing::internal::HandleExceptionsInMethodIfSupported<testing::Test, bool>(testing::Test*, bool "
       "(testing::Test::*)(), char const*)",
       "HandleExceptionsInMethodIfSupported"},
      {"void std::__invoke_impl<void, pv::A>(std::__invoke_other, pv::A&&)", "__invoke_impl"},
      {"pv::foo()::{lambda()#1}::operator()() const", "operator()"},
      {"std::operator>>(std::istream&, int&)", "operator>>"},
      {"std::ostream& std::operator<< <std::char_traits<char> >(std::ostream&, char const*)", "operator<<"},
      {"Foo::operator bool() const", "operator bool"},
      {"operator_count(int)", "operator_count"},
      {"__libc_start_main@@GLIBC_2.34", "__libc_start_main@@GLIBC_2.34"},
  };
  for (const Case& c : cases) EXPECT_EQ(native_symbols::bare_name(c.demangled), c.bare) << c.demangled;
}

}  // namespace
}  // namespace pv
