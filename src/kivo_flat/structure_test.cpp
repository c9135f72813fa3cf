// Tests of the incidence rows, the diagnosis and the explanation of unmatched
// unknowns on small hand-built flat models.
#include "kivo_flat/structure.hpp"

#include <gtest/gtest.h>

#include "kivo_core/sink.hpp"

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace kivo_flat::structure {
namespace {

using kivo_core::RExpr;
using kivo_flat::flat::types::VarInfo;
using kivo_flat::flat::types::VarRole;

// A model with t, unknowns x, y, z (algebraic), d (discrete) and parameter p.
struct Model {
  Flat flat;
  SymId t, x, y, z, d, p;
  Model() {
    t = flat.symbols.intern("t");
    flat.time = t;
    x = flat.symbols.intern({"a", "x"});
    y = flat.symbols.intern({"a", "y"});
    z = flat.symbols.intern("z");
    d = flat.symbols.intern("d");
    p = flat.symbols.intern("p");
    // d stands second in `vars` but takes no column, so the columns are x = 0, y = 1 and z = 2.
    // The expected lists below use these numbers.
    flat.vars = {{x, VarRole::State}, {d, VarRole::Discrete}, {y}, {z}};
    // p is a parameter and not in `vars`, so it has no column either.
    flat.params.emplace(p, 2.0);
  }
  // Being static, it can be bound to a local `S` in the tests without a model object.
  static RExpr S(SymId s) { return RExpr::sym(s); }
};

TEST(StructureIncidence, Rows) {
  Model m;
  // One map serves all cases because each case's copy keeps the same variables and symbol numbers.
  const ColumnMap cols = column_map(m.flat);
  struct Case {
    const char* name;
    RExpr row;
    std::vector<graph::Index> expected;
  };
  // The third row names z before x, so its expected 0, 2 depends on the sort. In the second row
  // Der(x) and x both give column 0, which must appear once.
  const Case cases[] = {
      {"x twice", RExpr::add(Model::S(m.x), RExpr::mul(Model::S(m.x), Model::S(m.p))), {0}},
      {"x and der(x)", RExpr::sub(RExpr::der(m.x), Model::S(m.x)), {0}},
      {"sorted, discrete and time left out",
       RExpr::add(Model::S(m.z), RExpr::add(Model::S(m.d), RExpr::mul(Model::S(m.t), Model::S(m.x)))),
       {0, 2}},
      {"only discrete and parameter", RExpr::sub(Model::S(m.d), Model::S(m.p)), {}},
      {"inside every if-else branch",
       RExpr::if_else(Model::S(m.y), RExpr::constant(1), RExpr::call("sin", {Model::S(m.z)})),
       {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case leaves exactly one row in the model, so the expected adjacency has a
    // single list.
    Flat f = m.flat;
    f.push_eq(c.row);
    EXPECT_EQ(incidence(f, cols), graph::Adjacency{c.expected});
  }
}

TEST(StructureDiagnose, Cases) {
  struct Case {
    const char* name;
    std::vector<RExpr> rows;
    std::vector<SymId> unknowns;
    std::vector<std::uint32_t> equations;
  };
  Model m;
  auto S = Model::S;
  // In the square case the rows have columns {0, 1}, {1, 2} and {2}. The only full matching gives
  // z to row 2, y to row 1 and x to row 0. With two rows on x alone, the expected result also
  // fixes which one is left over: row 1, the later.
  const Case cases[] = {
      {"no structural unknown mentioned",
       {RExpr::sub(S(m.d), S(m.p)), RExpr::constant(1)}, {m.x, m.y, m.z}, {0, 1}},
      {"square and matched",
       {RExpr::sub(S(m.x), S(m.y)), RExpr::sub(S(m.y), S(m.z)), S(m.z)}, {}, {}},
      {"two rows on x only", {S(m.x), RExpr::add(S(m.x), S(m.p)), S(m.y)}, {m.z}, {1}},
      {"empty model", {}, {m.x, m.y, m.z}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flat f = m.flat;
    for (const RExpr& r : c.rows) f.push_eq(r);
    const Diagnosis d = diagnose(f);
    EXPECT_EQ(d.unmatched_unknowns, c.unknowns);
    EXPECT_EQ(d.unmatched_equations, c.equations);
  }
}

TEST(StructureDiagnose, ProfileLineFollowsEnvironment) {
  Model m;
  m.flat.push_eq(Model::S(m.x));
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    bool printed;
  };
  // The empty value must print as well, since the presence of the variable decides and not its
  // content.
  const Case cases[] = {{"unset", nullptr, false}, {"empty", "", true}, {"one", "1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) setenv("KIVO_PROFILE", c.value, 1); else unsetenv("KIVO_PROFILE");
    // Declared outside the inner block so that the lines remain after the capture has ended.
    std::vector<std::string> lines;
    {
      kivo_core::sink::Capture cap;
      (void)diagnose(m.flat);
      lines = cap.lines();
    }
    if (c.printed) {
      // Three digits after the point, never a short exponent form.
      ASSERT_EQ(lines.size(), 1u);
      // `regex_match` must cover the whole line, so extra text before or after the two timings
      // fails the test.
      EXPECT_TRUE(std::regex_match(
          lines[0], std::regex(R"(\[struct\] incidence=[0-9]+\.[0-9]{3}s matching=[0-9]+\.[0-9]{3}s)")))
          << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  // The environment belongs to the whole process, so the variable is removed to keep later tests
  // from printing the line.
  unsetenv("KIVO_PROFILE");
}

TEST(StructureExplain, KindsAndTexts) {
  Model m;
  auto S = Model::S;

  struct Case {
    const char* name;
    std::vector<RExpr> rows;
    SymId sym;
    UnmatchedKind expected;
    std::string text;
  };
  const std::string unreferenced =
      "no residual mentions it — the model wrote no equation for this unknown (a `<connect>` or "
      "an instance port that no equation uses)";
  // In the contested case rows 1 and 3 have column 0 alone, while row 2 also has y and is left out
  // of the text. In the first tied case row 0 goes to y and row 1 to x. Partners then read y from
  // row 0 and z from row 1, and the one holder is y. In the last case row 1 could serve y or z,
  // and the expected text requires that y gets it.
  const Case cases[] = {
      {"unreferenced", {S(m.y)}, m.x, UnmatchedKind::Unreferenced{}, unreferenced},
      {"contested keeps only the lone rows",
       {S(m.y), S(m.x), RExpr::add(S(m.x), S(m.y)), RExpr::mul(S(m.x), S(m.p))},
       m.x,
       UnmatchedKind::Contested{{"a.x", "(a.x * p)"}},
       "contested: `a.x`, `(a.x * p)` determine it alone, yet the matching left it out — the surplus "
       "is on the equation side"},
      // The matching gives row 1 to x itself, so only row 0's y is a holder.
      {"tied, holder skips the unknown's own row",
       {RExpr::sub(S(m.x), S(m.y)), RExpr::sub(S(m.z), RExpr::add(S(m.x), S(m.y)))},
       m.x,
       UnmatchedKind::Tied{{"(a.x - a.y)", "(z - (a.x + a.y))"}, {"a.y", "z"}, {"a.y"}},
       "tied with `a.y`, `z`: every residual that mentions it also determines them (`(a.x - a.y)`, "
       "`(z - (a.x + a.y))`) — the group is one equation short; the matching named `a.y` for "
       "those rows (either name is equally valid — the defect is the tie)"},
      {"tied and unmatched",
       {S(m.x), RExpr::sub(S(m.z), S(m.y))},
       m.z,
       UnmatchedKind::Tied{{"(z - a.y)"}, {"a.y"}, {"a.y"}},
       "tied with `a.y`: every residual that mentions it also determines them (`(z - a.y)`) — the "
       "group is one equation short; the matching named `a.y` for those rows (either name is "
       "equally valid — the defect is the tie)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flat f = m.flat;
    for (const RExpr& r : c.rows) f.push_eq(r);
    // The function takes a span, so the single symbol is wrapped in an array. It need not be
    // unmatched: x in the first tied case has a row of its own.
    const SymId syms[] = {c.sym};
    const auto got = explain_unmatched(f, syms);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sym, c.sym);
    // The kind is compared apart from the text, so a failure shows whether the classification or
    // only the wording changed.
    EXPECT_EQ(got[0].kind, c.expected) << to_text(got[0].kind);
    EXPECT_EQ(to_text(got[0].kind), c.text);
  }
}

// The kind is built by hand with an empty holder list, so no model or matching is involved and
// only the optional last clause is tested.
TEST(StructureExplain, TiedWithoutHolderEndsAtShort) {
  const UnmatchedKind k = UnmatchedKind::Tied{{"a - b"}, {"b"}, {}};
  EXPECT_EQ(to_text(k),
            "tied with `b`: every residual that mentions it also determines them (`a - b`) — the "
            "group is one equation short");
}

TEST(StructureQuoteList, Cases) {
  struct Case {
    std::vector<std::string> items;
    std::string expected;
  };
  // None, one and two items cover the separator: it appears only between items.
  const Case cases[] = {{{}, ""}, {{"a"}, "`a`"}, {{"a", "b"}, "`a`, `b`"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(quote_list(c.items), c.expected);
  }
}

}  // namespace
}  // namespace kivo_flat::structure
