// Tests of the domain-decomposition solve on small documents: agreement
// with the same system solved whole, the cut parameters and their names,
// the refusals before any solve, and the non-convergence message.
#include "kivo_solve/solve/ddm/ddm_solve.hpp"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "kivo_flat/flat/driver.hpp"
#include "kivo_flat/flat/flat_test_support.hpp"
#include "kivo_solve/solve/ddm/ddm_test_support.hpp"
#include "kivo_solve/solve/steady.hpp"

namespace kivo_solve::solve::ddm {
namespace {

using kivo_flat::flat::test_support::hir_of;
using test_support::system_index;
using test_support::types;

// `a.out` feeds `b.in` (and `a.x` feeds `c.in` with the second sink); the
// sink's extra member is fixed by a system-level equation.
struct DocOptions {
  // With false, doc() leaves out the partitions and writes each link as a plain equation, which
  // gives the same system in one piece.
  bool partitioned = true;
  // Adds instance `c`, fed by `a.x`, so it needs a source type that has an `x`, as Src does.
  bool second_sink = false;
  // Must fit `source`: Src offers the unknowns `x` and `out`, Const just the parameter `v0`.
  std::string source_type = "Src";
  std::string source = "a.out";
  std::string sink_extra = "w";  // the sink member a system equation fixes
  bool source_second = false;    // the source in partition 2, the sinks in 1
};

// Writes the test document for the given options. The list of links is built once and then emitted
// either as crosslinks or as equations, so the partitioned and the whole document describe the
// same connections.
std::string doc(const DocOptions& o) {
  std::string parts, insts, conns, eqs;
  // part1 belongs to the source instance and part2 to the sinks; source_second swaps the ids, not
  // the roles.
  const std::string_view part1 = !o.partitioned ? "" : o.source_second ? R"( partition="2")" : R"( partition="1")";
  const std::string_view part2 = !o.partitioned ? "" : o.source_second ? R"( partition="1")" : R"( partition="2")";
  if (o.partitioned) parts = R"(<partitions><partition id="1" name="A"/><partition id="2" name="B"/></partitions>)";
  insts = fmt::format(R"(<instance name="a" type="{}"{}/><instance name="b" type="Sink"{}/>)", o.source_type, part1,
                      part2);
  // A Sink has three unknowns but one equation of its own. The link supplies `in` and this
  // equation supplies the extra member, which makes the sink solvable.
  eqs = fmt::format("<equation>b.{} = 0.25</equation>", o.sink_extra);
  // The order fixes the cut names: the link into `b.in` is number 0 and gets ddm_u0, the one into
  // `c.in` gets ddm_u1.
  std::vector<std::pair<std::string, std::string>> links = {{o.source, "b.in"}};
  if (o.second_sink) {
    insts += fmt::format(R"(<instance name="c" type="Sink"{}/>)", part2);
    eqs += fmt::format("<equation>c.{} = 1</equation>", o.sink_extra);
    links.emplace_back("a.x", "c.in");
  }
  for (const auto& [from, to] : links) {
    if (o.partitioned)
      conns += fmt::format(R"(<crosslink from="{}" to="{}"/>)", from, to);
    else
      eqs += fmt::format("<equation>{} = {}</equation>", to, from);
  }
  return fmt::format(R"(<kivo name="d">{}<system name="S">{}
<instances>{}</instances><links>{}</links><equations>{}</equations></system></kivo>)",
                     types(o.sink_extra), parts, insts, conns, eqs);
}

// The whole system solved at once, by dotted name.
std::vector<std::pair<std::string, double>> monolithic(const DocOptions& o) {
  // Everything but the partitioning is kept, so differences in the result come from the
  // decomposition alone.
  DocOptions whole = o;
  whole.partitioned = false;
  const auto hir = hir_of(doc(whole));
  kivo_core::sink::Capture quiet;
  auto flat = kivo_flat::flat::flatten(hir, hir.models[system_index(hir)], {});
  EXPECT_TRUE(flat.ok()) << kivo_flat::flat::types::to_text(flat.error());
  auto solved = steady::solve_steady(*flat);
  EXPECT_TRUE(solved.ok()) << solved.error().text();
  std::vector<std::pair<std::string, double>> out;
  for (size_t i = 0; i < flat->vars.size(); ++i) out.emplace_back(flat->symbols.dotted(flat->vars[i].sym), (*solved)[i]);
  std::sort(out.begin(), out.end());
  return out;
}

kivo_core::Result<DdmSolution, DdmError> run(const std::string& text, DdmOptions options = {}) {
  const auto hir = hir_of(text);
  kivo_core::sink::Capture quiet;
  return solve_ddm(hir, system_index(hir), options);
}

// Checks names against the given list and values against the whole solve. An ASSERT that fails in
// here ends this helper, not the test that called it.
void expect_matches_monolithic(const DocOptions& o, const std::vector<std::string>& names) {
  auto r = run(doc(o));
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto whole = monolithic(o);
  std::vector<std::string> got;
  for (const auto& [name, v] : r->values) got.push_back(name);
  // Comparing the whole list in order checks the sorting and also that no cut parameter is
  // reported among the unknowns.
  EXPECT_EQ(got, names);
  for (const auto& entry : r->values) {
    const std::string& name = entry.first;
    auto it = std::find_if(whole.begin(), whole.end(), [&](const auto& p) { return p.first == name; });
    ASSERT_NE(it, whole.end()) << name;
    // Looser than the coupling tolerance of 1e-9, because an error left in a coupling value passes
    // through the sink's equation into its other unknowns.
    EXPECT_NEAR(entry.second, it->second, 1e-8) << name;
  }
  EXPECT_TRUE(r->converged);
  EXPECT_LT(r->residual, 1e-9);
  EXPECT_EQ(r->zones, 2u);
}

// In numbers: x * x + x = 3 gives a.x of about 1.3028, so a.out = exp(x) / 2 is about 1.8398, and
// the coordinator has to bring b.in to that value.
TEST(DdmSolve, OneCrosslinkGivesTheMonolithicValues) {
  DocOptions o;
  expect_matches_monolithic(o, {"a.out", "a.x", "b.in", "b.w", "b.y"});
  auto r = run(doc(o));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->cuts, 1u);
  // The search starts at b.in = 1, its initial value, where the residual is about 1 - 1.84 =
  // -0.84, so it cannot be converged before the first step.
  EXPECT_GE(r->iterations, 1u);
}

