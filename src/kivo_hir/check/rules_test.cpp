// Tests of the unit, enumeration-default, library-use, external-function and
// lookup-table rules, on resolved documents and on records built by hand.
#include "kivo_hir/check/rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/core.h>

#include "kivo_hir/check/check.hpp"
#include "kivo_hir/check/test_support.hpp"
#include "kivo_hir/resolve.hpp"
#include "kivo_syntax/parser/document.hpp"

namespace kivo_hir::check {
namespace {

using namespace test_support;

namespace ast = kivo_syntax::ast;
using kivo_core::diag::VerifyError;


// Three declarations with the unknown base `Q` sit beside a valid `kPa`, so the test shows both
// that failures merge at `<units>` and that the type `Pressure` still resolves against what was
// built.
TEST(CheckRulesUnits, DeclarationErrorsMergeAndTypeUnitsResolveInTheDocumentRegistry) {
  const Hir hir = resolved(R"(
    <units><unit name="kPa" base="Pa" scale="1000"/><unit name="bad1" base="Q"/>
           <unit name="bad2" base="Q"/><unit name="bad3" base="Q"/></units>
    <variableTypes><type name="Pressure" unit="kPa"/><type name="Odd" unit="furlong"/>
                   <type name="Plain"/></variableTypes>
    <modelType name="M">
      <parameters><parameter name="a" type="Pressure"/><parameter name="b" type="Plain"/>
                  <parameter name="c" type="real"/><parameter name="d"/></parameters>
      <variables><variable name="e" type="Undeclared"/><variable name="f" type="complex"/></variables>
    </modelType>)");
  Findings f(kPass);
  check_units(hir, f);
  // Each line reads severity and code, location, message, advice and a repeat count, joined by ` |
  // `; the count shows how many findings were merged into it.
  const Lines got = lines(f);
  // An assertion rather than an expectation, because the indexing below would run past the end of
  // a shorter list. On failure it prints all the lines.
  ASSERT_EQ(got.size(), 3u) << fmt::format("{}", fmt::join(got, "\n"));
  // The three failing declarations are one finding with the first error.
  EXPECT_TRUE(got[0].starts_with("warning I8 | <units> | ")) << got[0];
  EXPECT_NE(got[0].find("bad1"), std::string::npos) << got[0];
  EXPECT_TRUE(got[0].ends_with(
      "| fix the declaration: `base=` is the anchor's only source (a base letter M/L/T/Theta/N, a "
      "derived letter J/P, or an SI expression) | x3"))
      << got[0];
  // Only the start and end are compared, which leaves the wording of the resolver's own error free
  // to change.
  EXPECT_TRUE(got[1].starts_with("warning I8 | type `Odd` | unit `furlong` does not resolve: ")) << got[1];
  EXPECT_TRUE(got[1].ends_with(
      "| declare the unit in `<units>` or fix the spelling (marked undeclared, not guessed) | x1"))
      << got[1];
  // b (type without unit), d (no type) and e (placeholder type) count; a has
  // a unit, c and f are built-in scalars.
  EXPECT_EQ(got[2],
            "warning I8 | document | 3 declaration(s) have no declared unit | marked \"undeclared\" "
            "(not guessed); declare a unit for dimensional checking | x1");
}

// `a` gets its unit from `Len` and `n` is a built-in scalar, so the count stays at 0 and the
// summary finding must not appear.
TEST(CheckRulesUnits, NothingToReportWhenEveryDeclarationHasAUnit) {
  const Hir hir = resolved(R"(
    <variableTypes><type name="Len" unit="m"/></variableTypes>
    <modelType name="M"><parameters><parameter name="a" type="Len"/><parameter name="n" type="integer"/></parameters></modelType>)");
  Findings f(kPass);
  check_units(hir, f);
  EXPECT_EQ(lines(f), Lines{});
}

// Type findings come first, then those of the model, parameters before variables. `Numbered` with
// default 3 and `w` with default 1 are absent from the expected lines because numeric defaults are
// not compared with the names; `Cased` shows that case matters.
TEST(CheckRulesEnums, DefaultsOfTypesThenOfDeclarations) {
  const Hir hir = resolved(R"(
    <variableTypes>
      <type name="Mode" kind="enumeration" values="Off, On" default="Auto"/>
      <type name="Fine" kind="enumeration" values="A, B" default="A"/>
      <type name="Cased" kind="enumeration" values="A, B" default="a"/>
      <type name="Numbered" kind="enumeration" values="A, B" default="3"/>
    </variableTypes>
    <modelType name="M">
      <parameters><parameter name="p" type="Mode" default="Standby"/><parameter name="q" type="Mode" default="On"/></parameters>
      <variables><variable name="v" type="Fine" default="C"/><variable name="w" type="Fine" default="1"/></variables>
    </modelType>)");
  Findings f(kPass);
  check_enum_defaults(hir, f);
  EXPECT_EQ(lines(f),
            (Lines{"error I9 | type `Mode` | default `Auto` is not one of [Off, On] | set the default to "
                   "a declared enumeration value | x1",
                   "error I9 | type `Cased` | default `a` is not one of [A, B] | set the default to a "
                   "declared enumeration value | x1",
                   "error I9 | model `M` variable `p` | default `Standby` is not a value of enumeration "
                   "`Mode` | use a declared enumeration value or drop the default | x1",
                   "error I9 | model `M` variable `v` | default `C` is not a value of enumeration `Fine` "
                   "| use a declared enumeration value or drop the default | x1"}));
}

// All findings of this rule carry the same code and the location `document`, so they collapse into
// one line. The cases pin down what survives: the first message and its advice, the highest
// severity, and the total count.
TEST(CheckRulesUses, EmptyAndDuplicateUsesShareOneLocation) {
  struct Case {
    const char* label;
    std::vector<std::string> uses;
    Lines want;
  };
  // The shared text stops before the count, which the case that uses it appends.
  const std::string empty_line =
      "error I10 | document | `<use library=\"\">` is empty | name the library and version";
  const std::vector<Case> cases = {
      {"no uses", {}, {}},
      {"distinct uses", {"a:1", "b:1"}, {}},
      {"an empty use then a duplicate: one error counted twice",
       {" ", "a:1", "a:1"},
       {empty_line + " | x2"}},
      {"two duplicated libraries: one warning naming the first",
       {"a:1", "b:1", "a:1", "b:1"},
       {"warning I10 | document | duplicate `<use library=\"a:1\">` | remove the duplicate reference | x2"}},
      {"surrounding white space makes a different text", {"a:1", " a:1"}, {}},
      {"a duplicate then an empty use: the count grows and the finding becomes an error",
       {"a:1", "a:1", ""},
       {"error I10 | document | duplicate `<use library=\"a:1\">` | remove the duplicate reference | x2"}},
  };
  // The uses are set directly on an otherwise empty Hir, so blank and padded texts reach the rule
  // exactly as listed, without passing through the parser or resolution.
  for (const Case& c : cases) {
    Hir hir;
    hir.uses = c.uses;
    Findings f(kPass);
    check_library_uses(hir, f);
    EXPECT_EQ(lines(f), c.want) << c.label;
  }
}

// Covers a missing binding, a valid one, an unsupported `ffi` and an empty library. The `cpp`
// function also has a symbol of one space, which counts as empty after trimming; its two findings
// merge under the first message as x2.
TEST(CheckRulesExtern, BindingsOfExternalFunctions) {
  // Takes an optional binding so that the same helper can build a function with no `<extern>` at
  // all.
  auto external = [](std::string name, std::optional<ast::ExternDecl> ext) {
    ast::FunctionDef f;
    f.name = std::move(name);
    f.kind = ast::FunctionKind::External;
    f.extern_decl = std::move(ext);
    return f;
  };
  auto binding = [](std::string ffi, std::string lib, std::string sym) {
    ast::ExternDecl e;
    e.ffi = std::move(ffi);
    e.library = std::move(lib);
    e.symbol = std::move(sym);
    return e;
  };
  // The functions are built by hand, which lets the test give incomplete bindings to the rule
  // without depending on how a document holding them would be parsed. `good` must leave no line.
  Hir hir;
  ast::FunctionDef pure;
  pure.name = "pure";  // not external: never examined
  hir.functions = {pure,
                   external("none", std::nullopt),
                   external("good", binding("c", "libp.so", "cp")),
                   external("cpp", binding("cpp", "libp.so", " ")),
                   external("nolib", binding("c", "", "cp"))};
  Findings f(kPass);
  check_external_functions(hir, f);
  EXPECT_EQ(lines(f),
            (Lines{"error I11 | function `none` | external function has no `<extern>` binding | add "
                   "`<extern ffi=\"c\" library=\"…\" symbol=\"…\"/>` | x1",
                   // The ffi finding and the empty-symbol finding share the location.
                   "error I11 | function `cpp` | `ffi=\"cpp\"` is not supported | only `ffi=\"c\"` is "
                   "supported | x2",
                   "error I11 | function `nolib` | `<extern>` is missing a non-empty `library` or "
                   "`symbol` | fill in both attributes | x1"}));
}

// Each case becomes the parameter list of a single model `M`, so locations always start with `var
// <M>`. Expected lines follow the order of the rule: x-breakpoints, time breakpoints, then sizes
// with M before N.
TEST(CheckRulesLookup, BreakpointsAndTableSizes) {
  struct Case {
    const char* label;
    std::string params;  // parameter elements of model M
    Lines want;
  };
  // Leaving out the type omits the attribute entirely, giving a parameter without a type; an
  // untyped `t` parameter counts as a time.
  auto p = [](std::string_view name, std::string_view value, std::string_view type = "") {
    return type.empty() ? fmt::format(R"(<parameter name="{}" default="{}"/>)", name, value)
                        : fmt::format(R"(<parameter name="{}" type="{}" default="{}"/>)", name, type, value);
  };
  const std::string x_advice = "use distinct ascending values for piecewise-linear lookup (避免段内斜率除零)";
  const std::string t_advice = "use distinct ascending values for piecewise-linear time-indexed table";
  // Cases that expect nothing use values that would fail if the parameter were admitted. The
  // ignored names `x1a`, `x` and `x99999999999` all hold -5, below every accepted point, so taking
  // one of them in would change the expected lines. In the last case neither 0 >= nan nor nan >=
  // -1 holds, and x0 is never compared with x2 because only neighbours are.
  const std::vector<Case> cases = {
      {"x0 x1 x2 with a repeated value: reported at x1",
       p("x0", "0") + p("x1", "1") + p("x2", "1"),
       {"error I-B4-1 | var <M>.<x1> | 1D x-breakpoint not strictly increasing: x1=1 >= x2=1 | " + x_advice + " | x1"}},
      {"without x0 the x-breakpoints are not examined", p("x1", "0") + p("x2", "1") + p("x3", "1"), {}},
      {"breakpoints compare in index order, not name order",
       p("x0", "0") + p("x10", "5") + p("x2", "7"),
       {"error I-B4-1 | var <M>.<x2> | 1D x-breakpoint not strictly increasing: x2=7 >= x10=5 | " + x_advice + " | x1"}},
      {"a leading plus reads as the index; other rests are ignored",
       p("x0", "0") + p("x+1", "-1") + p("x1a", "-5") + p("x", "-5") + p("x99999999999", "-5"),
       {"error I-B4-1 | var <M>.<x0> | 1D x-breakpoint not strictly increasing: x0=0 >= x+1=-1 | " + x_advice + " | x1"}},
      {"time breakpoints need no t0 and print fractions",
       p("t1", "0.5") + p("t2", "0.25"),
       {"error I-B4-2 | var <M>.<t1> | time-breakpoint not strictly increasing: t1=0.5 >= t2=0.25 | " + t_advice + " | x1"}},
      {"a time breakpoint of a mass unit is ignored", p("t1", "2") + p("t2", "1", "Mass"), {}},
      {"time units ms, h and none take part",
       p("t1", "4", "Millis") + p("t2", "3", "Hours") + p("t3", "2") + p("t4", "1", "Plain"),
       {"error I-B4-2 | var <M>.<t1> | time-breakpoint not strictly increasing: t1=4 >= t2=3 | " + t_advice + " | x1",
        "error I-B4-2 | var <M>.<t2> | time-breakpoint not strictly increasing: t2=3 >= t3=2 | " + t_advice + " | x1",
        "error I-B4-2 | var <M>.<t3> | time-breakpoint not strictly increasing: t3=2 >= t4=1 | " + t_advice + " | x1"}},
      {"a 1-D table with N = 1", p("x0", "0") + p("N", "1"),
       {"error I-B4-3 | var <M>.N | 1D lookup requires N >= 2 (got N=1) | 1D piecewise-linear lookup requires N >= 2 breakpoints | x1"}},
      {"a 2-D table with N = 1 and M = 1: M first", p("N", "1") + p("M", "1") + p("x0", "0"),
       {"error I-B4-3 | var <M>.M | 2D lookup requires M >= 2 (got M=1) | 2D bilinear grid requires M >= 2 rows | x1",
        "error I-B4-3 | var <M>.N | 2D lookup requires N >= 2 (got N=1) | 2D bilinear grid requires N >= 2 cols | x1"}},
      {"sizes without x0 are not examined", p("N", "1") + p("M", "0"), {}},
      {"x0 without N", p("x0", "0") + p("M", "1"), {}},
      {"not-a-number never compares", p("x0", "0") + p("x1", "nan") + p("x2", "-1"), {}},
  };
  for (const Case& c : cases) {
    // The types are the same for every case. `Millis` has spaces around `ms` to show that units
    // are trimmed, `Hours` uses the rule for words ending in `s`, `Mass` is the unit that is no
    // time, and `Plain` has no unit and so counts as a time.
    const Hir hir = resolved(R"(<variableTypes><type name="Mass" unit="kg"/><type name="Millis" unit=" ms "/>)"
                             R"(<type name="Hours" unit="hours"/><type name="Plain"/></variableTypes>)"
                             R"(<modelType name="M"><parameters>)" + c.params + "</parameters></modelType>");
    Findings f(kPass);
    check_lookup_tables(hir, f);
    EXPECT_EQ(lines(f), c.want) << c.label;
  }
  // Two parameters named N never reach the rule: resolution refuses the
  // repeat, naming both declarations.
  auto repeated = resolve(parsed(R"(<modelType name="M"><parameters>)" + p("x0", "0") + p("N", "1") + p("N", "3") +
                                 "</parameters></modelType>"));
  // Must stop the test on failure, since the next statement reads the error, which exists only
  // when resolution failed.
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(to_text(repeated.error()),
            "parameter 'N' declared twice in model 'M' (during HIR resolve): the declarations at byte offsets 81 "
            "and 114 of the document give two members one name, and they would become one. Fix: rename or remove "
            "one of them");
}

// Next to x0=0, `x1` has a textual default, `x2` has none, and `x3` is a variable. Its -1 would be
// reported as not increasing if variables were examined, so an empty result shows that all three
// are left out.
TEST(CheckRulesLookup, OnlyParametersWithNumericDefaultsCount) {
  const Hir hir = resolved(R"(<modelType name="M">
      <parameters><parameter name="x0" default="0"/><parameter name="x1" default="low"/>
                  <parameter name="x2"/></parameters>
      <variables><variable name="x3" default="-1"/></variables></modelType>)");
  Findings f(kPass);
  check_lookup_tables(hir, f);
  EXPECT_EQ(lines(f), Lines{});
}

}  // namespace
}  // namespace kivo_hir::check
