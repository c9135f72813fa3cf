/*
 * Splits a partitioned system model into one model per partition and a list of crosslinks between
 * them. build_zones runs its checks first and sorts equations and connections into per-zone lists
 * on the way; it then makes an emptied copy of the model and fills it once for each zone. The
 * names gathered by collect_expr_refs decide which zone owns an equation and which system-level
 * parameters and variables a zone receives. The rendering functions supply the expression text for
 * the messages. The input model is never changed, and the first failed check is the result.
 */
#include "kivo_solve/solve/ddm/zones.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kivo_core/num_text.hpp"

namespace kivo_solve::solve::ddm {

namespace se = kivo_core::surface_expr;
using kivo_core::Expr;
using kivo_core::Result;
using kivo_hir::Model;

namespace {

// One piece of rendered text: a literal, or an expression still to render.
struct Piece {
  const Expr* expr = nullptr;
  // A view, so it must refer to a literal or to a name owned by the expression tree, both of which
  // outlive the rendering.
  std::string_view text;
};

// Pushes the pieces of a list joined by ", " so that they pop in order.
void push_list(std::vector<Piece>& stack, std::span<const Expr> items) {
  // Walks backwards because the stack pops the last piece first: for items a, b it pushes b, then
  // ", ", then a, which pop as a, ", ", b. An empty list pushes nothing.
  for (size_t i = items.size(); i-- > 0;) {
    stack.push_back({&items[i], {}});
    if (i > 0) stack.push_back({nullptr, ", "});
  }
}

// The text between two operands, which closes the parenthesis of the left one and opens that of
// the right one. The default stands for Pow, the only other kind that render_expr passes in.
std::string_view binary_op(se::Kind k) {
  switch (k) {
    case se::Kind::Add: return ") + (";
    case se::Kind::Sub: return ") - (";
    case se::Kind::Mul: return ") * (";
    case se::Kind::Div: return ") / (";
    default: return ") ^ (";
  }
}

// The label of the first system-level construct that no single partition
// can own, in the order the checks report them.
std::string_view unsupported_construct(const Model& m) {
  // All the conditions are evaluated when the table is built, and the order of the rows alone
  // decides which label is reported when several constructs are present.
  const std::pair<bool, std::string_view> checks[] = {
      {!m.for_connections.empty(), "<for> connection loops"},
      {!m.events.empty(), "<events>"},
      {!m.clocks.empty(), "<clock>"},
      {!m.state_machines.empty(), "<stateMachine>"},
      {!m.fixed.empty(), "<fixed>"},
      {!m.free.empty(), "<free>"},
      {!m.schedule.empty(), "<schedule>"},
      {!m.observes.empty(), "<observe>"},
      {!m.methods.empty(), "<methods>"},
      {!m.equation_loops.empty(), "<equations><for>"},
      {!m.selectors.empty(), "<selectors>"},
      {!m.cases.empty(), "<case>"},
      {!m.if_blocks.empty(), "<if>"},
      {!m.initial_selectors.empty(), "<initial-selectors>"},
      {!m.presets.empty(), "<preset>"},
      {!m.init_procedures.empty(), "<initialisationProcedure>"},
      {!m.functions.empty(), "<functions>"},
      {std::any_of(m.vars.begin(), m.vars.end(), [](const auto& v) { return !v.dims().empty(); }) ||
           std::any_of(m.params.begin(), m.params.end(), [](const auto& v) { return !v.dims().empty(); }),
       "array declarations"},
  };
  for (const auto& [present, label] : checks)
    if (present) return label;
  // The empty view means that no such construct was found; build_zones tests for it with empty().
  return {};
}

void collect_eq_refs(const kivo_hir::Equation& eq, std::set<std::string>& names) {
  collect_expr_refs(eq.lhs, names);
  collect_expr_refs(eq.rhs, names);
}

// The doubled braces are literal ones in the format string, so the ids 2 and 5 give "{2, 5}".
std::string set_text(const std::set<uint32_t>& ids) { return fmt::format("{{{}}}", fmt::join(ids, ", ")); }

}  // namespace

// The first segment is enough to find an owner: `a.pin.v` adds `a`, the instance, while a bare
// system-level name adds itself. The callers tell the two apart by looking the name up in the
// instance or declaration lists.
void collect_expr_refs(const Expr& e, std::set<std::string>& names) {
  e.for_each_ref([&names](std::span<const std::string> segments) {
    if (!segments.empty()) names.insert(segments.front());
  });
}

// Uses its own stack instead of recursion, so a deeply nested expression does not use up the call
// stack. Each step either writes a text piece or expands an expression into pieces, pushed in
// reverse of their reading order. For a + b * 2 it writes "(", then a, then ") + (", expands the
// product in the same way and ends with "(a) + ((b) * (2))".
std::string render_expr(const Expr& root) {
  std::string out;
  std::vector<Piece> stack{{&root, {}}};
  while (!stack.empty()) {
    // Copied out before the pop, because the pushes below may overwrite or reallocate the slot it
    // came from.
    const Piece p = stack.back();
    stack.pop_back();
    if (!p.expr) {
      out += p.text;
      continue;
    }
    const Expr& e = *p.expr;
    switch (e.kind()) {
      case se::Kind::Num: kivo_core::append_number_text(out, e.get_if<se::Num>()->value); break;
      case se::Kind::Bool: out += e.get_if<se::Bool>()->value ? "true" : "false"; break;
      case se::Kind::Str:
        out += '"';
        out += e.get_if<se::Str>()->value;
        out += '"';
        break;
      case se::Kind::Ref: {
        const auto& segs = e.get_if<se::Ref>()->segments;
        for (size_t i = 0; i < segs.size(); ++i) {
          if (i > 0) out += '.';
          out += segs[i];
        }
        break;
      }
      case se::Kind::Neg:
        out += "-(";
        stack.push_back({nullptr, ")"});
        stack.push_back({&e.get_if<se::Neg>()->operand, {}});
        break;
      case se::Kind::Add:
      case se::Kind::Sub:
      case se::Kind::Mul:
      case se::Kind::Div:
      case se::Kind::Pow: {
        // The node types are distinct, so just one of the five lookups below succeeds for a given
        // kind and sets both pointers.
        const Expr* l = nullptr;
        const Expr* r = nullptr;
        if (const auto* n = e.get_if<se::Add>()) l = &n->left, r = &n->right;
        if (const auto* n = e.get_if<se::Sub>()) l = &n->left, r = &n->right;
        if (const auto* n = e.get_if<se::Mul>()) l = &n->left, r = &n->right;
        if (const auto* n = e.get_if<se::Div>()) l = &n->left, r = &n->right;
        if (const auto* n = e.get_if<se::Pow>()) l = &n->left, r = &n->right;
        out += '(';
        stack.push_back({nullptr, ")"});
        stack.push_back({r, {}});
        stack.push_back({nullptr, binary_op(e.kind())});
        stack.push_back({l, {}});
        break;
      }
      case se::Kind::Call: {
        const auto* c = e.get_if<se::Call>();
        out += c->name;
        out += '(';
        stack.push_back({nullptr, ")"});
        push_list(stack, c->args);
        break;
      }
      case se::Kind::Index: {
        const auto* ix = e.get_if<se::Index>();
        // The closing bracket goes in first and the base last, so that the text reads base, "[",
        // indices, "]".
        stack.push_back({nullptr, "]"});
        push_list(stack, ix->indices);
        stack.push_back({nullptr, "["});
        stack.push_back({&ix->base, {}});
        break;
      }
      case se::Kind::Field: {
        const auto* f = e.get_if<se::Field>();
        stack.push_back({nullptr, f->name});
        stack.push_back({nullptr, "."});
        stack.push_back({&f->base, {}});
        break;
      }
      // The placeholders contain a UTF-8 ellipsis; the contents of these nodes are not rendered.
      case se::Kind::Array: out += "{\xE2\x80\xA6}"; break;
      case se::Kind::IfElse: out += "if \xE2\x80\xA6"; break;
      case se::Kind::Comprehension: out += "{\xE2\x80\xA6 for \xE2\x80\xA6}"; break;
    }
  }
  return out;
}

std::string render_eq(const kivo_hir::Equation& eq) {
  return fmt::format("{} = {}", render_expr(eq.lhs), render_expr(eq.rhs));
}

// The prefix "c" with the segments "pin" and "v" gives "c.pin.v"; without segments the prefix
// comes back alone, with no trailing dot.
std::string join_path(std::string_view prefix, std::span<const std::string> segments) {
  std::string out(prefix);
  for (const auto& s : segments) {
    out += '.';
    out += s;
  }
  return out;
}

// The order of the phases matters: instances are bound to partitions first, then equations and
// connections are attributed through that binding, then the system-level names are checked, and
// only then are the zone models built. The building phase relies on the earlier checks and has no
// failure path of its own.
Result<ZonePlan, DdmError> build_zones(const Model& model) {
  if (model.partitions.empty())
    return fail(fmt::format("model `{}` declares no <partitions>; nothing to decompose", model.name));
  if (const std::string_view label = unsupported_construct(model); !label.empty())
    return fail(fmt::format("model `{}` uses {} at system level; it cannot be attributed to a single partition",
                            model.name, label));
  if (!model.partition_links.empty())
    return fail(fmt::format("model `{}` carries programmatic partition_links; DDM reads <crosslink> only",
                            model.name));

  // An ordered set, which drops repeated ids and later fixes the zone order as ascending id.
  std::set<uint32_t> declared;
  for (const auto& p : model.partitions) declared.insert(p.id);
  std::unordered_map<std::string, uint32_t> partition_of;
  for (const auto& inst : model.instances) {
    // Partition 0 means that the instance was given none; it is refused rather than placed in some
    // default zone.
    if (inst.partition == 0)
      return fail(fmt::format("instance `{}` has no partition, but `{}` declares <partitions>; every instance "
                              "must belong to one (silent fallback is not allowed)",
                              inst.name, model.name));
    if (!declared.count(inst.partition))
      return fail(fmt::format("instance `{}` names undeclared partition {}", inst.name, inst.partition));
    partition_of.emplace(inst.name, inst.partition);
  }
  {
    // The reverse of the check above: each declared partition must also be named by at least one
    // instance.
    std::set<uint32_t> used;
    for (const auto& inst : model.instances) used.insert(inst.partition);
    for (const auto& p : model.partitions)
      if (!used.count(p.id))
        return fail(fmt::format("partition {} (`{}`) has no instances; an empty zone cannot be solved", p.id, p.name));
  }

  ZonePlan plan;
  plan.partition_ids.assign(declared.begin(), declared.end());
  // Partition ids may have gaps while zone indices may not: ids 2 and 5 become zones 0 and 1, and
  // zone_of leads back from 2 to 0 and from 5 to 1.
  for (size_t z = 0; z < plan.partition_ids.size(); ++z) plan.zone_of.emplace(plan.partition_ids[z], z);
  const size_t n_zones = plan.partition_ids.size();

  std::vector<std::vector<kivo_hir::Equation>> zone_eqs(n_zones);
  for (const auto& eq : model.equations) {
    std::set<std::string> names;
    collect_eq_refs(eq, names);
    // Collects the partitions of the instances that the equation names. Names that are no
    // instances, such as system-level variables and parameters, are passed over, so an equation
    // made only of those leaves the set empty and is refused. `b.w = 0.25` yields just the
    // partition of b.
    std::set<uint32_t> ids;
    for (const auto& n : names)
      if (auto it = partition_of.find(n); it != partition_of.end()) ids.insert(it->second);
    if (ids.empty())
      return fail(fmt::format("system-level equation `{}` references no instance; it cannot be attributed to a partition",
                              render_eq(eq)));
    if (ids.size() > 1)
      return fail(fmt::format("system-level equation `{}` references instances of partitions {}; a plain <equation> "
                              "may not cross partitions (use <crosslink>)",
                              render_eq(eq), set_text(ids)));
    // Exactly one id is left here, so the first element is the owner.
    zone_eqs[plan.zone_of.at(*ids.begin())].push_back(eq);
  }

  std::vector<std::vector<kivo_hir::Connection>> zone_conns(n_zones);
  // Holds the destination paths of crosslinks only; plain connections do not take part in the
  // check for a single producer.
  std::set<std::string> destinations;
  for (const auto& c : model.connections) {
    const auto from = partition_of.find(c.from.instance);
    if (from == partition_of.end())
      return fail(fmt::format("{} endpoint `{}` is not a partitioned instance of `{}`", "connection/crosslink source",
                              c.from.instance, model.name));
    const auto to = partition_of.find(c.to.instance);
    if (to == partition_of.end())
      return fail(fmt::format("{} endpoint `{}` is not a partitioned instance of `{}`",
                              "connection/crosslink destination", c.to.instance, model.name));
    const std::string from_members = fmt::format("{}", fmt::join(c.from.path, "."));
    const std::string to_members = fmt::format("{}", fmt::join(c.to.path, "."));
    if (c.is_crosslink) {
      // Both ends in one partition would leave nothing to cut, so the row is refused instead of
      // being treated as a plain connection.
      if (from->second == to->second)
        return fail(fmt::format("crosslink `{}.{}` \xE2\x86\x92 `{}.{}` stays inside partition {}; use <connection>",
                                c.from.instance, from_members, c.to.instance, to_members, from->second));
      LinkBuild link;
      link.source = join_path(c.from.instance, c.from.path);
      link.destination = join_path(c.to.instance, c.to.path);
      if (!destinations.insert(link.destination).second)
        return fail(fmt::format("two <crosslink> rows pin the same destination `{}`; a cut variable must have exactly "
                                "one producer",
                                link.destination));
      // Both ids come from partition_of, whose values were checked against the declared
      // partitions, so the lookups in zone_of succeed.
      link.source_zone = plan.zone_of.at(from->second);
      link.destination_zone = plan.zone_of.at(to->second);
      plan.links.push_back(std::move(link));
    } else if (from->second == to->second) {
      zone_conns[plan.zone_of.at(from->second)].push_back(c);
    } else {
      return fail(fmt::format("connection `{}.{}` \xE2\x86\x92 `{}.{}` crosses partitions {} \xE2\x86\x92 {}; a plain "
                              "<connection> may not cross partitions (use <crosslink>)",
                              c.from.instance, from_members, c.to.instance, to_members, from->second, to->second));
    }
  }
  if (plan.links.empty())
    return fail(fmt::format("model `{}` declares <partitions> but no <crosslink>; there is nothing to coordinate (an "
                            "unpartitioned system is solved monolithically)",
                            model.name));

  // The names each zone uses, from its equations and its plain connections. This has to be
  // gathered before the per-zone lists are moved into the zone models further down. Crosslinks add
  // nothing here, as they belong to no zone.
  std::vector<std::set<std::string>> refs(n_zones);
  for (size_t z = 0; z < n_zones; ++z) {
    for (const auto& eq : zone_eqs[z]) collect_eq_refs(eq, refs[z]);
    for (const auto& c : zone_conns[z]) {
      refs[z].insert(c.from.instance);
      refs[z].insert(c.to.instance);
    }
  }

  // A variable is an unknown, and copies in two zones would be solved independently of each other,
  // so only one zone may mention it. Parameters are not checked here and may be used by several
  // zones.
  for (const auto& v : model.vars) {
    std::vector<uint32_t> users;
    for (size_t z = 0; z < n_zones; ++z)
      if (refs[z].count(v.name)) users.push_back(plan.partition_ids[z]);
    if (users.size() > 1)
      return fail(fmt::format("model-level variable `{}` is referenced from partitions [{}]; declare it inside a "
                              "partition",
                              v.name, fmt::join(users, ", ")));
  }
  if (!model.ports.empty())
    return fail(fmt::format("model `{}` declares system-level <port> rows; they cannot be attributed to a single "
                            "partition",
                            model.name));
  // A system-level assignment belongs to no zone; dropping it would change
  // the values the zones solve for.
  std::vector<std::string_view> addressed;
  for (const auto& s : model.sets) addressed.push_back(s.instance);
  for (const auto& s : model.initial) addressed.push_back(s.instance);
  for (std::string_view instance : addressed)
    if (!partition_of.count(std::string(instance)))
      return fail(fmt::format("model `{}`: a <set> or <initial> entry for `{}` addresses no partitioned instance; it "
                              "cannot be attributed to a single partition",
                              model.name, instance));

  // Everything but the lists filled per zone carries over unchanged; the
  // system-level constructs no zone could own are empty by now.
  Model shell = model;
  // Clears what is either filled per zone below or has no meaning inside a single zone, such as
  // the partitions and links.
  shell.partitions.clear();
  shell.partition_links.clear();
  shell.links.clear();
  shell.instances.clear();
  shell.connections.clear();
  shell.equations.clear();
  shell.ports.clear();
  shell.sets.clear();
  shell.initial.clear();
  shell.params.clear();
  shell.vars.clear();
  plan.zones.reserve(n_zones);
  for (size_t z = 0; z < n_zones; ++z) {
    // Each zone starts from its own copy of the shell, so filling one zone does not affect
    // another.
    ZoneBuild zone{shell, plan.partition_ids[z]};
    // The partition id goes into the name, not the zone index: partition 5 of `plant` gives
    // "plant__ddm_zone5" even when it is zone 1.
    zone.model.name = fmt::format("{}__ddm_zone{}", model.name, zone.partition);
    zone.model.connections = std::move(zone_conns[z]);
    zone.model.equations = std::move(zone_eqs[z]);
    plan.zones.push_back(std::move(zone));
  }
  // Safe to call only for names found in partition_of, since at() throws otherwise; the check of
  // the addressed instances above ensures this for both loops that use it.
  const auto zone_model = [&](const std::string& instance) -> Model& {
    return plan.zones[plan.zone_of.at(partition_of.at(instance))].model;
  };
  // Going through the model's list once keeps the instances of each zone in document order.
  for (const auto& inst : model.instances) plan.zones[plan.zone_of.at(inst.partition)].model.instances.push_back(inst);
  for (const auto& s : model.sets) zone_model(s.instance).sets.push_back(s);
  for (const auto& s : model.initial) zone_model(s.instance).initial.push_back(s);
  for (size_t z = 0; z < n_zones; ++z) {
    Model& zm = plan.zones[z].model;
    // A parameter is copied into every zone that mentions it, and one that no zone mentions is
    // left out. A variable goes to at most one zone because of the earlier check. Looping over the
    // model's lists rather than over the sorted names keeps the declaration order.
    for (const auto& p : model.params)
      if (refs[z].count(p.name)) zm.params.push_back(p);
    for (const auto& v : model.vars)
      if (refs[z].count(v.name)) zm.vars.push_back(v);
  }
  return plan;
}

}  // namespace kivo_solve::solve::ddm
