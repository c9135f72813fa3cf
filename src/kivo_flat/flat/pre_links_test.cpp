// Tests of previous-value symbols, the logical test, clock collection with
// the cross-clock refusal, link rows and the disjoint sets.
#include "kivo_flat/flat/pre_links.hpp"

#include <gtest/gtest.h>

#include "kivo_flat/flat/flat_test_support.hpp"
#include "kivo_flat/flat/resolve.hpp"

namespace kivo_flat::flat::pre_links {
namespace {

using namespace test_support;

// The model declares nothing and the scope is empty, so a plain name such as x resolves to the
// one-segment symbol x. Symbols and clocks added to `flat` persist for the rest of a test.
struct Fixture : ModelFixture {
  Fixture() : ModelFixture(R"(<kivo name="d"><modelType name="M"/></kivo>)") {}
  RExpr r(std::string_view src) { return resolve::resolve(hir, flat, expr_of(src), {}, model); }
  // Keeps the stored order, so the expected texts also check the order of first occurrence.
  std::string bindings_text(const PreBindings& b) {
    std::vector<std::string> out;
    for (const auto& [sym, arg] : b) out.push_back(fmt::format("{} <- {}", flat.symbols.dotted(sym), arg.render(flat.symbols)));
    return fmt::format("{}", fmt::join(out, "; "));
  }
};

TEST(PreValues, SharedSymbolsAndNesting) {
  Fixture fx;
  PreBindings b;
  const RExpr cond = extract_pre_rec(fx.r("pre(x) > 0"), fx.flat.symbols, b);
  // Reuses `b` from the condition: __pre__x is already listed there, so the binding text below
  // still has one entry.
  const RExpr action = extract_pre_rec(fx.r("pre(x) + 1"), fx.flat.symbols, b);
  EXPECT_EQ(cond.render(fx.flat.symbols), ">(__pre__x, 0)");
  EXPECT_EQ(action.render(fx.flat.symbols), "(__pre__x + 1)");
  EXPECT_EQ(fx.bindings_text(b), "__pre__x <- x");

  PreBindings nested;
  // The inner pre is replaced first, which is why its symbol appears inside the outer symbol's
  // name and its binding comes first.
  EXPECT_EQ(extract_pre_rec(fx.r("previous(pre(y) * 2)"), fx.flat.symbols, nested).render(fx.flat.symbols),
            "__pre__(__pre__y * 2)");
  EXPECT_EQ(fx.bindings_text(nested), "__pre__y <- y; __pre__(__pre__y * 2) <- (__pre__y * 2)");

  PreBindings two;
  // With two arguments the outer call is kept, but its arguments are still rewritten.
  EXPECT_EQ(extract_pre_rec(fx.r("pre(x, pre(z))"), fx.flat.symbols, two).render(fx.flat.symbols),
            "pre(x, __pre__z)");
  const SymId s = fx.flat.symbols.intern({"q"});
  // The pre call inside the opaque derivative must survive untouched and leave no binding.
  const RExpr opaque = RExpr::opaque_derivative("f", {RExpr::call("pre", {RExpr::sym(s)})}, s, 1);
  PreBindings none;
  EXPECT_EQ(extract_pre_rec(opaque, fx.flat.symbols, none), opaque);
  EXPECT_TRUE(none.empty());
}

TEST(PreValues, LogicalConditions) {
  Fixture fx;
  EXPECT_TRUE(contains_logical(fx.r("a > 0 and b > 0")));
  EXPECT_FALSE(contains_logical(fx.r("a > 0")));
  // The logical call sits in a branch rather than in the condition, so the whole tree has to be
  // searched.
  EXPECT_TRUE(contains_logical(fx.r("if c > 0 then not(b) else 0")));
}

TEST(CollectClocks, OperatorsAndCrossClock) {
  Fixture fx;
  const SymId u = fx.flat.symbols.intern({"u"});
  const SymId v = fx.flat.symbols.intern({"v"});
  const std::vector<std::string> prefix{"plant", "ctl"};
  // Each call starts from an empty list, so the text shows the clocks of that expression alone.
  auto collect = [&](std::string_view src, std::span<const kivo_hir::Clock> clocks) {
    std::vector<ClockSpec> out;
    auto r = collect_clocks(fx.flat, clocks, prefix, fx.r(src), out);
    if (!r.ok()) return "error: " + types::to_text(r.error());
    std::vector<std::string> t;
    for (const auto& c : out) t.push_back(fmt::format("({}, {})", c.start, c.interval));
    return fmt::format("[{}]", fmt::join(t, " "));
  };
  const std::vector<kivo_hir::Clock> none;
  // With no declared clock and no clocked symbol the collection returns at once, so even the
  // literal sample(0, 0.1) is ignored.
  EXPECT_EQ(collect("sample(x, sample(0, 0.1)) + previous(u)", none), "[]");
  // From here on `flat.clocks` is not empty, which enables the collection although `none` declares
  // no clock.
  fx.flat.clocks.insert_or_assign(u, ClockSpec{0.0, 0.1});
  fx.flat.clocks.insert_or_assign(v, ClockSpec{0.0, 0.2});
  EXPECT_EQ(collect("sample(x, sample(0, 0.1)) + previous(u) + sample(y, sample(0, 0.1))", none), "[(0, 0.1)]");
  // The bare u adds nothing, since only operators contribute clocks. Two clocks outside a hold are
  // listed, not refused.
  EXPECT_EQ(collect("previous(u) + firstTick(v) + u", none), "[(0, 0.1) (0, 0.2)]");
  // One clock inside a hold is allowed, and it is dropped when the hold closes.
  EXPECT_EQ(collect("hold(previous(u))", none), "[]");
  EXPECT_EQ(collect("hold(previous(u) + previous(v))",  none),
            "error: [KIVO-C087] cross-clock mixing: `plant.ctl` references 2 distinct clocks in one expression "
            "without an explicit hold/sample boundary");
  // The inner hold closes first and already counts two clocks, so the enclosing noClock does not
  // hide the error.
  EXPECT_EQ(collect("noClock(hold(previous(u) + previous(v)))", none),
            "error: [KIVO-C087] cross-clock mixing: `plant.ctl` references 2 distinct clocks in one expression "
            "without an explicit hold/sample boundary");
  const std::vector<kivo_hir::Clock> one{{"c", 0.5}};
  // The declared clock c, given as 0.5, is expected with both start and interval 0.5, and only
  // once.
  EXPECT_EQ(collect("previous(x) + sample(y, c)", one), "[(0.5, 0.5)]");
}

TEST(Links, RowsAndMissingEndpoints) {
  kivo_hir::Hir hir;
  kivo_hir::Model model;
  model.name = "Sys";
  kivo_hir::Instance a, b;
  a.name = "a";
  b.name = "b";
  model.instances = {a, b};
  const auto px = hir.intern_path("x");
  const auto py = hir.intern_path("y");
  const auto pz = hir.intern_path("z");
  // The instance ids index `model.instances`, so this link reads a.x -> b.y.
  model.links.push_back({{kivo_core::InstId(0), px}, {kivo_core::InstId(1), py}});
  Flat flat;
  const SymId ax = flat.symbols.intern({"a", "x"});
  const SymId by = flat.symbols.intern({"b", "y"});
  ASSERT_TRUE(link_eqs(hir, model, {}, flat).ok());
  EXPECT_EQ(flat.connected_pairs, (std::vector<std::pair<SymId, SymId>>{{ax, by}}));
  EXPECT_EQ(rows_text(flat), "(a.x - b.y)");
  EXPECT_EQ(flat.folded_eqs.size(), 1u);

  // The model now has a good link followed by one to b.z, which is never interned in `again`.
  model.links.push_back({{kivo_core::InstId(0), px}, {kivo_core::InstId(1), pz}});
  Flat again;
  again.symbols.intern({"a", "x"});
  again.symbols.intern({"b", "y"});
  auto r = link_eqs(hir, model, {}, again);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(types::to_text(r.error()), "link endpoint `a.x -> b.z` does not resolve");
  // The row of the first link remains after the second one fails.
  EXPECT_EQ(again.eqs.size(), 1u);
}

TEST(Links, UnionFind) {
  UnionFind uf;
  for (int i = 0; i < 3; ++i) uf.make();
  uf.unite(0, 1);
  uf.unite(1, 2);
  EXPECT_EQ(uf.find(0), uf.find(2));
  EXPECT_EQ(uf.find(1), uf.find(2));
  // The finds above have already shortened the paths, leaving every parent at 2, so uniting 2 with
  // itself must change nothing.
  const auto before = uf.parent;
  uf.unite(2, 2);
  EXPECT_EQ(uf.parent, before);
}

}  // namespace
}  // namespace kivo_flat::flat::pre_links
