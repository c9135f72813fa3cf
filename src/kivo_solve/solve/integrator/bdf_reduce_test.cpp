#include "kivo_solve/solve/integrator/bdf_reduce.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include <unordered_set>

#include <gtest/gtest.h>

#include "kivo_eval/eval.hpp"
#include "kivo_numeric/par.hpp"
#include "kivo_solve/solve/integrator/bdf_sim.hpp"
#include "kivo_structure/alias.hpp"
#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::integrator::bdf_reduce {
namespace {

using namespace kivo_structure::test_support;
using kivo_flat::flat::types::ActionKind;
using kivo_flat::flat::types::CmpOp;
using kivo_flat::flat::types::EventAction;
using kivo_flat::flat::types::EventTrigger;
using kivo_flat::flat::types::FlatEvent;

std::string names(const Flat& f, const std::vector<VarInfo>& vars) {
  std::string out;
  for (const VarInfo& v : vars) out += (out.empty() ? "" : " ") + f.symbols.dotted(v.sym);
  return out;
}

RExpr add_all(std::vector<RExpr> terms) {
  RExpr sum = terms[0];
  for (std::size_t i = 1; i < terms.size(); ++i) sum = RExpr::add(sum, terms[i]);
  return sum;
}

TEST(ReduceTrivialRows, WhatLeavesAndWhatStays) {
  struct Case {
    const char* name;
    std::function<void(Flat&)> build;
    const char* kept;
  };
  const Case cases[] = {
      {"a chain of equalities ends at the state",
       [](Flat& f) {
         const SymId v = var(f, "v", VarRole::State, 1.0);
         const SymId a = var(f, "a"), b = var(f, "b"), c = var(f, "c");
         f.push_eq(RExpr::add(RExpr::der(v), S(a)));
         f.push_eq(eq(S(a), S(b)));
         f.push_eq(eq(S(b), S(c)));
         f.push_eq(eq(S(c), S(v)));
       },
       "v"},
      {"x = -y + c and x = sin(t)",
       [](Flat& f) {
         f.time = f.symbols.intern("t");
         const SymId v = var(f, "v", VarRole::State, 1.0);
         const SymId p = var(f, "p"), s = var(f, "s");
         f.push_eq(eq(RExpr::der(v), RExpr::add(S(p), S(s))));
         f.push_eq(RExpr::sub(RExpr::add(S(p), S(v)), C(2.0)));
         f.push_eq(eq(S(s), RExpr::call("sin", {S(*f.time)})));
       },
       "v"},
      {"branch laws and a sum of flows",
       [](Flat& f) {
         const SymId R = param(f, "R", 2.0), Cap = param(f, "C", 0.5);
         const SymId v = var(f, "v", VarRole::State);
         const SymId u = var(f, "u"), i1 = var(f, "i1"), i2 = var(f, "i2"), ic = var(f, "ic");
         f.push_eq(eq(S(u), C(1.0)));
         f.push_eq(eq(RExpr::mul(S(R), S(i1)), RExpr::sub(S(u), S(v))));
         f.push_eq(eq(RExpr::mul(S(R), S(i2)), S(v)));
         f.push_eq(RExpr::sub(RExpr::sub(S(i1), S(ic)), S(i2)));
         f.push_eq(eq(RExpr::mul(S(Cap), RExpr::der(v)), S(ic)));
       },
       "v"},
      {"a conservation law with its own constant keeps its unknown",
       [](Flat& f) {
         const SymId y1 = var(f, "y1", VarRole::State, 1.0), y2 = var(f, "y2", VarRole::State);
         const SymId y3 = var(f, "y3");
         const RExpr r = RExpr::mul(RExpr::mul(C(1e4), S(y2)), S(y3));
         f.push_eq(RExpr::sub(RExpr::add(RExpr::der(y1), RExpr::mul(C(0.04), S(y1))), r));
         f.push_eq(RExpr::add(RExpr::sub(RExpr::der(y2), RExpr::mul(C(0.04), S(y1))), r));
         f.push_eq(RExpr::sub(add_all({S(y1), S(y2), S(y3)}), C(1.0)));
       },
       "y1 y2 y3"},
      {"a discrete value is no unknown of a pair's row",
       [](Flat& f) {
         const SymId v = var(f, "v", VarRole::State, 1.0), a = var(f, "a"), b = var(f, "b");
         const SymId d = var(f, "d", VarRole::Discrete, 2.0);
         f.push_eq(RExpr::add(RExpr::der(v), S(a)));
         f.push_eq(eq(S(a), RExpr::add(S(b), S(d))));
         f.push_eq(RExpr::sub(RExpr::mul(S(b), S(b)), S(v)));
       },
       "v a d"},
      {"a row not linear in its unknown",
       [](Flat& f) {
         const SymId v = var(f, "v", VarRole::State, 1.0), z = var(f, "z", VarRole::Algebraic, 1.0);
         f.push_eq(RExpr::add(RExpr::der(v), S(z)));
         f.push_eq(RExpr::sub(RExpr::mul(S(z), S(z)), RExpr::add(S(v), C(1.0))));
       },
       "v z"},
      {"an unknown an event reads",
       [](Flat& f) {
         const SymId v = var(f, "v", VarRole::State, 1.0), a = var(f, "a"), b = var(f, "b");
         f.push_eq(RExpr::add(RExpr::der(v), S(a)));
         f.push_eq(eq(S(a), S(v)));
         f.push_eq(eq(S(b), S(a)));
         FlatEvent ev;
         ev.trigger = EventTrigger::Compare{S(b), CmpOp::Lt, C(0.5)};
         f.events.push_back(ev);
       },
       "v b"},
      {"a definition through an external function",
       [](Flat& f) {
         const SymId v = var(f, "v", VarRole::State, 1.0), z = var(f, "z");
         f.push_eq(RExpr::add(RExpr::der(v), S(z)));
         f.push_eq(eq(S(z), RExpr::call("my_external", {S(v)})));
       },
       "v z"},
      {"an unknown inside pre() or an external call elsewhere",
       [](Flat& f) {
         const SymId v = var(f, "v", VarRole::State, 1.0), a = var(f, "a"), b = var(f, "b"), z = var(f, "z");
         f.push_eq(RExpr::add(RExpr::der(v), add_all({S(a), S(b), S(z)})));
         f.push_eq(eq(S(a), S(v)));
         f.push_eq(eq(S(b), RExpr::mul(C(2.0), S(v))));
         f.push_eq(eq(S(z), RExpr::add(RExpr::call("pre", {S(a)}), RExpr::call("my_external", {S(b)}))));
       },
       "v a b z"},
      {"a bounded unknown",
       [](Flat& f) {
         const SymId v = var(f, "v", VarRole::State, 1.0), z = var(f, "z");
         f.push_eq(RExpr::add(RExpr::der(v), S(z)));
         f.push_eq(eq(S(z), S(v)));
         f.bounds.insert_or_assign(z, kivo_flat::flat::types::Bounds{0.0, std::nullopt});
       },
       "v z"},
      {"a definition too large to copy",
       [](Flat& f) {
         const SymId v = var(f, "v", VarRole::State, 1.0), z = var(f, "z");
         f.push_eq(RExpr::add(RExpr::der(v), S(z)));
         std::vector<RExpr> terms(kMaxDefinitionNodes, RExpr::mul(C(2.0), S(v)));
         f.push_eq(eq(S(z), add_all(terms)));
       },
       "v z"},
      {"a definition of many unknowns used by many rows",
       [](Flat& f) {
         // x = s1 + ... + s12 would put twelve entries into each of the
         // forty rows that name x.
         std::vector<SymId> s;
         std::vector<RExpr> terms;
         for (int k = 1; k <= 12; ++k) {
           s.push_back(var(f, "s" + std::to_string(k), VarRole::State));
           terms.push_back(S(s.back()));
         }
         const SymId x = var(f, "x");
         f.push_eq(eq(S(x), add_all(terms)));
         for (std::size_t k = 0; k < 12; ++k) f.push_eq(RExpr::add(RExpr::der(s[k]), RExpr::mul(C(double(k + 1)), S(x))));
         for (int k = 0; k < 28; ++k) {
           const SymId w = var(f, "w" + std::to_string(k), VarRole::State);
           f.push_eq(RExpr::add(RExpr::der(w), RExpr::mul(S(w), S(x))));
         }
       },
       "s1 s2 s3 s4 s5 s6 s7 s8 s9 s10 s11 s12 x w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20 w21 w22 w23 w24 w25 w26 w27"},
      {"nothing would stay to integrate",
       [](Flat& f) {
         const SymId x = var(f, "x"), y = var(f, "y");
         f.push_eq(eq(S(x), C(1.0)));
         f.push_eq(eq(S(y), S(x)));
       },
       "x y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flat f;
    c.build(f);
    const std::size_t rows_before = f.eqs.size();
    const std::vector<VarInfo> before = f.vars;
    const BdfReduction red = reduce_trivial_rows(f);
    EXPECT_EQ(names(f, f.vars), c.kept);
    // One row leaves with each unknown, and nothing left names a leaver.
    EXPECT_EQ(f.eqs.size(), rows_before - red.eliminated.size());
    EXPECT_EQ(f.folded_eqs.size(), f.eqs.size());
    EXPECT_EQ(red.kept.size() + red.eliminated.size(), red.empty() ? 0u : before.size());
    std::unordered_set<uint32_t> gone;
    for (std::size_t e : red.eliminated) gone.insert(before[e].sym.index());
    auto clean = [&](const RExpr& x) {
      bool ok = true;
      x.for_each_sym([&](SymId s) { ok = ok && !gone.contains(s.index()); });
      return ok;
    };
    for (const RExpr& row : f.eqs) EXPECT_TRUE(clean(row)) << row.render(f.symbols);
    for (const RExpr& d : red.definitions) EXPECT_TRUE(clean(d)) << d.render(f.symbols);
  }
}

// A reduction that comes out empty leaves the model's rows as they were
// written, also when rows left on the way before it gave up: the model then
// goes on to the integrator whole.
TEST(ReduceTrivialRows, AnEmptyReductionLeavesTheRowsAsWritten) {
  struct Case {
    const char* name;
    std::function<void(Flat&)> build;
  };
  const Case cases[] = {
      {"every unknown would leave, a chain of equalities from a binding",
       [](Flat& f) {
         const SymId x = var(f, "x"), y = var(f, "y"), z = var(f, "z");
         f.push_eq(eq(S(x), C(1.0)));
         f.push_eq(eq(S(y), S(x)));
         f.push_eq(eq(S(z), RExpr::sub(S(y), C(2.0))));
       },
      },
      {"every unknown would leave through a branch law",
       [](Flat& f) {
         const SymId R = param(f, "R", 2.0);
         const SymId u = var(f, "u"), i = var(f, "i");
         f.push_eq(eq(S(u), C(3.0)));
         f.push_eq(eq(RExpr::mul(S(R), S(i)), S(u)));
       },
      },
      {"no row defines an unknown",
       [](Flat& f) {
         const SymId v = var(f, "v", VarRole::State, 1.0), z = var(f, "z", VarRole::Algebraic, 1.0);
         f.push_eq(RExpr::add(RExpr::der(v), S(z)));
         f.push_eq(RExpr::sub(RExpr::mul(S(z), S(z)), RExpr::add(S(v), C(1.0))));
       },
      },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flat f;
    c.build(f);
    std::vector<std::string> written;
    for (const RExpr& row : f.eqs) written.push_back(row.render(f.symbols));
    const std::string vars_before = names(f, f.vars);
    const BdfReduction red = reduce_trivial_rows(f);
    EXPECT_TRUE(red.empty());
    EXPECT_EQ(names(f, f.vars), vars_before);
    std::vector<std::string> after;
    for (const RExpr& row : f.eqs) after.push_back(row.render(f.symbols));
    EXPECT_EQ(after, written);
  }
}

// The rows left and the definitions as trees: the integrator and the
// rebuilding of the stored rows get exactly these.
TEST(ReduceTrivialRows, TheTreesLeftAndTheDefinitions) {
  struct Case {
    const char* name;
    std::function<void(Flat&)> build;
    const char* want;
  };
  const Case cases[] = {
      {"two stages of a ladder at the level of pins",
       [](Flat& f) {
         const SymId R = param(f, "R", 2.0), Cap = param(f, "C", 0.5);
         const SymId u = var(f, "u");
         f.push_eq(eq(S(u), C(1.0)));
         SymId node = u;
         for (int k = 1; k <= 2; ++k) {
           const std::string n = std::to_string(k);
           const SymId v = var(f, "v" + n, VarRole::State);
           const SymId p = var(f, "p" + n), q = var(f, "q" + n), i = var(f, "i" + n), ic = var(f, "ic" + n);
           f.push_eq(eq(S(p), S(node)));
           f.push_eq(eq(S(q), S(v)));
           f.push_eq(eq(RExpr::sub(S(p), S(q)), RExpr::mul(S(R), S(i))));
           f.push_eq(RExpr::sub(S(i), S(ic)));
           f.push_eq(eq(RExpr::mul(S(Cap), RExpr::der(v)), S(ic)));
           node = q;
         }
       },
       "row ((C * Der(v1)) - ((1 - v1) / 2))\n"
       "row ((C * Der(v2)) - ((v1 - v2) / 2))\n"
       "u = 1\n"
       "p1 = 1\n"
       "q1 = v1\n"
       "i1 = ((1 - v1) / 2)\n"
       "ic1 = ((1 - v1) / 2)\n"
       "p2 = v1\n"
       "q2 = v2\n"
       "i2 = ((v1 - v2) / 2)\n"
       "ic2 = ((v1 - v2) / 2)\n"},
      {"sums and differences written against 0",
       [](Flat& f) {
         const SymId v = var(f, "v", VarRole::State);
         const SymId a = var(f, "a"), b = var(f, "b"), c = var(f, "c"), d = var(f, "d"), e = var(f, "e");
         f.push_eq(eq(RExpr::add(S(a), S(v)), C(0.0)));
         f.push_eq(eq(RExpr::add(S(v), S(b)), C(0.0)));
         f.push_eq(eq(RExpr::sub(S(c), S(v)), C(0.0)));
         f.push_eq(eq(RExpr::sub(S(v), S(d)), C(0.0)));
         f.push_eq(eq(RExpr::add(S(e), C(2.0)), C(0.0)));
         f.push_eq(add_all({RExpr::der(v), S(a), S(b), S(c), S(d), S(e)}));
       },
       "row (((((Der(v) + -v) + -v) + v) + v) + -2)\n"
       "a = -v\n"
       "b = -v\n"
       "c = v\n"
       "d = v\n"
       "e = -2\n"},
      {"negations of negations on the way",
       [](Flat& f) {
         const SymId v = var(f, "v", VarRole::State);
         const SymId a = var(f, "a"), b = var(f, "b"), c = var(f, "c");
         f.push_eq(eq(S(a), RExpr::neg(S(v))));
         f.push_eq(eq(S(b), RExpr::sub(C(0.0), S(a))));
         f.push_eq(eq(S(c), RExpr::sub(C(0.0), RExpr::neg(S(b)))));
         f.push_eq(RExpr::add(RExpr::der(v), RExpr::sub(C(0.0), RExpr::neg(S(c)))));
       },
       // simplify() leaves the negation of a negation that 0 - (-c) makes.
       "row (Der(v) + --v)\n"
       "a = -v\n"
       "b = v\n"
       "c = v\n"},
      {"a coefficient that is a product of parameters",
       [](Flat& f) {
         const SymId R = param(f, "R", 2.0), Cap = param(f, "C", 4.0);
         const SymId v = var(f, "v", VarRole::State), i = var(f, "i");
         f.push_eq(eq(RExpr::mul(RExpr::mul(S(R), S(Cap)), S(i)), S(v)));
         f.push_eq(RExpr::add(RExpr::der(v), S(i)));
       },
       "row (Der(v) + (v / 8))\n"
       "i = (v / 8)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flat f;
    c.build(f);
    const BdfReduction red = reduce_trivial_rows(f);
    std::string got;
    for (const RExpr& row : f.eqs) got += "row " + row.render(f.symbols) + "\n";
    for (std::size_t k = 0; k < red.eliminated.size(); ++k)
      got += f.symbols.dotted(red.full_vars[red.eliminated[k]].sym) + " = " + red.definitions[k].render(f.symbols) + "\n";
    EXPECT_EQ(got, c.want);
  }
}

// Against a plain reference: every row left is, node for node, the row as
// written with each eliminated unknown replaced by its definition in one
// substitution and then simplified; every row that left is satisfied by the
// definitions (its residual vanishes for any values of what stays); the
// unknowns that must stay stay and those with an obvious definition leave.
// The models mix sums of flows that lose their unknowns one by one, chains
// of aliases, factors, dividends and exponents that become zero once a
// binding is put in (the substitution then loses symbols), derivatives
// kept or dropped by their factor, and rows that are not linear.
TEST(ReduceTrivialRows, RowsLeftAreThePlainSubstitutionOfTheDefinitions) {
  struct Case {
    const char* name;
    std::function<void(Flat&)> build;
    std::vector<const char*> stay, leave;
  };
  const Case cases[] = {
      {"a ladder of three stages, its nodes joined by sums of three flows",
       [](Flat& f) {
         const SymId R = param(f, "R", 2.0), Cap = param(f, "C", 0.5);
         const SymId src = var(f, "src"), g = var(f, "g");
         f.push_eq(eq(S(src), C(1.0)));
         f.push_eq(eq(S(g), C(0.0)));
         SymId node = src, inflow = var(f, "i0");
         for (int k = 1; k <= 3; ++k) {
           const std::string n = std::to_string(k);
           const SymId v = var(f, "v" + n, VarRole::State);
           const SymId p = var(f, "p" + n), q = var(f, "q" + n), i = var(f, "i" + n), ic = var(f, "ic" + n);
           const SymId out = var(f, "o" + n);
           f.push_eq(eq(S(p), S(node)));
           f.push_eq(eq(S(q), S(v)));
           f.push_eq(eq(RExpr::sub(S(p), S(q)), RExpr::mul(S(R), S(i))));
           f.push_eq(RExpr::add(S(inflow), S(i)));
           f.push_eq(eq(RExpr::mul(S(Cap), RExpr::der(v)), S(ic)));
           // i flows into the node; ic and the next stage's current out.
           f.push_eq(RExpr::sub(RExpr::sub(RExpr::add(S(i), S(g)), S(ic)), S(out)));
           node = q;
           inflow = out;
         }
         f.push_eq(eq(S(inflow), S(g)));
       },
       {"v1", "v2", "v3"},
       {"src", "g", "p1", "q1", "i1", "ic3", "o3"}},
      // Long enough that hundreds of unknowns are named by definitions
      // while the search runs, each with its own list of them.
      {"a ladder of 300 stages, every node joining its neighbours through a resistor",
       [](Flat& f) {
         const SymId R = param(f, "R", 2.0), Cap = param(f, "C", 0.5);
         const SymId src = var(f, "src");
         f.push_eq(eq(S(src), C(1.0)));
         SymId left = src, inflow = var(f, "i0");
         for (int k = 1; k <= 300; ++k) {
           const std::string n = std::to_string(k);
           const SymId v = var(f, "v" + n, VarRole::State);
           const SymId a = var(f, "a" + n), b = var(f, "b" + n), i = var(f, "i" + n), ic = var(f, "ic" + n);
           const SymId out = var(f, "o" + n);
           f.push_eq(eq(S(a), S(left)));
           f.push_eq(eq(S(b), S(v)));
           f.push_eq(eq(RExpr::sub(S(a), S(b)), RExpr::mul(S(R), S(i))));
           f.push_eq(eq(S(inflow), S(i)));
           f.push_eq(eq(RExpr::mul(S(Cap), RExpr::der(v)), S(ic)));
           f.push_eq(RExpr::sub(RExpr::sub(S(i), S(ic)), S(out)));
           left = b;
           inflow = out;
         }
         f.push_eq(eq(S(inflow), C(0.0)));
       },
       {"v1", "v150", "v300"},
       {"src", "a1", "b1", "i1", "ic1", "a300", "b300", "i300", "ic300", "o300"}},
      {"chains of aliases and negated aliases into a state",
       [](Flat& f) {
         const SymId v = var(f, "v", VarRole::State, 1.0);
         const SymId a = var(f, "a"), b = var(f, "b"), c = var(f, "c"), d = var(f, "d"), e = var(f, "e");
         f.push_eq(RExpr::add(RExpr::der(v), add_all({S(a), S(c), S(e)})));
         f.push_eq(eq(S(a), S(b)));
         f.push_eq(RExpr::add(S(b), S(c)));
         f.push_eq(eq(S(d), RExpr::neg(S(c))));
         f.push_eq(eq(S(d), S(v)));
         f.push_eq(eq(RExpr::mul(C(2.0), S(e)), RExpr::sub(S(a), S(d))));
       },
       {"v"},
       {"a", "b", "c", "d", "e"}},
      {"a binding to zero makes a factor, a dividend and an exponent zero",
       [](Flat& f) {
         const SymId v = var(f, "v", VarRole::State, 1.0);
         const SymId z = var(f, "z"), w = var(f, "w"), x = var(f, "x"), y = var(f, "y"), u = var(f, "u");
         f.push_eq(RExpr::add(RExpr::der(v), add_all({S(w), S(x), S(y), S(u)})));
         f.push_eq(eq(S(z), C(0.0)));
         // Each of these names three open unknowns as written, but only
         // one once z = 0 is put in: the product, the quotient and the
         // power lose the others.
         f.push_eq(RExpr::sub(S(w), RExpr::mul(S(z), RExpr::add(S(x), S(y)))));
         f.push_eq(RExpr::sub(S(x), RExpr::div(S(z), RExpr::add(S(u), S(v)))));
         f.push_eq(RExpr::sub(S(y), RExpr::pow(RExpr::add(S(u), S(w)), S(z))));
         f.push_eq(RExpr::sub(RExpr::mul(S(u), S(u)), S(v)));
       },
       {"v", "u"},
       {"z", "w", "x", "y"}},
      {"derivatives kept by a parameter's factor and dropped by a zero factor",
       [](Flat& f) {
         const SymId Cap = param(f, "C", 0.5);
         const SymId v = var(f, "v", VarRole::State, 1.0), s = var(f, "s", VarRole::State, 2.0);
         const SymId ic = var(f, "ic"), x = var(f, "x"), y = var(f, "y");
         f.push_eq(RExpr::sub(RExpr::mul(S(Cap), RExpr::der(v)), S(ic)));
         f.push_eq(RExpr::sub(S(x), RExpr::mul(C(0.0), RExpr::der(s))));
         f.push_eq(RExpr::add(RExpr::der(s), RExpr::sub(S(x), S(v))));
         f.push_eq(RExpr::sub(add_all({S(ic), S(y), S(s)}), C(3.0)));
         f.push_eq(RExpr::sub(S(y), RExpr::mul(S(x), S(v))));
       },
       // ic cannot leave with the derivative's row; it leaves with the sum
       // once y = x·v = 0 is put in.
       {"v", "s"},
       {"x", "y", "ic"}},
      {"a definition put in at two places of a row, under different parents",
       [](Flat& f) {
         const SymId x = var(f, "x"), a = var(f, "a"), y = var(f, "y"), z1 = var(f, "z1"), z2 = var(f, "z2");
         // a = 2·x leaves first (x has the longer lists); the row below
         // then holds the same tree 2·x in a sum and in a product, and x
         // leaves with it (y has the longer lists).
         f.push_eq(RExpr::sub(S(a), RExpr::mul(C(2.0), S(x))));
         f.push_eq(RExpr::sub(RExpr::add(S(a), S(y)), RExpr::mul(S(a), C(3.0))));
         f.push_eq(RExpr::sub(S(z1), RExpr::mul(S(x), S(x))));
         f.push_eq(RExpr::sub(S(z2), RExpr::mul(RExpr::mul(S(x), S(x)), S(x))));
         for (int k = 1; k <= 4; ++k) {
           const SymId v = var(f, "v" + std::to_string(k), VarRole::State, 1.0);
           f.push_eq(RExpr::add(RExpr::der(v), RExpr::mul(S(y), S(v))));
         }
         f.push_eq(RExpr::sub(RExpr::mul(S(y), S(y)), C(2.0)));
       },
       {"y", "z1", "z2", "v1"},
       {"a", "x"}},
      {"a chain of equalities merged from both ends and the middle, read by a sum that names it thrice",
       [](Flat& f) {
         const SymId v = var(f, "v", VarRole::State, 1.0);
         std::vector<SymId> a;
         for (int k = 0; k < 10; ++k) a.push_back(var(f, "a" + std::to_string(k)));
         const SymId b = var(f, "b");
         f.push_eq(RExpr::add(RExpr::der(v), add_all({S(a[0]), S(a[5]), S(a[9])})));
         // The links are written out of order, so the unknowns merge into
         // one another from several places before the chain reaches v.
         for (int k : {4, 0, 8, 2, 6, 1, 7, 3, 5}) f.push_eq(eq(S(a[k]), S(a[k + 1])));
         f.push_eq(add_all({S(b), S(a[3]), S(a[7])}));
         f.push_eq(eq(S(a[9]), RExpr::mul(C(2.0), S(v))));
       },
       {"v"},
       {"a0", "a3", "a5", "a9", "b"}},
      {"a sum of many flows defined by branch laws is too large to define the last",
       [](Flat& f) {
         const SymId R = param(f, "R", 4.0);
         const SymId v = var(f, "v", VarRole::State, 1.0);
         std::vector<RExpr> flows;
         for (int k = 0; k < 30; ++k) {
           const SymId e = var(f, "e" + std::to_string(k)), i = var(f, "i" + std::to_string(k));
           f.push_eq(eq(S(e), RExpr::mul(C(double(k + 1)), S(v))));
           f.push_eq(eq(RExpr::mul(S(R), S(i)), RExpr::sub(S(e), S(v))));
           flows.push_back(S(i));
         }
         const SymId last = var(f, "last");
         flows.push_back(S(last));
         f.push_eq(add_all(flows));
         f.push_eq(RExpr::add(RExpr::der(v), S(last)));
       },
       {"v", "last"},
       {"e0", "i0", "e29", "i29"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flat f;
    c.build(f);
    const std::vector<RExpr> written = f.eqs;
    const BdfReduction red = reduce_trivial_rows(f);
    ASSERT_FALSE(red.empty());
    kivo_structure::alias::SymMap defs;
    for (std::size_t k = 0; k < red.eliminated.size(); ++k)
      defs.emplace(red.full_vars[red.eliminated[k]].sym, red.definitions[k]);

    auto left = [&](const char* name) {
      return std::any_of(f.vars.begin(), f.vars.end(), [&](const VarInfo& v) { return f.symbols.dotted(v.sym) == name; });
    };
    for (const char* name : c.stay) EXPECT_TRUE(left(name)) << name;
    for (const char* name : c.leave) EXPECT_FALSE(left(name)) << name;

    // Values for every symbol: what stays, the parameters and the
    // derivatives at random; the definitions read nothing else.
    std::vector<double> values(f.symbols.size(), 0.0), derivs(f.symbols.size(), 0.0);
    for (std::size_t k = 0; k < values.size(); ++k) {
      values[k] = 0.3 + 0.17 * double(k % 7);
      derivs[k] = -0.2 + 0.11 * double(k % 5);
    }
    for (const auto& [sym, value] : f.params) values[sym.index()] = value;
    const auto env = kivo_eval::Env::bare(values, derivs);

    std::size_t next = 0;
    for (const RExpr& row : written) {
      const RExpr reference = kivo_structure::alias::substitute(row, defs).simplify();
      if (next < f.eqs.size() && f.eqs[next] == reference && f.eqs[next].fingerprint() == reference.fingerprint()) {
        EXPECT_EQ(f.eqs[next].render(f.symbols), reference.render(f.symbols));
        ++next;
        continue;
      }
      // A row that left: its unknown's definition solves it.
      const auto residual = kivo_eval::eval(reference, env);
      ASSERT_TRUE(residual.ok()) << reference.render(f.symbols);
      EXPECT_NEAR(*residual, 0.0, 1e-12) << row.render(f.symbols) << " -> " << reference.render(f.symbols);
    }
    EXPECT_EQ(next, f.eqs.size()) << "a row left differs from the reference";
    EXPECT_EQ(written.size() - f.eqs.size(), red.eliminated.size());
  }
}

// A ladder long enough for its rows left to be rebuilt by several workers:
// a chain of aliases runs from the first rows to the last (each link in its
// own row, the link to the binding written last), the stages' rows follow,
// and every fifth stage reads a far link under a sine. The chain ends at the
// last stage's state. So the rows of one
// worker's run take definitions found from rows of the other runs.
Flat long_ladder(std::size_t n) {
  Flat f;
  const SymId R = param(f, "R", 3.0), Cap = param(f, "C", 0.5);
  const SymId u = var(f, "u");
  std::vector<SymId> a(n), v(n), p(n), q(n), i(n), ic(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::string s = std::to_string(k);
    a[k] = var(f, "a" + s);
    v[k] = var(f, "v" + s, VarRole::State);
    p[k] = var(f, "p" + s);
    q[k] = var(f, "q" + s);
    i[k] = var(f, "i" + s);
    ic[k] = var(f, "ic" + s);
  }
  for (std::size_t k = n - 1; k >= 1; --k) f.push_eq(eq(S(a[k]), S(a[k - 1])));
  for (std::size_t k = 0; k < n; ++k) {
    f.push_eq(eq(S(p[k]), S(a[k])));
    f.push_eq(eq(S(q[k]), S(v[k])));
    f.push_eq(eq(RExpr::sub(S(p[k]), S(q[k])), RExpr::mul(S(R), S(i[k]))));
    f.push_eq(RExpr::sub(S(i[k]), S(ic[k])));
    RExpr law = eq(RExpr::mul(S(Cap), RExpr::der(v[k])), S(ic[k]));
    if (k % 5 == 0) law = RExpr::add(law, RExpr::call("sin", {S(a[(7 * k + n / 2) % n])}));
    f.push_eq(std::move(law));
  }
  f.push_eq(eq(S(a[0]), RExpr::add(S(v[n - 1]), S(u))));
  f.push_eq(eq(S(u), C(1.0)));
  return f;
}

// Rebuilding the rows left on several workers gives what one thread gives:
// the same unknowns leave, the same rows stay, node for node, with the
// same definitions, for counts of workers that split the rows unevenly.
TEST(ReduceTrivialRows, WorkersRebuildTheRowsAsOneThreadDoes) {
  struct Threads {
    ~Threads() { kivo_numeric::par::set_global_threads(0); }
  } restore;
  auto reduced = [](std::size_t threads) {
    kivo_numeric::par::set_global_threads(threads);
    Flat f = long_ladder(2500);
    const BdfReduction red = reduce_trivial_rows(f);
    std::string got = names(f, f.vars) + "\n";
    for (const RExpr& row : f.eqs) got += "row " + row.render(f.symbols) + "\n";
    for (const RExpr& row : f.folded_eqs) got += "folded " + row.render(f.symbols) + "\n";
    for (std::size_t k = 0; k < red.eliminated.size(); ++k)
      got += f.symbols.dotted(red.full_vars[red.eliminated[k]].sym) + " = " + red.definitions[k].render(f.symbols) + "\n";
    return std::make_pair(f.eqs.size(), got);
  };
  const auto [rows, one] = reduced(1);
  // Every stage keeps its state's row alone.
  EXPECT_EQ(rows, 2500u);
  for (const char* line : {"row (((C * Der(v0)) - (((v2499 + 1) - v0) / 3)) + sin((v2499 + 1)))\n",
                           "row ((C * Der(v2499)) - (((v2499 + 1) - v2499) / 3))\n", "\na1234 = (v2499 + 1)\n",
                           "\ni1234 = (((v2499 + 1) - v1234) / 3)\n"})
    EXPECT_NE(one.find(line), std::string::npos) << line;
  for (const std::size_t threads : {2, 3, 4, 7}) {
    SCOPED_TRACE(threads);
    const auto [rows_n, many] = reduced(threads);
    EXPECT_EQ(rows_n, rows);
    EXPECT_TRUE(many == one);
  }
}

// v state; u = 1 (a binding), i = (u - v)/R (a branch law): linear forms;
// s = 2·sin(t) and w = 3 - s read time: evaluated expressions.
Flat expansion_model(double r = 4.0) {
  Flat f;
  const SymId t = f.symbols.intern("t");
  f.time = t;
  const SymId R = param(f, "R", r);
  const SymId u = var(f, "u"), v = var(f, "v", VarRole::State), i = var(f, "i");
  const SymId s = var(f, "s"), w = var(f, "w");
  f.push_eq(eq(S(u), C(1.0)));
  f.push_eq(eq(RExpr::mul(S(R), S(i)), RExpr::sub(S(u), S(v))));
  f.push_eq(eq(RExpr::der(v), RExpr::add(S(i), S(w))));
  f.push_eq(eq(S(s), RExpr::mul(C(2.0), RExpr::call("sin", {S(t)}))));
  f.push_eq(eq(S(w), RExpr::sub(C(3.0), S(s))));
  return f;
}

// The run frees the reduction's unknowns, definitions and eliminated list
// once the expansion is built: the expansion reads none of them afterwards.
// With R = 4 every coefficient is a float exactly, with R = 3 a third is
// not: both must rebuild the values to the last bits.
TEST(BdfExpansion, RebuildsTheEliminatedValuesAtEachPoint) {
  for (const double r : {4.0, 3.0}) {
    SCOPED_TRACE(r);
    Flat f = expansion_model(r);
    BdfReduction red = reduce_trivial_rows(f);
    ASSERT_EQ(names(f, f.vars), "v");
    ASSERT_EQ(red.eliminated, (std::vector<std::size_t>{0, 2, 3, 4}));

    BdfExpansion expansion(f, red);
    red.full_vars = {};
    red.definitions = {};
    red.eliminated = {};
    EXPECT_EQ(expansion.width(), 5u);
    struct Point {
      double t, v;
    };
    for (const Point p : {Point{0.0, 0.25}, Point{0.7, -2.0}, Point{2.0, 10.0}}) {
      SCOPED_TRACE(p.t);
      std::vector<double> full(5, -99.0);
      const double row[] = {p.v};
      expansion.expand(p.t, row, full);
      const double sv = 2.0 * std::sin(p.t);
      const std::vector<double> want = {1.0, p.v, (1.0 - p.v) / r, sv, 3.0 - sv};
      for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(full[k], want[k], 1e-15 * (1 + std::fabs(want[k]))) << k;
      EXPECT_EQ(expansion.project(full), (std::vector<double>{p.v}));
    }
  }
}

// Numbers read back as the very doubles added, whether the list keeps the
// float form (every number a float exactly: signed zeros, halves, an
// infinity, a NaN) or moves to doubles (at a number that is not: a tenth,
// 2^24 + 1, a double below the floats' range, one above it), with numbers
// before and after that one.
TEST(ExactNumbers, ReadBackTheDoublesAdded) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<double>> lists = {
      {},
      {1.0, -1.0, 0.0, -0.0, 0.5, -0.25, inf, nan, 3.0},
      {1.0, -1.0, 0.1, 2.0, -0.0},
      {1.0, 16777217.0},
      {1e-310, 0.5},
      {-1.0, 1e300, 0.1},
  };
  for (const auto& list : lists) {
    ExactNumbers numbers;
    numbers.reserve(list.size());
    for (const double v : list) numbers.push_back(v);
    ASSERT_EQ(numbers.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i)
      EXPECT_EQ(std::bit_cast<uint64_t>(numbers[i]), std::bit_cast<uint64_t>(list[i])) << i << " of " << list.size();
  }
}

// A sink that names the entries it reads gets those rebuilt exactly as a
// full expansion rebuilds them (kept values, linear forms and evaluated
// expressions alike), whatever it leaves unread; one that names none gets
// every entry.
TEST(BdfExpansion, ASinkGetsTheEntriesItReads) {
  Flat f = expansion_model();
  const BdfReduction red = reduce_trivial_rows(f);
  ASSERT_EQ(red.eliminated, (std::vector<std::size_t>{0, 2, 3, 4}));
  BdfExpansion expansion(f, red);

  struct Reader final : kivo_numeric::trajectory::PointSink {
    std::optional<std::vector<std::size_t>> reads;
    std::vector<std::vector<double>> rows;
    void take(double, std::span<const double> row) override { rows.emplace_back(row.begin(), row.end()); }
    void discard() override { rows.clear(); }
    std::optional<std::span<const std::size_t>> entries_read() const override {
      if (!reads) return std::nullopt;
      return std::span<const std::size_t>(*reads);
    }
  };
  const std::vector<std::optional<std::vector<std::size_t>>> cases = {
      std::nullopt, std::vector<std::size_t>{}, std::vector<std::size_t>{1}, std::vector<std::size_t>{0, 2},
      std::vector<std::size_t>{3}, std::vector<std::size_t>{1, 3, 4}, std::vector<std::size_t>{0, 1, 2, 3, 4}};
  for (const auto& reads : cases) {
    SCOPED_TRACE(reads ? reads->size() : 99);
    Reader reader;
    reader.reads = reads;
    ExpandedRows rows(expansion, red.full_vars.size(), reader);
    const double times[] = {0.0, 0.7, 2.0};
    const double values[] = {0.25, -2.0, 10.0};
    for (std::size_t p = 0; p < 3; ++p) {
      const double row[] = {values[p]};
      rows.take(times[p], row);
      std::vector<double> want(5, 0.0);
      expansion.expand(times[p], row, want);
      const std::vector<double>& got = reader.rows.back();
      ASSERT_EQ(got.size(), 5u);
      for (std::size_t k = 0; k < 5; ++k) {
        const bool read = !reads || std::find(reads->begin(), reads->end(), k) != reads->end() || k == 1;
        if (read) {
          EXPECT_EQ(got[k], want[k]) << p << " " << k;
        }
      }
    }
  }
}

// One RC stage as a document writes it: a 1 V source, a resistor and a
// capacitor with their pins, joined by connection equalities.
struct RcStage {
  Flat f;
  SymId src_v, src_i, rp_v, rp_i, rn_v, rn_i, c_v, cp_v, cp_i;
  static constexpr double kR = 2.0, kC = 0.25;
  RcStage() {
    const SymId R = param(f, "r.R", kR), Cap = param(f, "c.C", kC);
    src_v = var(f, "src.p.v");
    src_i = var(f, "src.p.i");
    rp_v = var(f, "r.p.v");
    rp_i = var(f, "r.p.i");
    rn_v = var(f, "r.n.v");
    rn_i = var(f, "r.n.i");
    c_v = var(f, "c.v", VarRole::State);
    cp_v = var(f, "c.p.v");
    cp_i = var(f, "c.p.i");
    f.push_eq(eq(S(src_v), C(1.0)));
    f.push_eq(RExpr::add(S(rp_i), S(rn_i)));
    f.push_eq(eq(RExpr::sub(S(rp_v), S(rn_v)), RExpr::mul(S(R), S(rp_i))));
    f.push_eq(eq(S(c_v), S(cp_v)));
    f.push_eq(eq(RExpr::mul(S(Cap), RExpr::der(c_v)), S(cp_i)));
    f.push_eq(eq(S(src_v), S(rp_v)));
    f.push_eq(RExpr::add(S(src_i), S(rp_i)));
    f.push_eq(eq(S(rn_v), S(cp_v)));
    f.push_eq(RExpr::add(S(rn_i), S(cp_i)));
  }
};

TEST(SimulateBdf, TrivialRowsLeaveTheIntegratorAndComeBackInEveryRow) {
  // v' = (1 - v)/(RC), v(0) = 0; with a reinitialisation v = 0 at t = 0.5
  // on the path with events. Every stored row holds all nine unknowns,
  // consistent with v.
  struct Case {
    const char* name;
    bool event;
    double v_end;
  };
  const double rc = RcStage::kR * RcStage::kC;
  const Case cases[] = {
      {"plain core", false, 1.0 - std::exp(-1.0 / rc)},
      {"path with events", true, 1.0 - std::exp(-0.5 / rc)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RcStage m;
    if (c.event) {
      FlatEvent ev;
      ev.trigger = EventTrigger::Time{0.5, std::nullopt};
      ev.actions = {EventAction{m.c_v, C(0.0), ActionKind::Reinit}};
      m.f.events.push_back(ev);
    }
    bdf::BdfOptions o;
    o.abstol = o.reltol = 1e-9;
    auto r = bdf_sim::simulate_bdf_with_stats(m.f, 0.0, 1.0, o, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const Trajectory& tr = r->first;
    ASSERT_GE(tr.size(), 3u);
    EXPECT_NEAR(tr.y.back()[6], c.v_end, 1e-6);
    for (std::size_t k = 0; k < tr.size(); ++k) {
      SCOPED_TRACE(tr.t[k]);
      const std::vector<double>& y = tr.y[k];
      ASSERT_EQ(y.size(), 9u);
      const double v = y[6], i = (1.0 - v) / RcStage::kR;
      const std::vector<double> want = {1.0, -i, 1.0, i, v, -i, v, v, i};
      for (std::size_t j = 0; j < want.size(); ++j) EXPECT_NEAR(y[j], want[j], 1e-12) << j;
    }
  }
}

TEST(SimulateBdf, TheStartSolvesTheAlgebraicUnknownsLeftAfterTheReduction) {
  // v' = -v from 1; a = v leaves, z·z = a + 3 stays (not linear in z) and
  // starts at 1, far from its consistent value 2; b = 2·z leaves. The first
  // stored row is consistent, and so is every later one.
  Flat f;
  const SymId v = var(f, "v", VarRole::State, 1.0), a = var(f, "a"), z = var(f, "z", VarRole::Algebraic, 1.0);
  const SymId b = var(f, "b");
  f.push_eq(RExpr::add(RExpr::der(v), S(v)));
  f.push_eq(eq(S(a), S(v)));
  f.push_eq(eq(RExpr::mul(S(z), S(z)), RExpr::add(S(a), C(3.0))));
  f.push_eq(eq(S(b), RExpr::mul(C(2.0), S(z))));
  bdf::BdfOptions o;
  o.abstol = o.reltol = 1e-10;
  auto r = bdf_sim::simulate_bdf_with_stats(f, 0.0, 1.0, o, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const Trajectory& tr = r->first;
  ASSERT_EQ(tr.y.front().size(), 4u);
  EXPECT_EQ(tr.y.front()[0], 1.0);
  EXPECT_NEAR(tr.y.front()[2], 2.0, 1e-12);
  for (std::size_t k = 0; k < tr.size(); ++k) {
    SCOPED_TRACE(tr.t[k]);
    const std::vector<double>& y = tr.y[k];
    EXPECT_NEAR(y[0], std::exp(-tr.t[k]), 1e-7);
    EXPECT_EQ(y[1], y[0]);
    EXPECT_NEAR(y[2], std::sqrt(y[0] + 3.0), 1e-9);
    EXPECT_EQ(y[3], 2.0 * y[2]);
  }
}

// Stored points, as a caller's sink gets them.
class CollectedRows final : public kivo_numeric::trajectory::PointSink {
 public:
  void take(double time, std::span<const double> row) override {
    t.push_back(time);
    y.emplace_back(row.begin(), row.end());
  }
  void discard() override {
    t.clear();
    y.clear();
  }
  std::vector<double> t;
  std::vector<std::vector<double>> y;
};

TEST(SimulateBdf, UnknownsDefinedByTimeComeBackAfterTheModelIsReleased) {
  // v' = u - v from 1 with u = sin(t): u leaves with a definition the
  // rebuilding runs as a tape of time, after the integration has dropped
  // the lowered model's tables. v = 1.5·e^-t + (sin t - cos t)/2.
  for (const bool into_sink : {false, true}) {
    SCOPED_TRACE(into_sink ? "points into a sink" : "points held");
    Flat f;
    f.time = f.symbols.intern("t");
    const SymId v = var(f, "v", VarRole::State, 1.0), u = var(f, "u");
    f.push_eq(eq(RExpr::der(v), RExpr::sub(S(u), S(v))));
    f.push_eq(eq(S(u), RExpr::call("sin", {S(*f.time)})));
    Flat reduced = f;
    ASSERT_EQ(reduce_trivial_rows(reduced).eliminated, std::vector<std::size_t>{1});
    bdf::BdfOptions o;
    o.abstol = o.reltol = 1e-10;
    CollectedRows sink;
    auto r = into_sink ? bdf_sim::simulate_bdf_with_stats_into(f, 0.0, 2.0, o, std::nullopt, sink)
                       : bdf_sim::simulate_bdf_with_stats(f, 0.0, 2.0, o, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const std::vector<double>& times = into_sink ? sink.t : r->first.t;
    const std::vector<std::vector<double>>& rows = into_sink ? sink.y : r->first.y;
    ASSERT_GE(times.size(), 3u);
    EXPECT_EQ(times.back(), 2.0);
    for (std::size_t k = 0; k < times.size(); ++k) {
      SCOPED_TRACE(times[k]);
      const double t = times[k];
      ASSERT_EQ(rows[k].size(), 2u);
      EXPECT_NEAR(rows[k][0], 1.5 * std::exp(-t) + 0.5 * (std::sin(t) - std::cos(t)), 1e-7);
      EXPECT_NEAR(rows[k][1], std::sin(t), 1e-15);
    }
  }
}

}  // namespace
}  // namespace kivo_solve::solve::integrator::bdf_reduce
