// Tests of gauge normalisation: a floating pair of connected potentials is
// pinned at its start value, a grounded one is left alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo_flat/structure.hpp"

namespace kivo_flat::structure {
namespace {

using kivo_flat::flat::types::VarInfo;
using kivo_flat::flat::types::VarRole;

// Unknowns v1, v2 (connected) and a; rows a - 1, a - (v1 - v2), 2a - 2: the
// third row is redundant and v2 is free up to a common shift.
Flat floating(bool ground) {
  Flat f;
  const auto v1 = f.symbols.intern(std::string_view("v1"));
  const auto v2 = f.symbols.intern(std::string_view("v2"));
  const auto a = f.symbols.intern(std::string_view("a"));
  f.vars = {VarInfo{v1, VarRole::Algebraic, 0.0}, VarInfo{v2, VarRole::Algebraic, std::nan("")},
            VarInfo{a, VarRole::Algebraic, 0.0}};
  f.connected_pairs = {{v1, v2}};
  f.push_eq(RExpr::sub(RExpr::sym(a), RExpr::constant(1.0)));
  f.push_eq(RExpr::sub(RExpr::sym(a), RExpr::sub(RExpr::sym(v1), RExpr::sym(v2))));
  f.push_eq(RExpr::sub(RExpr::mul(RExpr::constant(2.0), RExpr::sym(a)), RExpr::constant(2.0)));
  if (ground) {
    const auto g = f.symbols.intern(std::string_view("g"));
    f.vars.push_back(VarInfo{g, VarRole::Algebraic, 0.0});
    f.push_eq(RExpr::sub(RExpr::sym(v1), RExpr::sym(g)));
  }
  return f;
}

TEST(NormalizeGauges, PinsFloatingLevelOnly) {
  Flat f = floating(false);
  const auto pins = normalize_gauges(f);
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(f.symbols.dotted(pins[0].sym), "v2");
  EXPECT_EQ(pins[0].row, 2u);
  EXPECT_EQ(pins[0].value, 0.0);  // a start value that is not a number pins at 0
  EXPECT_EQ(f.eqs[2].render(f.symbols), "(v2 - 0)");
  EXPECT_EQ(f.folded_eqs[2].render(f.symbols), "(v2 - 0)");

  Flat grounded = floating(true);
  const auto before = grounded.eqs;
  EXPECT_TRUE(normalize_gauges(grounded).empty());
  EXPECT_EQ(grounded.eqs, before);

  Flat unconnected = floating(false);
  unconnected.connected_pairs.clear();
  EXPECT_TRUE(normalize_gauges(unconnected).empty());
}

// Square structures whose rows find their unknowns only by moving earlier
// rows to other ones: fully matched (v1 - v2, v1 - g, g - 1), nothing is
// pinned; one row short (the floating rows with the first two swapped), the
// level is pinned on one of the two rows that read only a.
TEST(NormalizeGauges, MatchesByReassigningRows) {
  Flat matched;
  const auto v1 = matched.symbols.intern(std::string_view("v1"));
  const auto v2 = matched.symbols.intern(std::string_view("v2"));
  const auto g = matched.symbols.intern(std::string_view("g"));
  matched.vars = {VarInfo{v1, VarRole::Algebraic, 0.0}, VarInfo{v2, VarRole::Algebraic, 0.0},
                  VarInfo{g, VarRole::Algebraic, 0.0}};
  matched.connected_pairs = {{v1, v2}};
  matched.push_eq(RExpr::sub(RExpr::sym(v1), RExpr::sym(v2)));
  matched.push_eq(RExpr::sub(RExpr::sym(v1), RExpr::sym(g)));
  matched.push_eq(RExpr::sub(RExpr::sym(g), RExpr::constant(1.0)));
  const auto before = matched.eqs;
  EXPECT_TRUE(normalize_gauges(matched).empty());
  EXPECT_EQ(matched.eqs, before);

  Flat short_one = floating(false);
  std::swap(short_one.eqs[0], short_one.eqs[1]);
  std::swap(short_one.folded_eqs[0], short_one.folded_eqs[1]);
  const auto pins = normalize_gauges(short_one);
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_TRUE(pins[0].row == 1 || pins[0].row == 2) << pins[0].row;
  const std::string pinned = short_one.symbols.dotted(pins[0].sym);
  EXPECT_TRUE(pinned == "v1" || pinned == "v2") << pinned;
}

// A chain x1 - x2, x2 - x3, ..., x(n-1) - xn closed by x1 - 1: the chain
// rows first take x1 .. x(n-1), so the last row is matched only by moving
// every chain row one unknown on. The structure is fully matched and is left
// as it is; and so is the same chain when x1 - 1 comes first.
TEST(NormalizeGauges, MatchesAlongLongChain) {
  for (const bool closing_first : {false, true}) {
    Flat f;
    constexpr int n = 40;
    std::vector<SymId> x;
    for (int i = 1; i <= n; ++i) x.push_back(f.symbols.intern(std::string_view("x" + std::to_string(i))));
    for (const SymId s : x) f.vars.push_back(VarInfo{s, VarRole::Algebraic, 0.0});
    f.connected_pairs = {{x[0], x[1]}};
    if (closing_first) f.push_eq(RExpr::sub(RExpr::sym(x[0]), RExpr::constant(1.0)));
    for (int i = 0; i + 1 < n; ++i) f.push_eq(RExpr::sub(RExpr::sym(x[i]), RExpr::sym(x[i + 1])));
    if (!closing_first) f.push_eq(RExpr::sub(RExpr::sym(x[0]), RExpr::constant(1.0)));
    const auto before = f.eqs;
    EXPECT_TRUE(normalize_gauges(f).empty()) << closing_first;
    EXPECT_EQ(f.eqs, before) << closing_first;
    const Diagnosis d = diagnose(f);
    EXPECT_TRUE(d.unmatched_unknowns.empty() && d.unmatched_equations.empty()) << closing_first;
  }
}

TEST(NormalizeGauges, ShiftInvariance) {
  Flat f;
  const auto x = f.symbols.intern(std::string_view("x"));
  const auto y = f.symbols.intern(std::string_view("y"));
  const std::vector<SymId> members{x, y};
  EXPECT_TRUE(shift_invariant(members, std::vector<RExpr>{RExpr::sub(RExpr::sym(x), RExpr::sym(y))}));
  EXPECT_FALSE(shift_invariant(members, std::vector<RExpr>{RExpr::add(RExpr::sym(x), RExpr::sym(y))}));
  EXPECT_FALSE(shift_invariant(members, std::vector<RExpr>{RExpr::mul(RExpr::sym(x), RExpr::sym(y))}));
}

}  // namespace
}  // namespace kivo_flat::structure