TEST(DdmSolve, TwoLinksIntoOneZoneAndNamesSortedAcrossZones) {
  DocOptions o;
  // Both links leave the zone of `a` and enter the zone of the sinks, which gives two coupling
  // values and two cuts in one zone.
  o.second_sink = true;
  expect_matches_monolithic(o, {"a.out", "a.x", "b.in", "b.w", "b.y", "c.in", "c.w", "c.y"});
  o.source_second = true;  // the sinks' zone comes first; the names stay sorted
  expect_matches_monolithic(o, {"a.out", "a.x", "b.in", "b.w", "b.y", "c.in", "c.w", "c.y"});
}

// Const has no variables, so the residual reads `v0` directly without a steady solve and the final
// pass skips that zone. b.in becomes 3, no name starting with `a.` appears, and the zone count
// stays 2.
TEST(DdmSolve, ParameterSourceInAZoneWithoutUnknowns) {
  DocOptions o;
  o.source_type = "Const";
  o.source = "a.v0";
  expect_matches_monolithic(o, {"b.in", "b.w", "b.y"});
}

// A document cut into zones and flattened, for the steps after flattening.
struct Flattened {
  ZonePlan plan;
  std::vector<kivo_flat::flat::Flat> flats;
};

// Goes through the same steps as solve_ddm_model but stops before solve_zones, so that a test can
// alter the plan or the flattened zones in between.
Flattened flattened(const DocOptions& o) {
  const auto hir = hir_of(doc(o));
  auto plan = build_zones(hir.models[system_index(hir)]);
  EXPECT_TRUE(plan.ok()) << plan.error().text();
  Flattened out{std::move(plan).value(), {}};
  kivo_core::sink::Capture quiet;
  for (const auto& z : out.plan.zones) {
    auto f = flatten_zone(hir, z);
    EXPECT_TRUE(f.ok()) << f.error().text();
    out.flats.push_back(std::move(f).value());
  }
  return out;
}

