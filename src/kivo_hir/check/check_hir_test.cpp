// Tests of the whole rule stage: the order in which the families run, the
// merge of repeats by code and location, and the combined resolve-and-check.
#include "kivo_hir/check/check.hpp"
#include "kivo_hir/check/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/core.h>

#include "kivo_hir/library/base.hpp"
#include "kivo_hir/resolve.hpp"
#include "kivo_syntax/parser/document.hpp"

namespace kivo_hir::check {
namespace {

using namespace test_support;

namespace ast = kivo_syntax::ast;

// A document that breaks one rule of every family (and some twice), with a
// second model that repeats findings of the first at shared locations.
constexpr std::string_view kEverything = R"(
  <use library="a:1"/><use library="a:1"/>
  <variableTypes>
    <type name="Len" unit="m"/><type name="Odd" unit="furlong"/>
    <type name="Mode" kind="enumeration" values="Off, On" default="Auto"/>
  </variableTypes>
  <modelType name="M">
    <parameters>
      <parameter name="x0" type="Len" default="0"/><parameter name="x1" type="Len" default="0"/>
      <parameter name="N" type="integer" default="1"/><parameter name="m" type="Mode" default="Half"/>
    </parameters>
    <variables>
      <variable name="a" type="Len" array="3"/><variable name="b" type="Len" array="4"/>
      <variable name="c" type="Len" array="n"/><variable name="y" type="Len"/>
      <variable name="s" type="Odd"/>
    </variables>
    <discrete><variable name="k" type="integer"/></discrete>
    <equations>
      <equation>y = a + b</equation>
      <equation>y = tmp + sum(a, 1) + sum(b, 2) + yy</equation>
      <equation>a[4] = tmp</equation>
    </equations>
    <events><when condition="time &gt; 1"><assign path="y" value="1"/><reinit path="ghost" value="0"/></when></events>
    <stateMachine name="sm"><state name="A"/><transition from="A" to="B" condition="true"/></stateMachine>
  </modelType>
  <modelType name="M2">
    <variables><variable name="q"/></variables>
    <equations><equation>q = tmp</equation></equations>
    <events><when condition="time &gt; 1"><assign path="q" value="1"/></when></events>
    <stateMachine name="sm"><state name="A" initialState="true"/><transition from="A" to="C" condition="true"/></stateMachine>
  </modelType>)";

// Repeats merge only where code and location agree, so the wording of a location decides the
// counts. Both models assign in action 0 of their first <when>, and that location names no model,
// so IE1 is counted twice under target y. Both machines are called sm, so the undeclared ends B
// and C merge under B. The I7 location names the model, which keeps tmp in M and tmp in M2 apart,
// while the two uses of tmp inside M merge.
TEST(CheckHir, EveryFamilyInPassOrderWithRepeatsMerged) {
  // Goes through build rather than check_hir, so resolution has to accept every broken declaration
  // in the text and leave the complaint to the rule checks.
  auto built = build(parsed(kEverything));
  // Stops the test on a resolution failure, since value() below is only meaningful on success; the
  // printed error says which declaration was refused.
  ASSERT_TRUE(built.ok()) << to_text(built.error());
  // A reference into built, which must stay alive for the rest of the test.
  const auto& findings = built.value().second;
  for (const auto& f : findings) EXPECT_EQ(f.pass, "verify_hir");
  // Rendering the whole list into one string checks order, wording and merge counts together: a
  // family moved in check_hir changes this text even when its findings stay the same.
  const std::string got = kivo_core::diag::render_all(findings);
  // The suggestions follow from the edit distance. In M the names m, sm, t and time are each two
  // edits from tmp; ties go by name and the list stops at three, so time drops out. M2 has no m,
  // so time moves up into its list. The reference yy gets none because tmp, scored first, has
  // cleared the flag of M; the flag is set again for M2. Rows end in a newline except the last, as
  // render_all leaves none at the end.
  const std::string want =
      R"-(warning: verify_hir[I7]: unresolved reference `tmp` at model `M` ref `tmp` — did you mean m, sm, t?（共 2 处）)-" "\n"
      R"-(warning: verify_hir[I7]: unresolved reference `yy` at model `M` ref `yy` — declare it, or fix the spelling)-" "\n"
      R"-(warning: verify_hir[I7]: unresolved reference `tmp` at model `M2` ref `tmp` — did you mean sm, t, time?)-" "\n"
      R"-(warning: verify_hir[I8]: unit `furlong` does not resolve: unit definition is not reducible)-" "\n"
      R"-(  furlong)-" "\n"
      R"-(  ^ at type `Odd` — declare the unit in `<units>` or fix the spelling (marked undeclared, not guessed))-" "\n"
      R"-(warning: verify_hir[I8]: 2 declaration(s) have no declared unit at document — marked "undeclared" (not guessed); declare a unit for dimensional checking)-" "\n"
      R"-(error: verify_hir[I9]: default `Auto` is not one of [Off, On] at type `Mode` — set the default to a declared enumeration value)-" "\n"
      R"-(error: verify_hir[I9]: default `Half` is not a value of enumeration `Mode` at model `M` variable `m` — use a declared enumeration value or drop the default)-" "\n"
      R"-(warning: verify_hir[I10]: duplicate `<use library="a:1">` at document — remove the duplicate reference)-" "\n"
      R"-(error: verify_hir[IE1]: DiscreteRoleMismatch: target 'y' is Algebraic, not Discrete at <events>.<when>[0].assign[0] — use <reinit> for state-role targets, or change the variable's role to discrete（共 2 处）)-" "\n"
      R"-(error: verify_hir[I7]: event action target `ghost` is an undeclared symbol at model `M` event target `ghost` — declare the target — a local <variable>/<parameter>/<selector>, or an instance member path like `inst.member` — or fix the spelling)-" "\n"
      R"-(error: verify_hir[IE3]: DiscreteDefaultMissing: <discrete><variable name="k"> requires default= at <M> 'k' — every <discrete><variable> requires a `default=` attribute (initial value at t0))-" "\n"
      R"-(error: verify_hir[IE9]: NoInitialState: no <state initialState="true"> is declared at <stateMachine 'sm'> — mark exactly one state with initialState="true" (the state active at t0))-" "\n"
      R"-(error: verify_hir[IE10]: UndefinedState: transition to="B" is not a declared state of state-machine 'sm' at <stateMachine 'sm'> — a transition endpoint must name a <state> declared in this state-machine（共 2 处）)-" "\n"
      R"-(error: verify_hir[I-B4-1]: 1D x-breakpoint not strictly increasing: x0=0 >= x1=0 at var <M>.<x0> — use distinct ascending values for piecewise-linear lookup (避免段内斜率除零))-" "\n"
      R"-(error: verify_hir[I-B4-3]: 1D lookup requires N >= 2 (got N=1) at var <M>.N — 1D piecewise-linear lookup requires N >= 2 breakpoints)-" "\n"
      R"-(error: verify_hir[I25a]: array dim `n` is neither a literal, nor a declared ordered set, nor a parameter at M.c — declare `<orderedSet name="n">` at top level (or `<set path="n" …>` inside a modelType), add a `<parameter name="n">` to the model, or use a numeric dim)-" "\n"
      R"-(error: verify_hir[I25b]: axis 1 out of range for `sum(a, …)`: array rank is 1 (valid axes: 0..0) at M — use an axis in 0..0 (rank-1) for `sum(a.…)`; negative axis not supported in KIVO（共 2 处）)-" "\n"
      R"-(error: verify_hir[I25c]: [KIVO-T022] shape mismatch in `+`: lhs is [3], rhs is [4] — KIVO only supports scalar×array broadcast at M — rewrite so the two operands have the same shape, or broadcast one side through a scalar expression (e.g. wrap the array in a `for` loop or assign to a scalar intermediate))-" "\n"
      R"-(error: verify_hir[I25d]: array index 4 out of range for `a[axis 0]` (1-based, size=3): valid range is 1..=3 at M — KIVO uses 1-based indexing (spec §7); use an index in 1..=3 for axis 0 of `a`)-";
  // A comparison of the full text, so a new rule that fires on this document, or a reworded
  // message, needs the expected text above changed with it.
  EXPECT_EQ(got, want);
}


// Covers the early return of build: a failed resolve must come out as the same error, without a
// findings list beside it.
TEST(CheckHir, BuildReturnsResolutionErrorsUnchanged) {
  // The second function of the same name fails resolution; the undeclared
  // reference in the model is never checked.
  const ast::Document doc = parsed(R"(
    <functions><function name="f"><inputs><input name="a"/></inputs><body>a</body></function>
               <function name="f"><inputs><input name="a"/></inputs><body>a</body></function></functions>
    <modelType name="M"><equations><equation>x = nowhere</equation></equations></modelType>)");
  auto built = build(doc);
  ASSERT_FALSE(built.ok());
  // Resolving the same const document once more gives the error that build has to pass on.
  auto resolved = resolve(doc);
  ASSERT_FALSE(resolved.ok());
  // The two errors come from separate runs, so they are compared through their debug text, which
  // covers content and not identity.
  EXPECT_EQ(debug_text(built.error()), debug_text(resolved.error()));
}

// Guards against false positives: documents that obey the rules must come through all families
// with nothing reported.
TEST(CheckHir, CleanDocumentsHaveNoFindings) {
  struct Case {
    // Printed with a failure to tell which document it came from, since the loop shares its
    // assertions between the cases.
    const char* label;
    std::string body;
  };
  // The second document sits close to several limits. Array v has size 3, so axis 0 is its only
  // axis and v[3] its last element under 1-based indexing; axis 1 or v[4] would be reported. The
  // reinit goes to a state and the assign to a discrete variable that has a default, and the
  // machine has one initial state and declared transition ends. Changing one of these attributes
  // is enough to make the case fail.
  const std::vector<Case> cases = {
      {"an empty document", ""},
      {"a model with units, events and a state machine", R"(
        <variableTypes><type name="Len" unit="m"/></variableTypes>
        <modelType name="M">
          <parameters><parameter name="L" type="Len" default="2"/></parameters>
          <variables><variable name="x" type="Len" role="state"/><variable name="v" type="Len" array="3"/></variables>
          <discrete><variable name="n" type="integer" default="0"/></discrete>
          <equations><equation>Der(x) = -x / L + sum(v, 0) + v[3]</equation></equations>
          <events><when condition="x &lt; 1"><reinit path="x" value="L"/><assign path="n" value="n + 1"/></when></events>
          <stateMachine name="sm"><state name="Lo" initialState="true"/><state name="Hi"/>
            <transition from="Lo" to="Hi" condition="x &gt; L"/></stateMachine>
        </modelType>)"},
  };
  for (const Case& c : cases) {
    auto built = build(parsed(c.body));
    // A resolution failure ends the whole test here, so later cases are not run; a finding in the
    // line below lets the loop go on.
    ASSERT_TRUE(built.ok()) << c.label << ": " << to_text(built.error());
    EXPECT_EQ(kivo_core::diag::render_all(built.value().second), "") << c.label;
  }
}

// Uses Area, Density, MassFlow, FluidPort and other types without declaring them in the text. They
// have to come from the two libraries named in <use>, so the merge must run before build.
TEST(CheckHir, ADocumentUsingOnlyTheBaseLibrariesBuildsWithoutFindings) {
  // Not const, unlike the document of the resolution test: the merge works on this object and
  // build then reads it.
  ast::Document doc = parsed(R"(
    <use library="qelvo.base:units:0.1"/><use library="qelvo.base:common:0.1"/>
    <modelType name="Pipe">
      <parameters><parameter name="A" type="Area" default="0.01"/><parameter name="rho" type="Density" default="1000"/></parameters>
      <variables><variable name="m" type="MassFlow"/><variable name="w" type="Velocity"/><variable name="dp" type="Pressure"/></variables>
      <ports><port name="a" portType="FluidPort"/><port name="b" portType="FluidPort"/></ports>
      <equations><equation>m = rho * A * w</equation><equation>dp = a.P - b.P</equation>
                 <equation>dp = 0.5 * rho * w * w</equation></equations>
    </modelType>)");
  // One for each of the two <use> lines. An EXPECT lets the test continue, so a wrong count is
  // reported together with what build then makes of the document.
  EXPECT_EQ(library::merge_engine_base_libraries(doc), 2u);
  auto built = build(doc);
  ASSERT_TRUE(built.ok()) << to_text(built.error());
  EXPECT_EQ(kivo_core::diag::render_all(built.value().second), "");
  // Looks at the other half of the pair: the model written in the text must still be found by name
  // once the library content has been added.
  EXPECT_TRUE(built.value().first.model_id("Pipe").has_value());
}

}  // namespace
}  // namespace kivo_hir::check
