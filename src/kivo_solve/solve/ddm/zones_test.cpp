// Tests of cutting a partitioned system into zones: the text forms used in
// messages, every refusal in the order the checks run, and the zone models
// and links of a model that passes.
#include "kivo_solve/solve/ddm/zones.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "kivo_flat/flat/flat_test_support.hpp"

namespace kivo_solve::solve::ddm {
namespace {

using kivo_core::Expr;
using kivo_flat::flat::test_support::expr_of;
using kivo_hir::Model;

// Builds a reference straight from its path segments, without parsing text as expr_of does, so
// {"a", "x"} is the path that prints as a.x.
Expr ref(std::vector<std::string> segs) { return Expr::ref(std::move(segs)); }

// Operands of a binary operator are wrapped even when they are a lone name or number, so (a.x) +
// ((2) * (b.y)) shows the shape of the tree without precedence rules. Call arguments and
// subscripts are separated by commas and stay unwrapped, while arrays, conditionals and
// comprehensions shrink to a fixed placeholder.
TEST(DdmRender, EveryVariantParenthesisedOrPlaceholder) {
  struct Case {
    Expr e;
    std::string want;
  };
  // Three number and text forms are pinned here: 2.0 prints as 2, -1e-7 prints in plain decimals
  // instead of with an exponent, and a quote inside a string is printed as it is, without an
  // escape.
  const Case cases[] = {
      {Expr::neg(ref({"a", "x"})), "-(a.x)"},
      {Expr::add(ref({"a", "x"}), Expr::mul(Expr::num(2.0), ref({"b", "y"}))), "(a.x) + ((2) * (b.y))"},
      {Expr::sub(Expr::num(0.25), Expr::div(ref({"k"}), Expr::pow(ref({"z"}), Expr::num(-1e-7)))),
       "(0.25) - ((k) / ((z) ^ (-0.0000001)))"},
      {Expr::call("max", {ref({"a", "x"}), Expr::boolean(true), Expr::str("q\"r")}), "max(a.x, true, \"q\"r\")"},
      {Expr::index(ref({"v"}), {Expr::num(1), Expr::add(ref({"i"}), Expr::num(1))}), "v[1, (i) + (1)]"},
      {Expr::field(Expr::call("f", {}), "re"), "f().re"},
      {Expr::add(Expr::array({{Expr::num(1), Expr::num(2)}}),
                 Expr::if_else(ref({"c"}), Expr::num(1), Expr::comprehension(ref({"i"}), "i", Expr::num(1), ref({"n"})))),
       "({\xE2\x80\xA6}) + (if \xE2\x80\xA6)"},
      {Expr::comprehension(ref({"i"}), "i", Expr::num(1), ref({"n"})), "{\xE2\x80\xA6 for \xE2\x80\xA6}"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_expr(c.e), c.want);
  // The two sides of an equation are joined by " = " and get no outer parentheses, unlike the
  // operands of an operator.
  kivo_hir::Equation eq;
  eq.lhs = ref({"a", "x"});
  eq.rhs = Expr::neg(ref({"b", "y"}));
  EXPECT_EQ(render_eq(eq), "a.x = -(b.y)");
}

// A walk that called itself once per level would need 100000 nested stack frames here, so both the
// renderer and the reference collector must keep their own work list. Each negation adds three
// characters, a minus and two parentheses, around the single x, which gives 300001.
TEST(DdmRender, DeepTreeNeedsNoRecursion) {
  Expr e = ref({"x"});
  for (int i = 0; i < 100000; ++i) e = Expr::neg(std::move(e));
  const std::string text = render_expr(e);
  EXPECT_EQ(text.size(), 100000u * 3 + 1);
  std::set<std::string> names;
  collect_expr_refs(e, names);
  EXPECT_EQ(names, (std::set<std::string>{"x"}));
}

// Of f(a.x, g.h(b)) only a and b are collected, since f and g.h are function names. Subscripts and
// all three parts of a conditional are searched too, giving v, i, c and d, and the field name "re"
// is left out.
TEST(DdmRefs, FirstSegmentOfEveryReferenceButNotFunctionNames) {
  std::set<std::string> names;
  collect_expr_refs(expr_of("f(a.x, g.h(b)) + v[i.j] + if c then d.e else 1"), names);
  collect_expr_refs(Expr::field(ref({"p", "q"}), "re"), names);
  collect_expr_refs(Expr::array({{ref({"r"})}}), names);
  // The index s is expected in the result although the comprehension itself introduces it: the
  // collector does not subtract bound names. The range limits lo and hi count as well.
  collect_expr_refs(Expr::comprehension(ref({"s"}), "s", ref({"lo"}), ref({"hi"})), names);
  EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c", "d", "hi", "i", "lo", "p", "r", "s", "v"}));
}

// An empty segment list must give the bare prefix with no trailing dot; the link whose source is
// the whole instance b prints that way further down.
TEST(DdmJoinPath, PrefixAndSegments) {
  EXPECT_EQ(join_path("a", std::vector<std::string>{}), "a");
  EXPECT_EQ(join_path("a", std::vector<std::string>{"p", "v"}), "a.p.v");
}

// Partition 0 means that the instance belongs to none, which the unbound case below relies on. The
// instances share one model id because these tests look only at names and partitions.
kivo_hir::Instance inst(std::string name, uint32_t partition) {
  kivo_hir::Instance i;
  i.name = std::move(name);
  i.model = kivo_core::ModelId(0);
  i.partition = partition;
  return i;
}

// The paths fp and tp are member paths below the two instances, and an empty one addresses the
// instance itself. The flag alone separates a crosslink, which must join two partitions, from a
// plain connection, which must stay inside one.
kivo_hir::Connection conn(std::string from, std::vector<std::string> fp, std::string to, std::vector<std::string> tp,
                          bool crosslink) {
  kivo_hir::Connection c;
  c.from = kivo_core::Endpoint{std::move(from), std::move(fp)};
  c.to = kivo_core::Endpoint{std::move(to), std::move(tp)};
  c.is_crosslink = crosslink;
  return c;
}

kivo_hir::Equation eq_of(std::string_view lhs, std::string_view rhs) {
  kivo_hir::Equation eq;
  eq.lhs = expr_of(lhs);
  eq.rhs = expr_of(rhs);
  return eq;
}

kivo_hir::Var var(std::string name) {
  kivo_hir::Var v;
  v.name = std::move(name);
  return v;
}

kivo_hir::Partition part(uint32_t id, std::string name) {
  kivo_hir::Partition p;
  p.id = id;
  p.name = std::move(name);
  return p;
}

// Partitions 7 then 3; a in 7, b and c in 3; one crosslink a.out -> b.in,
// one plain connection inside 3, equations in both zones, a parameter used
// by both and a variable used by zone 3 only.
Model valid_model() {
  Model m;
  m.name = "S";
  m.kind = kivo_hir::ModelKind::System;
  // Declared in descending order on purpose of the zone test: ascending zones can then only come
  // from sorting, not from the order of declaration.
  m.partitions = {part(7, "seven"), part(3, "three")};
  m.instances = {inst("a", 7), inst("b", 3), inst("c", 3)};
  m.connections = {conn("a", {"out"}, "b", {"in"}, true), conn("b", {"p"}, "c", {"q"}, false)};
  // The zone of an equation follows from the instances it names: b and c put the first one in
  // partition 3, a puts the second in 7. The bare names k and w have no say in it.
  m.equations = {eq_of("b.x", "k * c.y + w"), eq_of("a.z", "k")};
  // No equation mentions `unused` or, among the variables, `idle`, so neither may turn up in a
  // zone model.
  m.params = {var("k"), var("unused")};
  m.vars = {var("w"), var("idle")};
  kivo_hir::SetAssign sa;
  sa.instance = "a";
  sa.path = "r";
  sa.value = Expr::num(2);
  // The second entry copies the first and changes only the instance, so each zone should receive
  // exactly one of them.
  kivo_hir::SetAssign sb = sa;
  sb.instance = "b";
  m.sets = {sa, sb};
  kivo_hir::InitialAssign ic;
  ic.instance = "c";
  ic.lhs = ref({"y"});
  ic.rhs = Expr::num(1);
  m.initial = {ic};
  return m;
}

// The valid model with partition 7 renamed `seven_as` and 3 `three_as`.
void renumber(Model& m, uint32_t seven_as, uint32_t three_as) {
  // An id other than 7 becomes three_as, so this must run before a case adds a partition of its
  // own. Instances have to follow the partitions, otherwise they would name ids that are no longer
  // declared.
  for (auto& p : m.partitions) p.id = p.id == 7 ? seven_as : three_as;
  for (auto& i : m.instances) i.partition = i.partition == 7 ? seven_as : three_as;
}

// Each case alters one valid model and compares the complete message. Where a change leaves
// several things to refuse, the expected message also fixes which check runs first.
TEST(DdmZones, RefusalsInCheckOrder) {
  struct Case {
    const char* what;
    std::function<void(Model&)> change;
    std::string want;
  };
  // Builds the sentence shared by the constructs that are refused at system level, so the cases
  // below state only the construct's name.
  const auto unattributable = [](std::string construct) {
    return "model `S` uses " + construct + " at system level; it cannot be attributed to a single partition";
  };
  // With the partition list cleared, the instances still name 7 and 3. The expected message is
  // about the missing list, so that check has to come before the one for undeclared partitions.
  const std::vector<Case> cases = {
      {"no partitions", [](Model& m) { m.partitions.clear(); },
       "model `S` declares no <partitions>; nothing to decompose"},
      {"events before functions",
       [](Model& m) {
         // Both lists are filled, functions first, yet the message must name events: the order of
         // the checks decides, not the order of the changes.
         m.functions.emplace_back();
         m.events.emplace_back();
       },
       unattributable("<events>")},
      {"observe list", [](Model& m) { m.observes.emplace_back(); }, unattributable("<observe>")},
      {"array parameter", [](Model& m) { m.params[1].extras().dims = std::vector<std::string>{"3"}; }, unattributable("array declarations")},
      {"programmatic links", [](Model& m) { m.partition_links.emplace_back(); },
       "model `S` carries programmatic partition_links; DDM reads <crosslink> only"},
      {"unbound instance", [](Model& m) { m.instances[1].partition = 0; },
       "instance `b` has no partition, but `S` declares <partitions>; every instance must belong to one (silent "
       "fallback is not allowed)"},
      {"undeclared partition", [](Model& m) { m.instances[2].partition = 9; },
       "instance `c` names undeclared partition 9"},
      {"empty partition", [](Model& m) { m.partitions.push_back(part(5, "five")); },
       "partition 5 (`five`) has no instances; an empty zone cannot be solved"},
      {"equation on system variables only", [](Model& m) { m.equations.insert(m.equations.begin(), eq_of("w", "2 * k")); },
       "system-level equation `w = (2) * (k)` references no instance; it cannot be attributed to a partition"},
      {"equation across partitions",
       [](Model& m) {
         // Renumbering puts a in partition 2 and b in 1, so the new equation meets 2 before 1. The
         // message still lists {1, 2}, which pins ascending order.
         renumber(m, 2, 1);
         m.equations.push_back(eq_of("a.x", "b.y"));
       },
       "system-level equation `a.x = b.y` references instances of partitions {1, 2}; a plain <equation> may not cross "
       "partitions (use <crosslink>)"},
      {"source not an instance", [](Model& m) { m.connections.push_back(conn("zz", {"p"}, "b", {"q"}, false)); },
       "connection/crosslink source endpoint `zz` is not a partitioned instance of `S`"},
      {"destination not an instance", [](Model& m) { m.connections.push_back(conn("a", {"p"}, "", {}, true)); },
       "connection/crosslink destination endpoint `` is not a partitioned instance of `S`"},
      {"crosslink inside one partition",
       [](Model& m) { m.connections.push_back(conn("b", {"p", "v"}, "c", {"u"}, true)); },
       "crosslink `b.p.v` \xE2\x86\x92 `c.u` stays inside partition 3; use <connection>"},
      {"two producers of one destination",
       [](Model& m) { m.connections.push_back(conn("a", {"other"}, "b", {"in"}, true)); },
       "two <crosslink> rows pin the same destination `b.in`; a cut variable must have exactly one producer"},
      {"plain connection across partitions",
       [](Model& m) { m.connections.push_back(conn("c", {"p"}, "a", {"q"}, false)); },
       "connection `c.p` \xE2\x86\x92 `a.q` crosses partitions 3 \xE2\x86\x92 7; a plain <connection> may not cross "
       "partitions (use <crosslink>)"},
      {"no crosslink", [](Model& m) { m.connections.erase(m.connections.begin()); },
       "model `S` declares <partitions> but no <crosslink>; there is nothing to coordinate (an unpartitioned system is "
       "solved monolithically)"},
      {"system variable used by two zones",
       [](Model& m) {
         // Now a is in partition 1, and w is used there by the new equation and in 3 by b.x = k *
         // c.y + w. The parameter k is used by both zones as well but causes no refusal, because
         // only variables are tied to a single zone.
         renumber(m, 1, 3);
         m.equations.push_back(eq_of("a.v", "w"));
       },
       "model-level variable `w` is referenced from partitions [1, 3]; declare it inside a partition"},
      {"system ports", [](Model& m) { m.ports.emplace_back(); },
       "model `S` declares system-level <port> rows; they cannot be attributed to a single partition"},
      {"system-level set",
       [](Model& m) {
         // The entries already present stay valid, so the refusal must come from the copy with the
         // blank name, shown as an empty pair of backticks.
         m.sets.push_back(m.sets[0]);
         m.sets.back().instance = "";
       },
       "model `S`: a <set> or <initial> entry for `` addresses no partitioned instance; it cannot be attributed to a "
       "single partition"},
      {"initial for an unknown instance", [](Model& m) { m.initial[0].instance = "ghost"; },
       "model `S`: a <set> or <initial> entry for `ghost` addresses no partitioned instance; it cannot be attributed "
       "to a single partition"},
  };
  for (const Case& c : cases) {
    // A fresh model per case keeps the changes from adding up.
    Model m = valid_model();
    c.change(m);
    auto r = build_zones(m);
    // This must stop the test, not merely record a failure, because the next lines read the error
    // of a result that has to hold one.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message, c.want) << c.what;
    EXPECT_EQ(r.error().text(), "ddm: " + c.want) << c.what;
  }
}

// Keeps the order of the records, so comparing the names checks their order too.
std::vector<std::string> names_of(const std::vector<kivo_hir::Var>& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) out.push_back(v.name);
  return out;
}

TEST(DdmZones, ZonesInAscendingPartitionWithTheirOwnRecords) {
  Model m = valid_model();
  // Two crosslinks may share a source, here a.out, whereas sharing a destination is refused as a
  // second producer.
  m.connections.push_back(conn("a", {"out"}, "b", {"in2"}, true));  // a second reader of one source
  m.connections.push_back(conn("b", {}, "a", {"in"}, true));        // empty member path
  auto r = build_zones(m);
  ASSERT_TRUE(r.ok()) << r.error().text();
  const ZonePlan& plan = *r;
  EXPECT_EQ(plan.partition_ids, (std::vector<uint32_t>{3, 7}));
  // zone_of leads from a partition id to an index into zones: partition 3 is zone 0 and partition
  // 7 is zone 1.
  EXPECT_EQ(plan.zone_of.at(3), 0u);
  EXPECT_EQ(plan.zone_of.at(7), 1u);
  ASSERT_EQ(plan.zones.size(), 2u);

  const Model& z3 = plan.zones[0].model;
  EXPECT_EQ(plan.zones[0].partition, 3u);
  EXPECT_EQ(z3.name, "S__ddm_zone3");
  ASSERT_EQ(z3.instances.size(), 2u);
  EXPECT_EQ(z3.instances[0].name, "b");
  EXPECT_EQ(z3.instances[1].name, "c");
  // Only the plain connection b.p to c.q is copied into the zone model. The crosslinks that end at
  // b are left to plan.links.
  ASSERT_EQ(z3.connections.size(), 1u);
  EXPECT_FALSE(z3.connections[0].is_crosslink);
  ASSERT_EQ(z3.equations.size(), 1u);
  EXPECT_EQ(render_eq(z3.equations[0]), "b.x = ((k) * (c.y)) + (w)");
  EXPECT_EQ(names_of(z3.params), (std::vector<std::string>{"k"}));
  EXPECT_EQ(names_of(z3.vars), (std::vector<std::string>{"w"}));
  ASSERT_EQ(z3.sets.size(), 1u);
  EXPECT_EQ(z3.sets[0].instance, "b");
  ASSERT_EQ(z3.initial.size(), 1u);
  // The zone model carries no partitions of its own, so it stands as an ordinary unpartitioned
  // model.
  EXPECT_TRUE(z3.partitions.empty());
  EXPECT_TRUE(z3.ports.empty());

  const Model& z7 = plan.zones[1].model;
  EXPECT_EQ(z7.name, "S__ddm_zone7");
  ASSERT_EQ(z7.instances.size(), 1u);
  EXPECT_EQ(z7.instances[0].name, "a");
  // Three crosslinks touch a, but none of them may appear here.
  EXPECT_TRUE(z7.connections.empty());
  EXPECT_EQ(names_of(z7.params), (std::vector<std::string>{"k"}));  // a parameter goes to every zone using it
  EXPECT_TRUE(z7.vars.empty());
  ASSERT_EQ(z7.sets.size(), 1u);
  EXPECT_EQ(z7.sets[0].instance, "a");
  EXPECT_TRUE(z7.initial.empty());

  // Links keep the order of the crosslinks in the model; the plain connection between the first
  // and second takes no place.
  ASSERT_EQ(plan.links.size(), 3u);
  // The zone numbers printed are indices, not partition ids, so 1 -> 0 runs from partition 7 to
  // partition 3. The cut name is still empty in a fresh plan.
  const auto link_text = [](const LinkBuild& l) {
    return fmt::format("{} -> {} zones {} -> {} cut '{}'", l.source, l.destination, l.source_zone, l.destination_zone,
                       l.cut_name);
  };
  EXPECT_EQ(link_text(plan.links[0]), "a.out -> b.in zones 1 -> 0 cut ''");
  EXPECT_EQ(link_text(plan.links[1]), "a.out -> b.in2 zones 1 -> 0 cut ''");
  EXPECT_EQ(link_text(plan.links[2]), "b -> a.in zones 0 -> 1 cut ''");
}

}  // namespace
}  // namespace kivo_solve::solve::ddm
