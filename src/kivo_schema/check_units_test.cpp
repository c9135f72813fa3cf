/*
 * Runs the unit check on small in-memory documents and pins what it reports: codes, locations,
 * message text, counters and rendered output. The document tests go through one helper, which
 * checks a string under the fixed label `a/b.kivo` with no library roots; findings are then turned
 * into text lines and compared with expected ones. Where whole lists are compared, the order of
 * the findings is part of the expectation. The republishing test bypasses the helper and feeds
 * hand-built verification findings to `re_publish`. `KIVO_UNIT_STRICT` is process-wide state, so
 * the test that sets it also clears it.
 */
#include "kivo_schema/check_units.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

namespace kivo_schema::check_units {
namespace {

const std::string kHead = "<kivo xmlns=\"https://qelvo.org/kivo/v1\" name=\"d\">";

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so compile only in void
// functions. If the check returns an error, the test is marked failed and the caller goes on with
// a default report: no findings, zero counters, `well_formed` true.
UnitReport run(const std::string& text, bool strict = false) {
  auto r = check_units_str_with(text, "a/b.kivo", {}, strict);
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : UnitReport{};
}

// Malformed XML does not make the call itself fail. The result is still ok, and the problem
// arrives as a single U1 finding with `well_formed` set to false.
TEST(CheckUnits, UnparsableDocument) {
  auto rep = run("<kivo");
  // Fatal on a mismatch, because the lines below index `findings[0]`.
  ASSERT_EQ(rep.findings.size(), 1u);
  EXPECT_EQ(rep.findings[0].code, "U1");
  EXPECT_EQ(rep.findings[0].location, "a/b.kivo:1:1");
  // Pins the prefix only, so the detail after the colon can change without breaking the test.
  EXPECT_TRUE(rep.findings[0].message.starts_with("parser rejected the document: ")) << rep.findings[0].message;
  std::string text = rep.render();
  // The rendered text is checked from both ends, since the variable parser detail sits between the
  // fixed start and the fixed summary.
  EXPECT_TRUE(text.starts_with("=== a/b.kivo\n    (XML well-formedness failed; parser-level checks skipped)\n    "
                               "error: U1[]: parser rejected the document: "))
      << text;
  EXPECT_TRUE(text.ends_with("\n    summary: errors=1 warnings=0 type_unit_decls=0 invalid=0 unknown_anchors=0 "
                             "dim_mismatches=0\n"))
      << text;
  // Searches the whole text because the stretch between the two pinned ends could otherwise hide
  // an `ok` line next to an error.
  EXPECT_EQ(text.find("    ok\n"), std::string::npos);
  EXPECT_FALSE(rep.well_formed);
}

TEST(CheckUnits, DeclarationsTypesAndUse) {
  // `bar` resolves through its declaration and `mol` without one, while `furlong` has neither. The
  // variable `v` uses type `Bad`, which is what brings in the U5 warning on top of the U1 error
  // for the type itself.
  const std::string text = kHead +
                 "<units><unit name=\"bar\" base=\"kg/m/s2\" scale=\"100000\"/><unit name=\"bar\" base=\"kg/m/s2\" "
                 "scale=\"100000\"/><unit name=\"m\"/></units>"
                 "<variableTypes><type name=\"P\" unit=\"bar\"/><type name=\"Q\" unit=\"mol\"/>"
                 "<type name=\"Bad\" unit=\"furlong\"/></variableTypes>"
                 "<system name=\"S\"><variables><variable name=\"v\" type=\"Bad\"/></variables></system></kivo>";
  auto rep = run(text);
  std::vector<std::string> got;
  for (const auto& f : rep.findings) got.push_back(to_text(f));
  ASSERT_GE(got.size(), 3u);
  // Rows are counted before duplicates are merged: `bar`, `bar` and `m` give 3. Likewise `P`, `Q`
  // and `Bad` give 3 type units, of which one is invalid.
  EXPECT_EQ(rep.unit_block_rows, 3u);
  EXPECT_EQ(rep.type_unit_decls, 3u);
  EXPECT_EQ(rep.invalid_type_units, 1u);
  // Looks a line up anywhere in the list, so this test does not fix the order of the findings or
  // rule out further ones.
  auto has = [&](const std::string& line) { return std::find(got.begin(), got.end(), line) != got.end(); };
  EXPECT_TRUE(has("warning: U2[]: unit `bar` declared 2 times in `<units>` at a/b.kivo:<units> — keep one canonical "
                  "declaration"));
  EXPECT_TRUE(has("warning: U5[]: type `Bad` (used by `v`) has unit `furlong` that does not resolve; dimensional "
                  "analysis skipped at a/b.kivo:<type Bad> — 需 `<units>` 块 declare the unit, or change the type to "
                  "use an SI-anchored unit"));
  // m counts as used by the type whose unit mol resolves (substring rule); no U4 for it.
  for (const auto& f : rep.findings) EXPECT_NE(f.code, "U4") << to_text(f);
  // Without this flag the loop would pass silently if no U1 finding were reported.
  bool u1 = false;
  for (const auto& f : rep.findings)
    if (f.code == "U1") {
      u1 = true;
      EXPECT_TRUE(f.message.starts_with("type `Bad` declares `unit=\"furlong\"` which does not resolve: ")) << f.message;
      // `find` gives a zero-based offset and the reported column is one-based, hence the + 1. The
      // line number is 1 because the document has no line breaks.
      EXPECT_EQ(f.location, "a/b.kivo:1:" + std::to_string(text.find("<type name=\"Bad\"") + 1));
    }
  EXPECT_TRUE(u1);
}

// Expects two findings per system: the connection's equality row disagrees in dimension, and
// flattening's own check reports the same pair of ports as connected. With systems `S` and `T`
// that makes four.
TEST(CheckUnits, FlatDimensionsOfEverySystem) {
  // A pressure port joined to a temperature port, in two systems.
  const std::string system =
      "<instances><instance name=\"x\" type=\"A\"/><instance name=\"y\" type=\"B\"/></instances>"
      "<connections><connection from=\"x.a\" to=\"y.b\"/></connections>";
  const std::string text =
      kHead +
      "<variableTypes><type name=\"Pr\" unit=\"Pa\"/><type name=\"Tk\" unit=\"K\"/></variableTypes>"
      "<portTypes><portType name=\"PA\"><variables><portVariable name=\"p\" type=\"Pr\" portRole=\"potential\"/>"
      "<portVariable name=\"m\" portRole=\"flow\"/></variables></portType>"
      "<portType name=\"PB\"><variables><portVariable name=\"p\" type=\"Tk\" portRole=\"potential\"/>"
      "<portVariable name=\"m\" portRole=\"flow\"/></variables></portType></portTypes>"
      "<modelTypes><modelType name=\"A\"><parameters><parameter name=\"p0\" type=\"Pr\" default=\"1\"/></parameters>"
      "<ports><port name=\"a\" portType=\"PA\"/></ports><equations><equation>a.p = p0</equation></equations>"
      "</modelType>"
      "<modelType name=\"B\"><ports><port name=\"b\" portType=\"PB\"/></ports>"
      "<equations><equation>b.m = 0</equation></equations></modelType></modelTypes>"
      "<system name=\"S\">" + system + "</system><system name=\"T\">" + system + "</system></kivo>";
  // Keeps the dimensional findings only, in report order, so other codes raised by the same
  // document do not disturb the comparison.
  auto u6 = [](const UnitReport& rep) {
    std::vector<std::string> out;
    for (const auto& f : rep.findings)
      if (f.code == "U6") out.push_back(to_text(f));
    return out;
  };
  const std::string advice =
      " at a/b.kivo — fix the equation or declaration units; `check-units` treats a real dimensional disagreement "
      "as an error";
  // Equation numbers start at 0 within a system. `a.p = p0` is row 0, `b.m = 0` is row 1, and the
  // equality of the two joined potentials is row 2. Pa is printed in base units as kg/m/s^2.
  const std::string row = "error: U6[]: equation 2: dimension mismatch: kg/m/s^2 vs K" + advice;
  const std::string connected = "error: U6[]: connected `x.a.p` and `y.b.p` declare different units" + advice;
  // Removes a value inherited from the shell, so that the baseline report is taken with the
  // variable unset.
  unsetenv("KIVO_UNIT_STRICT");
  auto rep = run(text, true);
  // The order matters here: within each system the row disagreement comes before the connection
  // problem, and `S` is finished before `T` begins.
  EXPECT_EQ(u6(rep), (std::vector<std::string>{row, connected, row, connected}));
  EXPECT_EQ(rep.dimension_mismatches, 4u);
  // Without derivatives the strict flag changes nothing: the check runs either way.
  EXPECT_EQ(run(text, false).render(), rep.render());
  // The environment's strict dimension mode does not change the verdict.
  setenv("KIVO_UNIT_STRICT", "1", 1);
  auto strict = run(text, true);
  // Cleared before the comparison so that later tests in this process do not inherit the setting.
  unsetenv("KIVO_UNIT_STRICT");
  EXPECT_EQ(strict.render(), rep.render());
  // The 20 characters run through the opening quote of the second member's name, which pins `file`
  // as the first member without fixing what follows it.
  EXPECT_EQ(rep.to_json().substr(0, 20), "{\"file\":\"a/b.kivo\",\"");
}

// The dimensional check runs with and without the strict flag; the flag
// only makes the derivative of a dimensionless state 1/s, where without it
// either reading (dimensionless or 1/s) fits.
TEST(CheckUnits, DimensionsAreCheckedWithoutTheStrictFlag) {
  const std::string types =
      "<variableTypes><type name=\"V\" unit=\"V\"/><type name=\"I\" unit=\"A\"/><type name=\"R\" unit=\"V/A\"/>"
      "<type name=\"N\" unit=\"1\"/><type name=\"Rate\" unit=\"1/s\"/></variableTypes>";
  auto doc = [&](const std::string& body) { return kHead + types + "<system name=\"S\">" + body + "</system></kivo>"; };
  // Row 0 fits, as halving a voltage leaves a voltage. Row 1 multiplies by the resistance and is
  // meant to be reported whatever the strict flag says, as it contains no derivative.
  const std::string ohm =
      doc("<parameters><parameter name=\"R\" type=\"R\" default=\"1000\"/><parameter name=\"Vs\" type=\"V\" "
          "default=\"1\"/></parameters><variables><variable name=\"vc\" type=\"V\"/><variable name=\"i\" "
          "type=\"I\"/></variables><equations><equation>vc = Vs / 2</equation><equation>i = (Vs - vc) * "
          "R</equation></equations>");
  // `n` is dimensionless and `k` is per second. The row fits directly under the strict reading,
  // and through the per-second alternative without it.
  const std::string count =
      doc("<parameters><parameter name=\"k\" type=\"Rate\" default=\"2\"/></parameters><variables><variable "
          "name=\"n\" type=\"N\" role=\"state\" initial=\"0\"/></variables><equations><equation>Der(n) = "
          "k</equation></equations>");
  // The same state with a dimensionless rate (the legacy reading) and a
  // rate that fits neither reading.
  const std::string legacy =
      doc("<parameters><parameter name=\"k\" type=\"N\" default=\"2\"/></parameters><variables><variable "
          "name=\"n\" type=\"N\" role=\"state\" initial=\"0\"/></variables><equations><equation>Der(n) = "
          "k</equation></equations>");
  const std::string neither =
      doc("<parameters><parameter name=\"k\" type=\"V\" default=\"2\"/></parameters><variables><variable "
          "name=\"n\" type=\"N\" role=\"state\" initial=\"0\"/></variables><equations><equation>Der(n) = "
          "k</equation></equations>");
  const std::string advice =
      " at a/b.kivo — fix the equation or declaration units; `check-units` treats a real dimensional disagreement "
      "as an error";
  // V is kg*m^2/s^3/A, so V * (V/A) gives kg^2*m^4/s^6/A^3, set against the plain A of `i`.
  const std::string wrong_ohm = "error: U6[]: equation 1: dimension mismatch: A vs kg^2*m^4/s^6/A^3" + advice;
  struct Case {
    const char* name;
    // A reference, so the document strings above have to outlive the table; they are locals of the
    // same test.
    const std::string& text;
    bool strict;
    std::vector<std::string> u6;
  };
  // The `neither` pair shows which dimension is named when no reading fits: the left side is
  // printed as 1 without the strict flag and as 1/s with it.
  const std::vector<Case> cases = {
      {"i = (Vs - vc)*R", ohm, false, {wrong_ohm}},
      {"i = (Vs - vc)*R, strict", ohm, true, {wrong_ohm}},
      {"Der(n) = k per second", count, false, {}},
      {"Der(n) = k per second, strict", count, true, {}},
      {"Der(n) = k dimensionless", legacy, false, {}},
      {"Der(n) = k dimensionless, strict", legacy, true,
       {"error: U6[]: equation 0: dimension mismatch: 1/s vs 1" + advice}},
      {"Der(n) = k in volts", neither, false, {"error: U6[]: equation 0: dimension mismatch: 1 vs kg*m^2/s^3/A" + advice}},
      {"Der(n) = k in volts, strict", neither, true,
       {"error: U6[]: equation 0: dimension mismatch: 1/s vs kg*m^2/s^3/A" + advice}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UnitReport rep = run(c.text, c.strict);
    std::vector<std::string> got;
    for (const auto& f : rep.findings) got.push_back(to_text(f));
    // Compares all findings rather than the U6 ones alone, so these documents must also raise no
    // warnings about declarations or types.
    EXPECT_EQ(got, c.u6);
    EXPECT_EQ(rep.dimension_mismatches, c.u6.size());
    // Together with the mismatch count, this confirms that each dimensional finding is counted as
    // an error.
    EXPECT_EQ(rep.errors, c.u6.size());
  }
}

// Rows of a discretised domain: the grid spacing and a node's coordinate
// carry the domain's length, so a difference quotient has the unit of its
// operand per metre and an integral the unit of its operand times metres.
TEST(CheckUnits, DimensionsOfDiscretisedDomainRows) {
  // The units are chosen so that the heat balance closes per metre: kg/s * J/(kg*K) * K/m is W/m,
  // and W/(m*K) * K is W/m as well.
  const std::string types =
      "<variableTypes><type name=\"T\" unit=\"K\"/><type name=\"G\" unit=\"K/m\"/><type name=\"G2\" "
      "unit=\"K/m^2\"/><type name=\"A\" unit=\"K*m\"/><type name=\"F\" "
      "unit=\"kg/s\"/><type name=\"C\" unit=\"J/(kg*K)\"/><type name=\"U\" unit=\"W/(m*K)\"/></variableTypes>";
  // The two boundary equations come before `eqs` and take rows 0 and 1, so the first row a case
  // adds is equation 2. The expected messages rely on that order.
  auto doc = [&](const std::string& method, const std::string& vars, const std::string& eqs) {
    return kHead + types + "<domains><domain name=\"z\" lowerBound=\"0\" upperBound=\"10\"><discretization method=\"" +
           method + "\" intervals=\"5\"/></domain></domains><system name=\"S\"><parameters><parameter name=\"T0\" "
           "type=\"T\" default=\"300\"/><parameter name=\"s\" type=\"G\" default=\"2\"/><parameter name=\"m\" "
           "type=\"F\" default=\"1\"/><parameter name=\"cp\" type=\"C\" default=\"2000\"/><parameter "
           "name=\"k\" type=\"U\" default=\"1.5\"/></parameters><variables><variable name=\"T\" type=\"T\" "
           "distribution=\"z\"/>" + vars + "</variables><equations><equation domain=\"z.start\">T = T0</equation>"
           "<equation domain=\"z.end\">T = T0</equation>" + eqs + "</equations></system></kivo>";
  };
  const std::string q = "<variable name=\"q\" type=\"G\" distribution=\"z\"/>";
  const std::string advice =
      " at a/b.kivo — fix the equation or declaration units; `check-units` treats a real dimensional disagreement "
      "as an error";
  struct Case {
    const char* name;
    // Held by value, unlike the table in the previous test, because `doc` returns a temporary for
    // each case.
    std::string text;
    std::vector<std::string> u6;
  };
  // Not const, because the last case starts with five placeholders that the loop below overwrites
  // through `back()`. A new case therefore has to go before it. The five come from
  // `intervals="5"`, one cell centre each, giving equations 2 to 6.
  std::vector<Case> cases = {
      {"partial, upwind", doc("fvm_upwind", q, "<equation domain=\"z\">q = partial(T, z)</equation>"), {}},
      {"partial, backward", doc("bfdm", q, "<equation domain=\"z\">q = partial(T, z)</equation>"), {}},
      {"partial, central", doc("cfdm", q, "<equation domain=\"z\">q = partial(T, z)</equation>"), {}},
      {"partial2", doc("cfdm", "<variable name=\"g\" type=\"G2\" distribution=\"z\"/>",
                       "<equation domain=\"z\">g = partial2(T, z)</equation>"),
       {}},
      {"integral, midpoint", doc("fvm_upwind", "<variable name=\"a\" type=\"A\"/>", "<equation>a = integral(T, z)</equation>"),
       {}},
      {"integral, trapezoid", doc("bfdm", "<variable name=\"a\" type=\"A\"/>", "<equation>a = integral(T, z)</equation>"),
       {}},
      {"coordinate", doc("bfdm", "", "<equation domain=\"z\">T = T0 + s * z</equation>"), {}},
      {"heat balance per metre",
       doc("fvm_upwind", "", "<equation domain=\"z\">m * cp * partial(T, z) = -k * (T - T0)</equation>"),
       {}},
      // Real disagreements stay.
      {"partial taken as its operand", doc("bfdm", "<variable name=\"r\" type=\"T\"/>",
                                          "<equation domain=\"z.end\">r = partial(T, z)</equation>"),
       {"error: U6[]: equation 2: dimension mismatch: K vs K/m" + advice}},
      {"integral taken as its operand", doc("fvm_upwind", "<variable name=\"r\" type=\"T\"/>",
                                           "<equation>r = integral(T, z)</equation>"),
       {"error: U6[]: equation 2: dimension mismatch: K vs m*K" + advice}},
      // Cell centres, so no node sits at coordinate 0 (a zero fits any unit).
      {"coordinate taken as a temperature", doc("fvm_upwind", "", "<equation domain=\"z\">T = T0 + z</equation>"),
       std::vector<std::string>(5, "")},
  };
  // One finding per node of the expanded row, the rows after the two
  // boundary rows.
  for (size_t i = 0; i < 5; ++i)
    cases.back().u6[i] = fmt::format("error: U6[]: equation {}: dimension mismatch: K vs m", i + 2) + advice;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UnitReport rep = run(c.text);
    std::vector<std::string> got;
    // Filters by code, so a case with an empty expectation says only that no dimensional finding
    // is raised.
    for (const auto& f : rep.findings)
      if (f.code == "U6") got.push_back(to_text(f));
    EXPECT_EQ(got, c.u6);
    EXPECT_EQ(rep.dimension_mismatches, c.u6.size());
  }
}

TEST(CheckUnits, RePublish) {
  using kivo_core::diag::VerifyError;
  // The last value of each entry is the count that gets dropped. The first carries 2, yet one
  // error is expected below, so the totals count entries and not their repeat counts.
  std::vector<VerifyError> in = {{"verify_core", "I8", kivo_core::diag::Severity::Error, "input.kivo:3:5", "m", "", 2},
                                 {"verify_src", "I3", kivo_core::diag::Severity::Warning, "model `M`", "w", "a", 1}};
  std::vector<UnitFinding> out;
  uint64_t e = 0, w = 0;
  re_publish("a/b.kivo", in, out, e, w);
  // Both rewrites apply to this entry: the code changes from I8 to U8, and the label replaces the
  // leading `input.kivo` while `:3:5` stays.
  EXPECT_EQ(out[0], (UnitFinding{"U8", "a/b.kivo:3:5", "m", "", Severity::Error}));
  // Neither rewrite applies here: I3 keeps its code, and a location that does not start with
  // `input.kivo` passes through unchanged.
  EXPECT_EQ(out[1], (UnitFinding{"I3", "model `M`", "w", "a", Severity::Warning}));
  EXPECT_EQ(e, 1u);
  EXPECT_EQ(w, 1u);
}

}  // namespace
}  // namespace kivo_schema::check_units

