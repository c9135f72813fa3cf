// Argument-type parsing and the display texts of external-call errors.
#include "kivo_extern/extern_fn.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivo_extern {
namespace {

// Runs two tables of cases, one for parsing type texts and one for the exact wording of errors.
// Each loop sets a trace with the case's own text and uses EXPECT checks, so one failing row is
// named and the remaining rows still run.
TEST(ArgTypeFromKivo, Table) {
  struct Case {
    std::optional<std::string> text;
    ArgType want;
  };
  const Case cases[] = {
      {std::nullopt, ArgType::Real}, {"int", ArgType::Integer},   {" Integer\t", ArgType::Integer},
      {"INT", ArgType::Integer},     {"bool", ArgType::Boolean},  {"  BOOLEAN ", ArgType::Boolean},
      {"", ArgType::Real},           {"real", ArgType::Real},     {"int64", ArgType::Real},
      {"in t", ArgType::Real},
  };
  for (const auto& c : cases) {
    // Prints a missing text as "<absent>", so that its row cannot be confused with the empty
    // string's.
    SCOPED_TRACE(c.text.value_or("<absent>"));
    EXPECT_EQ(arg_type_from_kivo(c.text), c.want);
  }
}

// Covers all nine error types; UnknownLibrary also appears with an empty search list, and
// NonFiniteResult with both NaN and minus infinity.
TEST(ExternErrorText, EveryVariant) {
  using namespace extern_error;
  struct Case {
    ExternError e;
    std::string want;
  };
  // In each row the inner braces build the error and the outer ones the ExternError around it.
  // Arity{"g", 3, 2} means 3 given and 2 declared, which the text shows in the opposite order.
  const Case cases[] = {
      {{UnknownLibrary{"m.so", {"/a/m.so", "/b/m.so"}}},
       "UnknownLibrary: `<extern library=\"m.so\">` not found; searched: /a/m.so, /b/m.so"},
      {{UnknownLibrary{"m.so", {}}}, "UnknownLibrary: `<extern library=\"m.so\">` not found; searched: "},
      {{LoadFailed{"/x.so", "bad ELF"}}, "failed to load external library /x.so: bad ELF"},
      {{UnknownSymbol{"f", "/x.so", "undefined"}}, "UnknownSymbol: `f` is not exported by /x.so: undefined"},
      {{Arity{"g", 3, 2}}, "extern function 'g' takes 2 argument(s), got 3"},
      {{UnsupportedSignature{"g", "why"}}, "extern function 'g': unsupported C signature: why"},
      {{TimeSteppingObject{"cs"}},
       "[KIVO-F016] extern function 'cs' is a time-stepping (CS) object and cannot be called as a "
       "pure algebraic function — couple it on a clock/sample"},
      {{ErrorCode{"g", "sym", -1}}, "extern function 'g' (symbol `sym`) returned error code -1"},
      {{NonFiniteResult{"g", "sym", std::numeric_limits<double>::quiet_NaN()}},
       "[KIVO-F016] extern function 'g' (symbol `sym`) returned NaN — non-finite output is a failure "
       "for an external object, never a silent value"},
      {{NonFiniteResult{"g", "sym", -INFINITY}},
       "[KIVO-F016] extern function 'g' (symbol `sym`) returned -inf — non-finite output is a failure "
       "for an external object, never a silent value"},
      {{TimedOut{"g", "sym", 50}}, "extern function 'g' (symbol `sym`) exceeded its 50 ms timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Compares the entire line, so any change of wording in render has to be made here as well.
    EXPECT_EQ(render(c.e), c.want);
  }
}

}  // namespace
}  // namespace kivo_extern
