// Tests of the FlatError messages: every variant's text, byte for byte.
#include "kivo_flat/flat/flat_error.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo_flat::flat::types {
namespace {

using E = FlatError;
using kivo_core::units::registry::UnitError;

// The second field is 0 in each case. The registry's own wording of this error is not spelled out
// in the tests: the expected texts are built from the same helper, so a change of that wording
// does not break them.
UnitError undefined(std::string name) { return UnitError(UnitError::Undefined{std::move(name), 0}); }

// Pass and code are fixed and only the place and the text vary. The printed order differs from the
// parameter order: finding("row 3", "bad row") reads "verify_core[I14]: bad row at row 3", with
// the code in brackets and the location last.
kivo_core::diag::VerifyError finding(std::string location, std::string message) {
  kivo_core::diag::VerifyError f;
  f.pass = "verify_core";
  f.code = "I14";
  f.location = std::move(location);
  f.message = std::move(message);
  return f;
}

// The expected text is a std::string, not a literal pointer, because some rows join literals with
// text computed at run time.
struct MessageCase {
  const char* label;
  // Filled straight from an alternative such as E::Unit through the converting constructor
  // template. FlatError has no default constructor, so a case cannot leave it out.
  FlatError error;
  std::string expected;
};

// BadPreset and SetOnVariable have no row here; PresetAndSetOnVariable below checks them by their
// parts.
TEST(FlatErrorText, EveryVariantMessage) {
  // Taken from the registry so that the rows pin only what FlatError adds: nothing for Unit,
  // "<units>: " before each line for Units, and "equation 7: " for Dimension.
  const std::string undef_x = kivo_core::units::registry::to_text(undefined("furlong"));
  const std::string undef_y = kivo_core::units::registry::to_text(undefined("parsec_ish"));
  // The alternatives are filled by position, so swapping two string fields of a struct in the
  // header still compiles and shows up only as a wrong text here. The paired rows pin the edges:
  // an empty Units gives an empty string, several errors are joined by a newline with none at the
  // end, an empty `available` drops the "settable names" clause, and a whole double prints without
  // a fraction (1.0 as 1, but 0.1 as 0.1).
  const std::vector<MessageCase> cases = {
      {"Unit", E::Unit{undefined("furlong")}, undef_x},
      {"Units two", E::Units{{undefined("furlong"), undefined("parsec_ish")}},
       "<units>: " + undef_x + "\n<units>: " + undef_y},
      {"Units one", E::Units{{undefined("furlong")}}, "<units>: " + undef_x},
      {"Units none", E::Units{}, ""},
      {"NoDeclaredUnit dotted", E::NoDeclaredUnit{"pump.motor.R"},
       "no declared unit for `pump.motor.R`: a `<set unit=\"…\">` override cannot convert into this "
       "parameter's unit because neither the parameter nor any of its `<type>` ancestors declares "
       "one. Declare a unit on the parameter (e.g. `<parameter name=\"R\" unit=\"…\">`) or on the "
       "enclosing `<type unit=\"…\">` so the conversion has a target"},
      {"NoDeclaredUnit plain", E::NoDeclaredUnit{"R"},
       "no declared unit for `R`: a `<set unit=\"…\">` override cannot convert into this "
       "parameter's unit because neither the parameter nor any of its `<type>` ancestors declares "
       "one. Declare a unit on the parameter (e.g. `<parameter name=\"R\" unit=\"…\">`) or on the "
       "enclosing `<type unit=\"…\">` so the conversion has a target"},
      {"Dimension", E::Dimension{{7, undefined("furlong")}}, "equation 7: " + undef_x},
      {"Dimensions", E::Dimensions{{"row 1: m vs s", "row 4: kg vs 1"}},
       "2 dimensional problem(s):\n  row 1: m vs s\n  row 4: kg vs 1"},
      {"PortBundleMismatch", E::PortBundleMismatch{"a.p", "b.n", 2, 3},
       "port-bundle mismatch: arity mismatch between `a.p` (2 port-variable(s)) and `b.n` (3 "
       "port-variable(s)) — silently zipping the two port-variable lists would drop equations; the "
       "engine refuses the connection rather than emit an under-determined residual system (G55)"},
      {"PortVarNameMismatch", E::PortVarNameMismatch{"a.p", "b.n", {"v", "i"}, {"p", "m"}},
       "port-bundle mismatch: `a.p` and `b.n` have the same arity but different port-variable "
       "names — `a.p` has [v, i], `b.n` has [p, m]. These are two different port types; connecting "
       "them would only equate the names they happen to share and leave the rest of the bundle "
       "equation-less (surfacing later as an under-determined structure). Use one port-type family "
       "end-to-end (e.g. all `…_reversible`)"},
      {"PortTypeMismatch", E::PortTypeMismatch{"a.p", "b.n", "fluid", "fluid_reversible"},
       "port-type mismatch: `a.p` is a `fluid` port but `b.n` is a `fluid_reversible` port — same "
       "port-variable names, **different protocol**. Connect one port-type family end-to-end (e.g. "
       "all `…_reversible`); a mixed chain silently equates only the names that happen to "
       "coincide"},
      {"MixedPvarRoles", E::MixedPvarRoles{"a.p", "b.n", "m_flow", "flow", "potential"},
       "mixed port-variable roles at `a.p` ↔ `b.n`: `m_flow` is `flow` on one side and "
       "`potential` on the other. The connection node picks its equation form from the role (flow "
       "→ Σ=0, potential → equality, stream → flow-weighted), so a mismatch would make the "
       "equations depend on the connection order. Declare the same role on both sides (Zimmer "
       "triplet: one flow + one potential + ≥1 stream), or keep both sides untyped"},
      {"SignalPairing", E::SignalPairing{"node3", "u", "no output endpoint"},
       "causal signal `u` at connection node `node3` cannot be paired: no output endpoint. A "
       "mixed-port signal needs exactly one `causality=\"output\"` endpoint driving at least one "
       "`causality=\"input\"` endpoint; the pairing row is `input = output`. Adding the missing "
       "side (or removing the signal variable) is required — the engine never drops a dangling "
       "signal silently"},
      {"BadEvent", E::BadEvent{"x + 1"}, "event condition `x + 1` is not a comparison"},
      {"BadSet", E::BadSet{"a*b"}, "system-level <set> value `a*b` is not a constant"},
      {"BadSetTarget none", E::BadSetTarget{"pump", "Rx", {}},
       "`<set path=\"Rx\">` on `pump` does not resolve to a declaration. A `<set>` that names "
       "nothing is a silent no-op (the declaration default applies) — check the spelling (and note "
       "that to *fix a variable's value* you must use `<system><equations>` instead; `<set>` is for "
       "parameters)"},
      {"BadSetTarget two", E::BadSetTarget{"pump", "Rx", {"R", "L"}},
       "`<set path=\"Rx\">` on `pump` does not resolve to a declaration — settable names on "
       "`pump`: R, L. A `<set>` that names nothing is a silent no-op (the declaration default "
       "applies) — check the spelling (and note that to *fix a variable's value* you must use "
       "`<system><equations>` instead; `<set>` is for parameters)"},
      {"BadDefault", E::BadDefault{"tank.h", "not a number"}, "default/initial `tank.h`: not a number"},
      {"SignalCausality", E::SignalCausality{"a.y", "b.y"},
       "signal connection a.y ↔ b.y violates causality at flatten time — signal direction comes "
       "from each port-variable's `role=output`/`role=input`, not from a port-level `dir`. The rule "
       "is `output → input`; an input↔input pair has no driver and an output↔output pair is doubly "
       "driven. Fix: swap the `<signal from=… to=…>` endpoints, or change one port's `role=output` "
       "/ `role=input` assignment, or pick a port type whose variables already line up "
       "output→input"},
      {"ConnectionParamConflict whole", E::ConnectionParamConflict{"D", 1.0, 2.0},
       "connected port parameter `D` conflicts: 1 vs 2"},
      {"ConnectionParamConflict fraction", E::ConnectionParamConflict{"D", 0.1, -2.5},
       "connected port parameter `D` conflicts: 0.1 vs -2.5"},
      {"ConnectionParamStrict", E::ConnectionParamStrict{"strict: D differs"}, "strict: D differs"},
      {"UndecidableCondition", E::UndecidableCondition{"x > 0"},
       "instance condition `x > 0` is not statically decidable: an `<instance condition=\"…\">` is "
       "evaluated at flatten time to decide whether the instance (and all its connections) is "
       "kept, so it must be a constant expression over the shell's declared parameters, constants, "
       "or ordered-set members — references into other models, variables, or expressions that "
       "depend on an unknown cannot be folded at build time. Simplify the condition to a comparison "
       "between two shell-side constants (e.g. `shell.K > 0.0`) or pull it onto the system level "
       "via a `<set>` of a shell parameter that the condition then reads"},
      {"Link", E::Link{"a.x -> b.y"}, "link endpoint `a.x -> b.y` does not resolve"},
      {"CrossClock", E::CrossClock{"ctl", 2},
       "[KIVO-C087] cross-clock mixing: `ctl` references 2 distinct clocks in one expression "
       "without an explicit hold/sample boundary"},
      {"BadForRange", E::BadForRange{"empty range"}, "<for in=…>: empty range"},
      {"Undeclared", E::Undeclared{{"a__x", "b__y"}},
       "undeclared symbol(s) referenced during flatten: a__x, b__y — these names do not resolve in "
       "the bound scope. Common causes: (a) typo / wrong case in the path; (b) the model that "
       "declares them was not brought in via `<use>` / `<instance>`; (c) the member is not actually "
       "declared on the surrounding model. Check the spelling of each name and that the declaring "
       "model is reachable from the system under compilation"},
      {"Verify", E::Verify{{finding("row 3", "bad row"), finding("row 5", "worse row")}},
       "error: verify_core[I14]: bad row at row 3\nerror: verify_core[I14]: worse row at row 5"},
      {"ArrayDefault", E::ArrayDefault{"K", "3 values for 4 elements"},
       "array default for `K`: 3 values for 4 elements"},
      {"Structure", E::Structure{"port `p` declared twice"}, "port `p` declared twice"},
  };
  for (const auto& c : cases) {
    // All rows fail at the same two lines below, so the label is what tells which case a failure
    // belongs to.
    SCOPED_TRACE(c.label);
    // EXPECT rather than ASSERT lets the loop go on, so one run reports every message that
    // differs.
    EXPECT_EQ(to_text(c.error), c.expected);
    // Goes through the fmt::formatter specialization, which has to give the same bytes as to_text
    // when the format spec is empty.
    EXPECT_EQ(fmt::format("{}", c.error), c.expected);
  }
}

// The two messages whose tail is free text: the fixed beginning, the field
// placement and the points the tail must make.
TEST(FlatErrorText, PresetAndSetOnVariable) {
  const std::string preset = to_text(E::BadPreset{"tank.V"});
  // rfind with position 0 can match only at the very start, so it returns 0 when the message
  // begins with this text and npos otherwise. The fixed beginning is 55 bytes long for this
  // target.
  EXPECT_EQ(preset.rfind("PRESET target `tank.V` does not resolve to a variable: ", 0), 0u) << preset;
  // These may appear in any order and with any words between them, which leaves the rest of the
  // sentence free to be reworded.
  for (const char* part : {"state or algebraic", "`tank.V`", "`<set>`", "G-D3"}) {
    SCOPED_TRACE(part);
    // The search starts at byte 50, inside the word "variable" of the fixed beginning. The
    // target's first mention ends before byte 22, so `tank.V` is found only if the tail names it
    // again.
    EXPECT_NE(preset.find(part, 50), std::string::npos) << preset;
  }

  const std::string onvar = to_text(E::SetOnVariable{"pump", "w"});
  // Ends at the opening parenthesis, where the free text starts. The instance and the name appear
  // apart in the first sentence and joined by a dot, as pump.w, in the suggested equation.
  const std::string head =
      "`<set path=\"w\">` on `pump` targets a **continuous variable** — `<set>` is for parameters. "
      "On a variable it only seeds the initial guess, so the variable still needs an equation and "
      "the structure ends up under-determined (a loud error far from here). Fix the value with "
      "`<system><equations><equation>pump.w = …</equation></…>` (";
  EXPECT_EQ(onvar.rfind(head, 0), 0u) << onvar;
  // The beginning does not contain this phrase, so a match has to come from the free tail.
  EXPECT_NE(onvar.find("`role=state` or `role=discrete`"), std::string::npos) << onvar;
}

// The pinned numbers are the first, two middle and the last place in the Variant list. A new
// alternative put before Structure shifts at least its number and fails here; one added after it
// leaves all four as they are.
TEST(FlatErrorText, VariantNumbersAndDebugForm) {
  struct Case {
    FlatError error;
    size_t index;
    std::string debug;
  };
  // In the debug form strings are quoted, numbers are bare and lists stand in square brackets,
  // with the fields in declaration order.
  const std::vector<Case> cases = {
      {E::Unit{undefined("furlong")}, 0, ""},
      {E::BadSetTarget{"pump", "Rx", {"R"}}, 13,
       "BadSetTarget { inst: \"pump\", name: \"Rx\", available: [\"R\"] }"},
      {E::CrossClock{"ctl", 2}, 21, "CrossClock { instance: \"ctl\", clocks: 2 }"},
      {E::Structure{"x"}, 26, "Structure { message: \"x\" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.variant_name());
    EXPECT_EQ(c.error.index(), c.index);
    // An empty debug text means that only the number is checked. The Unit row uses this, as its
    // debug form would include that of the nested UnitError.
    if (!c.debug.empty()) {
      EXPECT_EQ(debug_text(c.error), c.debug);
    }
  }
  // The outer E(...) is needed twice over: it turns the alternative into a FlatError, which has
  // variant_name(), and its parentheses keep the macro from splitting its arguments at the commas
  // inside the braces.
  EXPECT_EQ(E(E::ConnectionParamConflict{"D", 1.0, 0.5}).variant_name(), "ConnectionParamConflict");
}

}  // namespace
}  // namespace kivo_flat::flat::types