TEST(DdmSolve, ZoneSymbolRefusalsBeforeAnySolve) {
  // Cut parameters are ddm_u0, ddm_u1 in crosslink order; a one-segment
  // symbol of that name in the destination zone collides.
  struct Case {
    const char* what;
    bool second_sink;
    // Applied after flattening and before solve_zones; index 0 is the source's zone and index 1
    // the zone of the sinks.
    std::function<void(Flattened&)> change;
    std::string want;
  };
  // Adds a symbol with neither a variable nor a parameter behind it. A lookup of its path then
  // succeeds, which lets a case reach the checks that come after the lookup.
  const auto intern = [](kivo_flat::flat::Flat& f, std::vector<std::string> path) {
    return f.symbols.intern(std::move(path));
  };
  const std::vector<Case> cases = {
      {"first cut name taken", false, [&](Flattened& z) { intern(z.flats[1], {"ddm_u0"}); },
       "ddm: synthesized cut parameter `ddm_u0` already exists in partition 2; rename the member"},
      {"second cut name taken", true, [&](Flattened& z) { intern(z.flats[1], {"ddm_u1"}); },
       "ddm: synthesized cut parameter `ddm_u1` already exists in partition 2; rename the member"},
      {"destination neither unknown nor parameter", false,
       [&](Flattened& z) {
         // Without this symbol the refusal would be the earlier one, that the path is not found.
         intern(z.flats[1], {"b", "ghost"});
         z.plan.links[0].destination = "b.ghost";
       },
       "ddm: crosslink destination `b.ghost` is not a variable of partition 2"},
      {"source neither unknown nor parameter", false,
       [&](Flattened& z) {
         intern(z.flats[0], {"a", "ghost"});
         z.plan.links[0].source = "a.ghost";
       },
       "ddm: crosslink source `a.ghost` is neither a variable nor a parameter of zone 1"},
      {"destination start not finite", false,
       [&](Flattened& z) {
         // The start of b.in becomes y0[0], so the coordinator refuses it before it calls a
         // residual function.
         for (auto& v : z.flats[1].vars)
           if (z.flats[1].symbols.dotted(v.sym) == "b.in") v.start = std::nan("");
       },
       "ddm: ddm_schur_solve_level2_schwarz: non-finite y0[0] = NaN"},
  };
  for (const Case& c : cases) {
    DocOptions o;
    o.second_sink = c.second_sink;
    // Built anew for each case, since the change alters it and solve_zones takes the plan and the
    // zones by move.
    Flattened z = flattened(o);
    c.change(z);
    kivo_core::sink::Capture quiet;
    auto r = solve_zones(std::move(z.plan), std::move(z.flats), DdmOptions{});
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().text(), c.want) << c.what;
  }
}

TEST(DdmSolve, MemberNamedLikeACutDoesNotCollide) {
  DocOptions member;
  member.sink_extra = "ddm_u0";
  auto r = run(doc(member));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The member's symbol has two segments, `b` and `ddm_u0`, while the cut has one. Sorted, the
  // names are a.out, a.x, b.ddm_u0, b.in, b.y, which puts the member at index 2.
  EXPECT_EQ(r->values[2].first, "b.ddm_u0");
}

