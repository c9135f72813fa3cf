// Tests of the content hash (fixed values, what takes part and what does
// not) and of specialised rows and partials.
#include "kivo_flat/flat/specialize.hpp"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kivo_flat/diff/diff_test_support.hpp"

namespace kivo_flat::flat::specialize {
namespace {

using namespace kivo_flat::diff::testing;
using kivo_syntax::ast::ForeignObject;
using kivo_syntax::ast::MethodStmt;
using kivo_syntax::ast::MethodStub;
using types::VarInfo;
using types::VarRole;

// The byte stream written out by hand, for checking the feed layout.
struct Bytes {
  // Collects the raw bytes in feed order; embedded zero bytes are kept, since std::string carries
  // its length.
  std::string b;
  void u8(uint8_t v) { b.push_back(static_cast<char>(v)); }
  // Appends the low n bytes of v, least significant first, whatever the host byte order: le(258,
  // 4) gives 02 01 00 00. n must not exceed 8, because a shift by 64 bits is undefined.
  void le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  // The bit pattern goes in, not the numeric value, so 0.0 and -0.0 give different bytes although
  // they compare equal.
  void f64(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    le(u, 8);
  }
  // The closing 0xFF marks where a string ends; without it "ab", "c" and "a", "bc" would give the
  // same bytes. That byte does not occur in UTF-8 text.
  void str(std::string_view s) {
    b += s;
    u8(0xFF);
  }
  uint64_t hash() const { return kivo_core::siphash::siphash13(b); }
};

// Builds an object with one method per pair, each method having a single statement "value" that
// holds the number. The class is the same for every object built here, so two of them differ only
// by name and methods.
ForeignObject object(std::string name, std::vector<std::pair<std::string, double>> methods) {
  ForeignObject o;
  o.name = std::move(name);
  o.class_ = "Table";
  for (auto& [m, v] : methods) {
    MethodStub stub;
    stub.name = m;
    stub.body.push_back(MethodStmt{"value", kivo_core::Expr::num(v)});
    o.methods.push_back(std::move(stub));
  }
  return o;
}

TEST(SnapshotHash, FixedValues) {
  Flat empty;
  // Pinned as a literal, so a change of the hash function itself shows up, which a comparison with
  // Bytes::hash could miss if both sides changed together.
  EXPECT_EQ(flat_snapshot_hash(empty), 9947701623212590258ull);

  // One unknown, one row, one parameter, one pair, one foreign object: the
  // hash equals that of the byte stream written out by hand.
  Flat f;
  // The order of interning fixes the ids spelled out in the stream below: x is 0 and p is 1.
  const SymId x = f.symbols.intern("x"), p = f.symbols.intern("p");
  f.vars = {VarInfo{x, VarRole::State, 1.5}};
  // push_eq stores the row in both eqs and folded_eqs; the hash reads the folded copy.
  f.push_eq(sub(RExpr::sym(x), RExpr::der(x, 2)));
  f.params.insert({p, 3.0});
  f.complementarity.push_back({x, x, 1});
  f.foreign_objects.push_back(object("o", {{"m", 5.0}}));
  Bytes b;
  // Unknowns: the count, then symbol id, role (State is 0, in eight bytes) and start value.
  b.le(1, 8), b.le(0, 4), b.le(0, 8), b.f64(1.5);
  // Rows go in as prefix trees: 7 is the subtraction, 2 with an id is x, and 3 with an id and the
  // order 2 is the second derivative.
  b.le(1, 8), b.u8(7), b.u8(2), b.le(0, 4), b.u8(3), b.le(0, 4), b.le(2, 4);
  b.le(1, 8), b.le(1, 4), b.f64(3.0);
  // A pair is two ids of four bytes and its kind in a single byte.
  b.le(1, 8), b.le(0, 4), b.le(0, 4), b.u8(1);
  b.le(1, 8), b.str("o"), b.str("Table"), b.le(1, 8), b.str("m"), b.le(1, 8), b.u8(0), b.str("value"),
      b.u8(0), b.f64(5.0);
  EXPECT_EQ(flat_snapshot_hash(f), b.hash());
}

TEST(SnapshotHash, ExpressionFeeds) {
  // Resolved expressions: opaque derivatives feed name, symbol, k, count.
  {
    Feed f;
    hash_repr(RExpr::opaque_derivative("g", {C(1), B(true)}, SymId(4), 2), f);
    Bytes b;
    // The first 2 is k in four bytes, the second the argument count in eight. The arguments follow
    // as tag 0 with a double and tag 1 with one byte.
    b.u8(4), b.str("g"), b.le(4, 4), b.le(2, 4), b.le(2, 8), b.u8(0), b.f64(1), b.u8(1), b.u8(1);
    EXPECT_EQ(f.finish(), b.hash());
  }
  // Surface expressions, with the interleaved counts and names.
  using E = kivo_core::Expr;
  // a.b[1, 2].c + f("s", -x) ^ ifelse(y, 1, 2)
  const E e = E::add(E::field(E::index(E::ref({"a", "b"}), {E::num(1), E::num(2)}), "c"),
                     E::pow(E::call("f", {E::str("s"), E::neg(E::ref({"x"}))}),
                            E::if_else(E::ref({"y"}), E::num(1), E::num(2))));
  Feed f;
  hash_ast_expr(e, f);
  Bytes b;
  b.u8(4);                                          // Add
  // A node's own data may follow its child: Field writes its base first and the name "c" last, and
  // Index writes its index count after its base.
  b.u8(11), b.u8(10), b.u8(2), b.le(2, 8), b.str("a"), b.str("b");  // Field(Index(Ref a.b
  b.le(2, 8), b.u8(0), b.f64(1), b.u8(0), b.f64(2), b.str("c");     // [1, 2]).c
  // 8 is the power and 9 the call, whose name and argument count precede the arguments. The
  // conditional, 13, needs no count because it has exactly three children.
  b.u8(8), b.u8(9), b.str("f"), b.le(2, 8), b.u8(15), b.str("s"), b.u8(3), b.u8(2), b.le(1, 8), b.str("x");
  b.u8(13), b.u8(2), b.le(1, 8), b.str("y"), b.u8(0), b.f64(1), b.u8(0), b.f64(2);
  EXPECT_EQ(f.finish(), b.hash());

  Feed g;
  hash_ast_expr(kivo_core::Expr::comprehension(kivo_core::Expr::array({{kivo_core::Expr::num(1)}, {}}), "i",
                                               kivo_core::Expr::num(1), kivo_core::Expr::num(2)),
                g);
  Bytes c;
  // The body goes in before the two bounds. Every array row carries its own length, here 1 and 0,
  // so an empty row still leaves a trace.
  c.u8(14), c.str("i"), c.u8(12), c.le(2, 8), c.le(1, 8), c.u8(0), c.f64(1), c.le(0, 8), c.u8(0), c.f64(1),
      c.u8(0), c.f64(2);
  EXPECT_EQ(g.finish(), c.hash());
}

TEST(SnapshotHash, WhatTakesPart) {
  // The ids are x 0, y 1, p 2 and q 3; the changes below use these numbers because they cannot see
  // the names. The objects are listed "b" before "a", against sorted order.
  auto base = [] {
    Flat f;
    const SymId x = f.symbols.intern("x"), y = f.symbols.intern("y");
    const SymId p = f.symbols.intern("p"), q = f.symbols.intern("q");
    f.vars = {VarInfo{x}, VarInfo{y}};
    f.push_eq(sub(RExpr::sym(x), RExpr::sym(p)));
    f.params.insert({p, 1.0});
    f.params.insert({q, 2.0});
    f.complementarity = {{x, y, 0}, {y, y, 3}};
    f.foreign_objects = {object("b", {{"m", 1}, {"n", 2}}), object("a", {{"k", 3}})};
    return f;
  };
  const uint64_t h = flat_snapshot_hash(base());
  // One change to the base model; same tells whether the hash must survive it. The function
  // pointer admits only lambdas that capture nothing.
  struct Case {
    std::string name;
    void (*change)(Flat&);
    bool same;
  };
  const std::vector<Case> cases = {
      {"parameters inserted in another order",
       [](Flat& f) {
         // After clearing, q goes in before p with the values unchanged, so insertion order is the
         // only difference.
         f.params.clear();
         f.params.insert({SymId(3), 2.0});
         f.params.insert({SymId(2), 1.0});
       },
       true},
      {"pairs in another order", [](Flat& f) { std::swap(f.complementarity[0], f.complementarity[1]); }, true},
      {"objects and methods in another order",
       [](Flat& f) {
         // Once the objects are swapped, index 1 holds "b", the one with two methods to exchange.
         std::swap(f.foreign_objects[0], f.foreign_objects[1]);
         std::swap(f.foreign_objects[1].methods[0], f.foreign_objects[1].methods[1]);
       },
       true},
      {"an event, a bound, a unit, an observe list",
       [](Flat& f) {
         f.events.emplace_back();
         f.bounds.insert({SymId(0), {0.0, 1.0}});
         f.declared_units.insert({SymId(0), {}});
         f.observes.push_back({"o", {}});
       },
       true},
      {"renamed symbols", [](Flat& f) { f.symbols = {}, f.symbols.intern("u"), f.symbols.intern("v"); }, true},
      {"unfolded rows", [](Flat& f) { f.eqs[0] = C(1); }, true},
      {"start 0 to -0", [](Flat& f) { f.vars[0].start = -0.0; }, false},
      {"a folded row", [](Flat& f) { f.folded_eqs[0] = sub(RExpr::sym(SymId(0)), C(1)); }, false},
      {"a parameter value", [](Flat& f) { f.params.at(SymId(2)) = 1.5; }, false},
      {"a pair kind", [](Flat& f) { f.complementarity[0].kind = 1; }, false},
      {"method body order",
       [](Flat& f) {
         // The hash moves here through the added statement as well as the swap; the models a and b
         // after the loop differ by order alone.
         f.foreign_objects[1].methods[0].body.push_back({"other", kivo_core::Expr::num(9)});
         auto& body = f.foreign_objects[1].methods[0].body;
         std::swap(body[0], body[1]);
       },
       false},
      {"a role", [](Flat& f) { f.vars[1].role = VarRole::Discrete; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh model for each case keeps one change from reaching the next.
    Flat f = base();
    c.change(f);
    EXPECT_EQ(flat_snapshot_hash(f) == h, c.same);
  }
  // Body order matters: the change above compared against its swapped form.
  Flat a = base(), b = base();
  // a ends up with the statements value, other and b with other, value: the same content in two
  // orders.
  a.foreign_objects[1].methods[0].body.push_back({"other", kivo_core::Expr::num(9)});
  b.foreign_objects[1].methods[0].body.insert(b.foreign_objects[1].methods[0].body.begin(),
                                               {"other", kivo_core::Expr::num(9)});
  EXPECT_NE(flat_snapshot_hash(a), flat_snapshot_hash(b));
  // Two objects of one name are fed in list order.
  Flat c = base(), d = base();
  c.foreign_objects = {object("a", {{"k", 1}}), object("a", {{"k", 2}})};
  d.foreign_objects = {object("a", {{"k", 2}}), object("a", {{"k", 1}})};
  EXPECT_NE(flat_snapshot_hash(c), flat_snapshot_hash(d));
}

TEST(Specialize, RowsPartialsAndEvaluation) {
  Flat f;
  const SymId x = f.symbols.intern("x"), y = f.symbols.intern("y"), z = f.symbols.intern("z");
  const SymId p = f.symbols.intern("p");
  f.vars = {VarInfo{x}, VarInfo{y}, VarInfo{z}};
  f.push_eq(sub(mul(RExpr::sym(x), RExpr::sym(y)), RExpr::sym(p)));  // folded below
  f.push_eq(sub(RExpr::der(x), C(2)));                               // x only as Der
  f.push_eq(add(call("nodiff", {RExpr::sym(y)}), RExpr::sym(z)));    // no rule for nodiff
  f.push_eq(RExpr::opaque_derivative("g", {C(1)}, x, 0));           // own symbol does not count
  f.push_eq(C(4));                                                  // no unknown
  f.push_eq(call("o.m", {RExpr::sym(x)}));                          // a foreign-object call
  f.params.insert({p, 3.0});
  // Puts the value 3 of p into the folded copy by hand; eqs[0] still mentions p.
  f.folded_eqs[0] = sub(mul(RExpr::sym(x), RExpr::sym(y)), C(3));
  f.foreign_objects.push_back(object("o", {{"m", 7.0}}));

  const SpecializedProblem sp = specialize(f);
  ASSERT_EQ(sp.rows.size(), 6u);
  // rows and partials stay parallel: a row without unknowns still has an entry, which is empty.
  ASSERT_EQ(sp.partials.size(), 6u);
  EXPECT_EQ(sp.snapshot_hash, flat_snapshot_hash(f));
  auto cols = [&](size_t i) {
    std::vector<std::pair<size_t, std::string>> out;
    for (const auto& [c, ev] : sp.partials[i]) out.push_back({c, ev.expr().render(f.symbols)});
    return out;
  };
  using Cols = std::vector<std::pair<size_t, std::string>>;
  // The partials of x*y - 3 are y for column 0 and x for column 1, already simplified.
  EXPECT_EQ(cols(0), (Cols{{0, "y"}, {1, "x"}}));
  // der(x) mentions x, so the column is listed, but the derivative is held constant and the
  // partial is 0.
  EXPECT_EQ(cols(1), (Cols{{0, "0"}}));
  // The y column is missing because its partial needs a rule for nodiff; z in the same row is
  // unaffected.
  EXPECT_EQ(cols(2), (Cols{{2, "1"}}));
  EXPECT_EQ(cols(3), Cols{});
  EXPECT_EQ(cols(4), Cols{});
  EXPECT_EQ(sp.rows[0].expr(), f.folded_eqs[0]);  // rows stay unsimplified

  // Indexed by symbol id: x 2, y 5, z 1, p 99. Row 0 gives 2*5 - 3 = 7; had it still read p, the
  // result would be -89.
  std::vector<double> values = {2.0, 5.0, 1.0, 99.0};
  EXPECT_EQ(sp.rows[0].evaluate(values).value(), 7.0);
  EXPECT_EQ(sp.rows[1].evaluate(values).value(), -2.0);  // Der(x) reads 0
  EXPECT_EQ(sp.partials[0][1].second.evaluate(values).value(), 2.0);
  const auto unknown = sp.rows[2].evaluate(values);
  // The evaluator for this row exists all the same; the unknown function surfaces only when it is
  // evaluated.
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(kivo_eval::render(unknown.error()), "unknown function 'nodiff'");
  // A row calling a foreign-object method evaluates with the model's objects.
  EXPECT_EQ(sp.rows[5].evaluate(values).value(), 7.0);

  const auto empty = specialize(Flat{});
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_EQ(empty.snapshot_hash, 9947701623212590258ull);
}

TEST(Specialize, IncidenceLaterColumnWins) {
  Flat f;
  const SymId x = f.symbols.intern("x"), y = f.symbols.intern("y");
  f.vars = {VarInfo{x}, VarInfo{y}, VarInfo{x}};
  f.push_eq(add(RExpr::sym(x), mul(RExpr::sym(y), RExpr::der(x))));
  std::unordered_map<uint32_t, size_t> columns;
  // x stands at positions 0 and 2, and the later write wins, so x maps to 2 and y to 1. The symbol
  // and the derivative of x then yield the one column 2.
  for (size_t c = 0; c < f.vars.size(); ++c) columns[f.vars[c].sym.value] = c;
  EXPECT_EQ(incidence_folded(f.folded_eqs, columns), (std::vector<std::vector<size_t>>{{1, 2}}));
}

TEST(Specialize, SwitchValues) {
  Flat f;
  f.push_eq(C(1));
  // The near misses check that matching is exact, including case; nullptr stands for an unset
  // variable.
  for (const char* v : std::vector<const char*>{"1", "on", "true", "0", "yes", "TRUE", "", nullptr}) {
    SCOPED_TRACE(v ? v : "(unset)");
    if (v) setenv("KIVO_ADR55_SPECIALIZE", v, 1); else unsetenv("KIVO_ADR55_SPECIALIZE");
    const bool on = v && (std::string_view(v) == "1" || std::string_view(v) == "on" || std::string_view(v) == "true");
    const auto p = maybe_specialize(f);
    EXPECT_EQ(p.has_value(), on);
    if (p) {
      EXPECT_EQ(p->rows.size(), 1u);
    }
  }
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv("KIVO_ADR55_SPECIALIZE");
}

}  // namespace
}  // namespace kivo_flat::flat::specialize