namespace kivo_schema::check_units {
namespace {

// A repeated declaration is not folded into one before the anchor check: each row gets its own
// warning, and the duplicate warning follows once for the name. The reopened unnamed namespace is
// the same one as above, so `run` and `kHead` are in reach.
TEST(CheckUnits, DeclarationWithoutAnchorTwice) {
  auto rep = run(kHead + "<units><unit name=\"furlong\" scale=\"201.168\"/><unit name=\"furlong\" scale=\"201.168\"/>"
                         "</units></kivo>");
  std::vector<std::string> got;
  for (const auto& f : rep.findings) got.push_back(to_text(f));
  // The declaration gives no offset, and the message shows it as 0.
  const std::string no_anchor =
      "warning: U2[]: unit `furlong` has no anchor (`base=` absent and the name `furlong` is not an SI expression, "
      "scale=201.168, offset=0) at a/b.kivo:<units> — give the declaration a `base=` definition (a base letter "
      "M/L/T/Theta/N, a derived letter J/P, an SI expression such as `kg/s` or `m2/s2/K`), or rename it after a "
      "defined unit";
  EXPECT_EQ(got, (std::vector<std::string>{no_anchor, no_anchor,
                                           "warning: U2[]: unit `furlong` declared 2 times in `<units>` at "
                                           "a/b.kivo:<units> — keep one canonical declaration"}));
  // Counts rows, not distinct names, so the same unit declared twice without an anchor gives 2.
  EXPECT_EQ(rep.unknown_anchors, 2u);
  EXPECT_EQ(rep.unit_block_rows, 2u);
}

}  // namespace
}  // namespace kivo_schema::check_units