TEST(DdmSolve, EndpointRefusals) {
  const auto hir = hir_of(doc(DocOptions{}));
  const kivo_hir::Model& sys = hir.models[system_index(hir)];
  struct Case {
    kivo_core::Endpoint from, to;
    std::string want;
  };
  // In order: a destination that exists but is the sink's parameter, a destination path that does
  // not exist, and a source path that does not exist.
  const Case cases[] = {
      {{"a", {"out"}}, {"b", {"g"}},
       "ddm: crosslink destination `b.g` is a parameter of partition 2; a <crosslink> is an equality between "
       "variables \xE2\x80\x94 declare a boundary variable instead of driving a constant"},
      {{"a", {"out"}}, {"b", {"nope"}}, "ddm: path `b.nope` not found in the flattened zone"},
      {{"a", {"nope"}}, {"b", {"in"}}, "ddm: path `a.nope` not found in the flattened zone"},
  };
  for (const Case& c : cases) {
    // Each case edits its own copy, so the endpoints of one case do not carry over to the next.
    kivo_hir::Model m = sys;
    for (auto& conn : m.connections)
      if (conn.is_crosslink) conn.from = c.from, conn.to = c.to;
    kivo_core::sink::Capture quiet;
    auto r = solve_ddm_model(hir, m, DdmOptions{});
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
  // A zone that does not flatten names its partition and zone model.
  kivo_hir::Model m = sys;
  // Duplicating an existing equation and replacing its left side gives an equation on a member
  // that `b` does not have. It goes to the zone of partition 2, whose flattening then fails.
  m.equations.push_back(m.equations[0]);
  m.equations.back().lhs = kivo_core::Expr::ref({"b", "nowhere"});
  kivo_core::sink::Capture quiet;
  auto r = solve_ddm_model(hir, m, DdmOptions{});
  ASSERT_FALSE(r.ok());
  // Just the prefix is compared; the rest of the text comes from the flattener.
  EXPECT_TRUE(r.error().text().starts_with("ddm: flatten of partition 2 (`S__ddm_zone2`) failed: ")) << r.error().text();
}

// Two zones passing values round: a.out = a.in and b.out = b.in - f(b.in),
// so that the coupling residual is f along the diagonal.
std::string loop_doc(std::string_view f, std::string_view start) {
  // With u for b.in and v for a.in, the residuals are u - v and v - (u - f(u)). Where u = v, the
  // first is 0 and the second is f(u), and a Newton step moves both by -f/f'. Both inputs start at
  // the same value, so the search begins on that diagonal and acts like Newton on f alone.
  return fmt::format(R"(<kivo name="d"><modelTypes>
<modelType name="Ident"><variables><variable name="in" initial="{0}"/><variable name="out" initial="0"/></variables>
  <equations><equation>out = in</equation></equations></modelType>
<modelType name="Drop"><variables><variable name="in" initial="{0}"/><variable name="out" initial="0"/></variables>
  <equations><equation>out = in - ({1})</equation></equations></modelType>
</modelTypes><system name="S">
<partitions><partition id="1" name="A"/><partition id="2" name="B"/></partitions>
<instances><instance name="a" type="Ident" partition="1"/><instance name="b" type="Drop" partition="2"/></instances>
<links><crosslink from="a.out" to="b.in"/><crosslink from="b.out" to="a.in"/></links>
</system></kivo>)",
                     start, f);
}

TEST(DdmSolve, NonConvergenceNamesTheCompletedIterations) {
  struct Case {
    const char* what;
    std::string doc;
    std::string want;
  };
  // First case in numbers: each step multiplies the value by 59/60, so 50 steps from 2 give about
  // 0.863, and 0.863 ^ 60 is about 1.459e-4, the norm in the message. In the second case the norm
  // is the flat value 2.25 at the last point, 1.5.
  const Case cases[] = {
      // Newton on in^60 shrinks the residual by about 1/e per iteration,
      // far from 1e-9 after 50 iterations from 2.
      {"iteration limit", loop_doc("in ^ 60", "2"),
       "ddm: coordination did not converge in 50 iterations (\xE2\x80\x96r\xE2\x80\x96\xE2\x82\x82 = 1.459e-4)"},
      // in^2 above 1.6, flat below: 6 -> 3 -> 1.5, then the coupling
      // Jacobian is singular in the third iteration.
      {"singular in the third iteration", loop_doc("if in &gt;= 1.6 then in * in else 2.25", "6"),
       "ddm: coordination did not converge in 2 iterations (\xE2\x80\x96r\xE2\x80\x96\xE2\x82\x82 = 2.250e0)"},
  };
  for (const Case& c : cases) {
    // Runs with the default options, which is where the limit of 50 iterations in the first
    // message comes from.
    auto r = run(c.doc);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().text(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace kivo_solve::solve::ddm
