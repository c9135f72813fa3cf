// Builders of the declarations of one resolved model from its syntax-tree
// records; each resolves names through the tables of the resolved set.
#include "kivo_hir/decls.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "kivo_hir/conditions.hpp"

namespace kivo_hir {

namespace ast = kivo_syntax::ast;
namespace se = kivo_core::surface_expr;
using kivo_core::err;

// Indexes the instances by name, storing positions rather than records. The names are read back
// through the span whenever the table needs them, so the instances must stay in place and keep
// their names while the index is in use.
InstanceIndex::InstanceIndex(std::span<const Instance> instances) : instances_(instances) {
  const auto name_at = [this](uint32_t i) { return std::string_view(instances_[i].name); };
  first_.reserve(instances.size());
  for (size_t i = 0; i < instances.size(); ++i)
    first_.insert(instances[i].name, static_cast<uint32_t>(i), name_at);
}

// The id returned is the position in the list the index was built from. It is therefore meaningful
// only together with that list or one in the same order.
std::optional<InstId> InstanceIndex::find(std::string_view name) const {
  const uint32_t at =
      first_.find(name, [this](uint32_t i) { return std::string_view(instances_[i].name); });
  return at == PositionTable::kAbsent ? std::nullopt : std::optional<InstId>(InstId(at));
}

namespace {

constexpr double kPi = 3.141592653589793;

// Accepts a number literal or a reference of one segment spelling "pi" in any letter case.
// Everything else gives nothing, even constant arithmetic such as 2 * 3.
std::optional<double> plain_bound(const Expr& e) {
  if (const auto* n = e.get_if<se::Num>()) return n->value;
  if (const auto* r = e.get_if<se::Ref>()) {
    // The size tests come first so that both characters exist when they are read. The casts matter
    // because `tolower` is undefined for negative values, which a plain char may hold.
    if (r->segments.size() == 1 && r->segments[0].size() == 2 &&
        std::tolower(static_cast<unsigned char>(r->segments[0][0])) == 'p' &&
        std::tolower(static_cast<unsigned char>(r->segments[0][1])) == 'i')
      return kPi;
  }
  return std::nullopt;
}

// Only looks the path up in the tables of `hir`, which is const here; a text without an id is an
// error and is not added.
Result<PathId, HirError> path_of(const Hir& hir, std::string_view text) {
  if (auto id = hir.path_id(text)) return *id;
  return err(HirError(HirError::UnknownPath{std::string(text)}));
}

Result<InstId, HirError> instance_of(const InstanceIndex& index, std::string_view name) {
  if (auto id = index.find(name)) return *id;
  return err(HirError(HirError::UnknownInstance{std::string(name)}));
}

// `field` selects the lower or the upper bound of the type, so one function serves both. `type` is
// null when the declaration names no declared type.
std::optional<double> decl_or_type_bound(const ast::Boxed<Expr>& own,
                                         const ast::TypeDef* type,
                                         std::optional<Expr> ast::TypeDef::*field) {
  // A written bound hides the type's bound even when it is not constant.
  if (own) return bound_value(*own);
  if (type && (type->*field)) return bound_value(*(type->*field));
  return std::nullopt;
}

// Fills `v`, a fresh variable, from `d`. `D` is a const declaration (its
// texts are copied) or an rvalue one (its texts and lists are moved into the
// variable). The variable is filled where it stays, so a large list is not
// built record by record through temporaries.
template <class D>
Result<void, HirError> fill_var(const Hir& hir, D&& d, Var& v) {
  const ast::TypeDef* type = nullptr;
  if (d.ty) {
    const std::string& t = *d.ty;
    // Records and built-in scalars are tried before declared types. For "real" no type is looked
    // up, `type` stays null, and no default or bound can be inherited further down.
    v.record = hir.record_id(t);
    if (!is_builtin_scalar(t) && !v.record) {
      const TypeId* id = hir.type_by_name.find(t);
      if (!id) return err(HirError(HirError::UnknownType{t}));
      v.ty = *id;
      type = &hir.types.at(id->index());
    }
    v.scalar = scalar_kind_of(t);
    v.is_complex = t == "complex";
  }
  v.role = d.role;
  // The forward moves this one member only; the other members of `d` are still intact for the
  // reads below.
  v.name = std::forward<D>(d).name;
  // The variable's block of rarely set parts is made only for a part that
  // is there.
  constexpr bool kCopy = std::is_const_v<std::remove_reference_t<D>>;
  if constexpr (kCopy) {
    if (!d.dims().empty()) v.extras().dims = d.dims().list();
    if (!d.dist().empty()) v.extras().dist = d.dist().list();
    if (!d.desc().empty()) v.extras().desc = d.desc().str();
  } else if (d.has_extras()) {
    // The declaration's own block is touched only after `has_extras`, and each part is taken only
    // when it is not empty, so the variable gets no block for nothing.
    ast::VarDecl::Extras& x = d.extras();
    if (!x.dims.empty()) v.extras().dims = x.dims.take();
    if (!x.dist.empty()) v.extras().dist = x.dist.take();
    if (!x.desc.empty()) v.extras().desc = x.desc.take();
  }
  // A written initial value wins. Without one, the type's default becomes the initial value for
  // three roles only. With a type default of 300 and nothing written, a state gets 300 as both
  // initial value and default, while a flow gets it as default only.
  if (d.init) {
    v.init = std::forward<D>(d).init;
  } else if (type && (d.role == Role::Algebraic || d.role == Role::State ||
                      d.role == Role::Discrete)) {
    v.init = type->default_;
  }
  if (d.default_()) {
    if constexpr (kCopy) {
      v.extras().default_ = d.default_();
    } else {
      v.extras().default_ = std::move(d.extras().default_);
    }
  } else if (type && type->default_) {
    v.extras().default_ = type->default_;
  }
  // The bounds are read after the moves above, none of which touches them. A bound that does not
  // fold leaves the variable without that bound and raises no error.
  if (const auto lower = decl_or_type_bound(d.lower(), type, &ast::TypeDef::lower)) v.extras().lower = *lower;
  if (const auto upper = decl_or_type_bound(d.upper(), type, &ast::TypeDef::upper)) v.extras().upper = *upper;
  return {};
}

}  // namespace

// Allows one negation around a plain bound: -pi gives -3.14159..., while a negation of a negation
// gives nothing, because the operand must itself be a number or pi.
std::optional<double> bound_value(const Expr& e) {
  if (const auto* n = e.get_if<se::Neg>()) {
    if (auto v = plain_bound(n->operand)) return -*v;
    return std::nullopt;
  }
  return plain_bound(e);
}

// Copies from the declarations and leaves them unchanged. The variables keep the order of the
// declarations, so positions agree between the two lists.
Result<std::vector<Var>, HirError> resolve_vars(const Hir& hir,
                                                std::span<const ast::VarDecl> decls) {
  std::vector<Var> out;
  out.reserve(decls.size());
  for (const ast::VarDecl& d : decls) KIVO_TRY(fill_var(hir, d, out.emplace_back()));
  return out;
}

namespace {

// A declaration whose variable takes only its name, its role and a numeric
// initial value: no type, extents, distribution, default, bounds or text.
// Resolving one reads nothing else of it.
bool is_plain(const ast::VarDecl& d) {
  // This test must cover each part `fill_var` reads besides name and role. A part left out here
  // would be dropped silently by the short path of `take_vars`. An initial value that is not a
  // number disqualifies too, since `PlainDecl` can hold only a double.
  return !d.ty && d.dims().empty() && d.dist().empty() && !d.default_() && !d.lower() && !d.upper() &&
         d.desc().empty() &&
         (!d.init || std::holds_alternative<ast::Value::Num>(d.init->v));
}

// What the variable of a plain declaration needs.
struct PlainDecl {
  std::string name;
  double init = 0.0;
  Role role = Role::Algebraic;
  // Tells a written initial value of 0 from none at all; `init` is 0.0 in both cases.
  bool has_init = false;
};

}  // namespace

// Consumes the declarations: after success `decls` is empty on either path. The plain path looks
// up no names and reports no errors. On the general path a failure leaves `decls` in place, but
// the declarations already visited have given up their contents. An empty list counts as plain and
// gives an empty result.
Result<std::vector<Var>, HirError> take_vars(const Hir& hir, std::vector<ast::VarDecl>& decls) {
  if (std::all_of(decls.begin(), decls.end(), is_plain)) {
    // The declarations give up what their variables need to a compact list
    // and are released before the variables are built, so a large model
    // never holds all its declarations and all its variables at once.
    std::vector<PlainDecl> plain;
    plain.reserve(decls.size());
    for (ast::VarDecl& d : decls) {
      // Every declaration passed `is_plain`, so a null `num` can only mean that no initial value
      // was written.
      const auto* num = d.init ? std::get_if<ast::Value::Num>(&d.init->v) : nullptr;
      plain.push_back(PlainDecl{std::move(d.name), num ? num->value : 0.0, d.role, num != nullptr});
    }
    // Swapping with a temporary frees the storage itself; `clear` would keep the capacity and with
    // it the memory this path is meant to save.
    std::vector<ast::VarDecl>().swap(decls);
    std::vector<Var> out;
    out.reserve(plain.size());
    for (PlainDecl& p : plain) {
      Var& v = out.emplace_back();
      v.name = std::move(p.name);
      v.role = p.role;
      if (p.has_init) v.init = ast::Value{ast::Value::Num{p.init}};
    }
    return out;
  }
  std::vector<Var> out;
  out.reserve(decls.size());
  for (ast::VarDecl& d : decls) KIVO_TRY(fill_var(hir, std::move(d), out.emplace_back()));
  std::vector<ast::VarDecl>().swap(decls);
  return out;
}

// Expands a port into one variable for each variable of its port type, in the same order. The port
// type must be known, and so must the port set if one is written; the first name that fails to
// resolve ends the work.
Result<Port, HirError> resolve_port(const Hir& hir, const ast::PortDecl& decl) {
  const PortTypeId* pt = hir.port_type_by_name.find(decl.port_type);
  if (!pt) return err(HirError(HirError::UnknownPortType{decl.port_type}));
  Port p;
  p.port_type = *pt;
  if (decl.port_set) {
    const PortSetId* ps = hir.port_set_by_name.find(*decl.port_set);
    if (!ps) return err(HirError(HirError::UnknownPortSet{*decl.port_set}));
    p.port_set = *ps;
  }
  p.name = decl.name;
  p.size = decl.size;
  p.category = decl.category;
  const ast::PortTypeDef& def = hir.port_types.at(pt->index());
  p.vars.reserve(def.vars.size());
  for (const ast::VarDecl& pv : def.vars) {
    PortVar v;
    v.name = pv.name;
    v.role = pv.role;
    v.dims = pv.dims();
    if (pv.carrier()) {
      // The first variable of that name decides; it must be a flow.
      std::optional<size_t> at;
      for (size_t i = 0; i < def.vars.size(); ++i)
        if (def.vars[i].name == *pv.carrier()) {
          at = i;
          break;
        }
      // With two variables named "m", the first a state and the second a flow, the carrier "m" is
      // an error, because the search stops at the first.
      if (!at || def.vars[*at].role != Role::Flow)
        return err(HirError(HirError::UnknownCarrier{def.name, *pv.carrier()}));
      // The position counts within `def.vars`. It is valid for `p.vars` as well, because every
      // variable of the definition is pushed in order and none is skipped.
      v.carrier = at;
    }
    p.vars.push_back(std::move(v));
  }
  return p;
}

namespace {

// Fills `out`, a fresh instance, from `inst`. `I` is a const instance (its
// texts and values are copied) or an rvalue one (they are moved into the
// result).
template <class I>
Result<void, HirError> fill_instance(const Hir& hir, I&& inst, Instance& out) {
  const ModelId* m = hir.model_by_name.find(inst.type);
  if (!m) return err(HirError(HirError::UnknownModel{inst.type}));
  out.model = *m;
  std::vector<std::pair<PathId, Expr>> settings;
  settings.reserve(inst.sets.size());
  // Rows keep their written order, and a path set twice stays in the list twice. In the moving
  // form, a path that fails to resolve ends the loop after the values of earlier rows have already
  // left `inst`.
  for (auto& [path, value] : inst.sets) {
    auto id = path_of(hir, path);
    if (!id.ok()) return err(std::move(id).error());
    if constexpr (std::is_const_v<std::remove_reference_t<I>>) {
      settings.emplace_back(*id, value);
    } else {
      settings.emplace_back(*id, std::move(value));
    }
  }
  out.settings = std::move(settings);
  // Each forward gives up a single member, so the members read afterwards still hold their values.
  // The name is moved only here, after the last step that can fail.
  out.name = std::forward<I>(inst).name;
  out.count = std::forward<I>(inst).count;
  out.condition = std::forward<I>(inst).condition;
  out.partition = inst.partition;
  out.annotations = std::forward<I>(inst).annotations;
  return {};
}

// `C` as `I` above.
template <class C>
Result<void, HirError> fill_connection(const Hir& hir, C&& conn, Connection& out) {
  std::vector<PathId> interface;
  interface.reserve(conn.interface.size());
  for (const std::string& text : conn.interface) {
    auto id = path_of(hir, text);
    if (!id.ok()) return err(std::move(id).error());
    interface.push_back(*id);
  }
  out.interface = std::move(interface);
  // Two spellings are accepted for each kind, matched exactly. The interface paths are resolved
  // first, so a connection with both an unknown path and a bad kind reports the path.
  if (conn.kind == "connection" || conn.kind == "connect") {
    out.is_crosslink = false;
  } else if (conn.kind == "crosslink" || conn.kind == "link") {
    out.is_crosslink = true;
  } else {
    return err(HirError(HirError::BadConnKind{conn.kind}));
  }
  // Nothing is moved out of `conn` before this point, so a connection that fails to resolve is
  // left whole even in the moving form.
  out.from = std::forward<C>(conn).from;
  out.to = std::forward<C>(conn).to;
  out.tag = std::forward<C>(conn).tag;
  out.from_partition = conn.from_partition;
  out.to_partition = conn.to_partition;
  return {};
}

// One resolved record per syntax record of `list`, in order, each filled
// where it stays by `fill`; or the first failure. A list the caller hands
// over gives its records up as rvalues.
template <class Out, class List, class Fill>
Result<std::vector<Out>, HirError> fill_each(const Hir& hir, List&& list, Fill fill) {
  std::vector<Out> out;
  out.reserve(list.size());
  for (auto& rec : list) {
    // The test looks at the list type, not at its elements. A span of const records takes the
    // second branch; there `std::move` yields a const rvalue, which a `fill` for const records
    // takes by const reference and copies from.
    if constexpr (std::is_const_v<std::remove_reference_t<List>>) {
      KIVO_TRY(fill(hir, rec, out.emplace_back()));
    } else {
      KIVO_TRY(fill(hir, std::move(rec), out.emplace_back()));
    }
  }
  return out;
}

// Turns a `fill` function, which writes into an existing record, into one that returns the record.
// A partly filled record is discarded on failure.
template <class R, class D, class Fill>
Result<R, HirError> filled(const Hir& hir, D&& d, Fill fill) {
  R out;
  KIVO_TRY(fill(hir, std::forward<D>(d), out));
  return out;
}

}  // namespace

Result<Instance, HirError> resolve_instance(const Hir& hir, const ast::Instance& inst) {
  // The template argument chooses between copying and moving: with a const reference `inst` keeps
  // its contents, while the plain type in the overload below makes the parameter an rvalue
  // reference.
  return filled<Instance>(hir, inst, fill_instance<const ast::Instance&>);
}

Result<Instance, HirError> resolve_instance(const Hir& hir, ast::Instance&& inst) {
  return filled<Instance>(hir, std::move(inst), fill_instance<ast::Instance>);
}

Result<Connection, HirError> resolve_connection(const Hir& hir, const ast::Connection& conn) {
  return filled<Connection>(hir, conn, fill_connection<const ast::Connection&>);
}

Result<Connection, HirError> resolve_connection(const Hir& hir, ast::Connection&& conn) {
  return filled<Connection>(hir, std::move(conn), fill_connection<ast::Connection>);
}

Result<std::vector<Instance>, HirError> resolve_instances(const Hir& hir, std::span<const ast::Instance> list) {
  return fill_each<Instance>(hir, list, fill_instance<const ast::Instance&>);
}

// The list is passed on as a non-const vector, so its records are moved from one by one.
Result<std::vector<Instance>, HirError> take_instances(const Hir& hir, std::vector<ast::Instance>& list) {
  auto out = fill_each<Instance>(hir, list, fill_instance<ast::Instance>);
  // The storage is released on success only. After a failure the list keeps its length, but the
  // records before the failing one have been emptied.
  if (out.ok()) std::vector<ast::Instance>().swap(list);
  return out;
}

Result<std::vector<Connection>, HirError> resolve_connections(const Hir& hir,
                                                             std::span<const ast::Connection> list) {
  return fill_each<Connection>(hir, list, fill_connection<const ast::Connection&>);
}

Result<std::vector<Connection>, HirError> take_connections(const Hir& hir, std::vector<ast::Connection>& list) {
  auto out = fill_each<Connection>(hir, list, fill_connection<ast::Connection>);
  if (out.ok()) std::vector<ast::Connection>().swap(list);
  return out;
}

// Resolves the ports, then the instances, then the connections, and returns the first error in
// that order. It copies from `model`, which stays usable for the row resolvers below.
Result<OwnDecls, HirError> apply_own_decls(const Hir& hir, const ast::Model& model) {
  OwnDecls out;
  out.ports.reserve(model.ports.size());
  for (const ast::PortDecl& p : model.ports) {
    auto r = resolve_port(hir, p);
    if (!r.ok()) return err(std::move(r).error());
    out.ports.push_back(std::move(r).value());
  }
  KIVO_TRY_ASSIGN(out.instances, resolve_instances(hir, model.instances));
  KIVO_TRY_ASSIGN(out.connections, resolve_connections(hir, model.connections));
  return out;
}

// Rows come out in written order, with repeated ones kept. `instances` must index the instances of
// this same model, since the ids are positions in its list. When both names of a row are unknown,
// the instance is the one reported.
Result<std::vector<std::tuple<InstId, PathId, Expr>>, HirError> resolve_fixed_rows(
    const Hir& hir, const InstanceIndex& instances, const ast::Model& model) {
  std::vector<std::tuple<InstId, PathId, Expr>> out;
  for (const auto& [inst, path, value] : model.fixed) {
    auto i = instance_of(instances, inst);
    if (!i.ok()) return err(std::move(i).error());
    auto p = path_of(hir, path);
    if (!p.ok()) return err(std::move(p).error());
    out.emplace_back(*i, *p, value);
  }
  return out;
}

Result<std::vector<std::pair<InstId, PathId>>, HirError> resolve_free_rows(
    const Hir& hir, const InstanceIndex& instances, const ast::Model& model) {
  std::vector<std::pair<InstId, PathId>> out;
  for (const auto& [inst, path] : model.freed) {
    auto i = instance_of(instances, inst);
    if (!i.ok()) return err(std::move(i).error());
    auto p = path_of(hir, path);
    if (!p.ok()) return err(std::move(p).error());
    out.emplace_back(*i, *p);
  }
  return out;
}

// Follows each row from the instance name to its model, to the selector of that name in the syntax
// tree, and to the position of the label among its values. `instances` must be the list `index`
// was built from, because the id found is used as a position in it without a range check.
Result<std::vector<InitialSelector>, HirError> resolve_initial_selectors(
    const Hir& hir, const ast::Document& doc, std::span<const Instance> instances,
    const InstanceIndex& index, const ast::Model& model) {
  std::vector<InitialSelector> out;
  for (const auto& [inst, sel, label] : model.initial_selectors) {
    auto i = instance_of(index, inst);
    if (!i.ok()) return err(std::move(i).error());
    const ModelId mid = instances[i->index()].model;
    // The model id serves as a position in the document's models. An id past their end has no
    // syntax record to search, so the error carries an empty model name.
    if (mid.index() >= doc.models.size())
      return err(HirError(HirError::UnknownSelector{inst, sel, ""}));
    const ast::Model& ty = doc.models[mid.index()];
    const ast::Selector* found = nullptr;
    for (const ast::Selector& s : ty.selectors)
      if (s.name == sel) {
        found = &s;
        break;
      }
    if (!found) return err(HirError(HirError::UnknownSelector{inst, sel, ty.name}));
    // With the values "off" and "on", the label "on" gives 1. If a label is listed twice, the
    // first position counts.
    std::optional<uint32_t> at;
    for (size_t k = 0; k < found->values.size(); ++k)
      if (found->values[k] == label) {
        at = static_cast<uint32_t>(k);
        break;
      }
    if (!at) return err(HirError(HirError::UnknownSelectorLabel{inst, sel, label}));
    auto p = path_of(hir, found->name);
    if (!p.ok()) return err(std::move(p).error());
    out.push_back(InitialSelector{*i, *p, *at});
  }
  return out;
}

// Splits at the first dot only if the text before it names an instance; otherwise the whole text
// is taken as a path without an instance. With an instance "tank", "tank.port.p" becomes the path
// "port.p" in it; without one, "tank.port.p" is looked up as it stands. An instance name therefore
// wins over a path that begins the same way.
Result<VarRef, HirError> link_endpoint(const Hir& hir, const InstanceIndex& instances,
                                       std::string_view text) {
  const size_t dot = text.find('.');
  std::optional<InstId> inst;
  std::string_view path = text;
  if (dot != std::string_view::npos) {
    inst = instances.find(text.substr(0, dot));
    if (inst) path = text.substr(dot + 1);
  }
  auto id = path_of(hir, path);
  if (!id.ok()) return err(std::move(id).error());
  return VarRef{inst, *id};
}

// Keeps the two ends of each row in written order and resolves the first one first, so its error
// is the one reported when both are unknown.
Result<std::vector<std::pair<VarRef, VarRef>>, HirError> resolve_link_rows(
    const Hir& hir, const InstanceIndex& instances, const ast::Model& model) {
  std::vector<std::pair<VarRef, VarRef>> out;
  out.reserve(model.crosslinks.size());
  for (const auto& [a, b] : model.crosslinks) {
    auto ra = link_endpoint(hir, instances, a);
    if (!ra.ok()) return err(std::move(ra).error());
    auto rb = link_endpoint(hir, instances, b);
    if (!rb.ok()) return err(std::move(rb).error());
    out.emplace_back(*ra, *rb);
  }
  return out;
}

// Carries name and interval over unchanged and looks nothing up, which is why it returns a plain
// list and not a `Result`.
std::vector<Clock> resolve_clocks(const ast::Model& model) {
  std::vector<Clock> out;
  out.reserve(model.clocks.size());
  for (const auto& [name, interval] : model.clocks) out.push_back(Clock{name, interval});
  return out;
}

}  // namespace kivo_hir
