/*
 * Turns the set entries of a model tree into a map from owner path and target name to a number in
 * the target's declared unit, and later checks that each entry names something that may be set.
 * Collection walks the instances from the outside in, evaluating, converting and placing the
 * entries of one model at a time. The check reads the symbols, parameters, unknowns and scopes of
 * the flat model, so it has to run after flattening has filled them. Both passes stop at the first
 * error, and both keep their tree walks on explicit stacks or loops instead of recursion.
 */
#include "kivo_flat/flat/settings.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kivo_flat/flat/connect.hpp"
#include "kivo_flat/flat/dof.hpp"
#include "kivo_flat/flat/paths.hpp"
#include "kivo_flat/flat/units.hpp"

namespace kivo_flat::flat::settings {

namespace {

using kivo_core::units::registry::UnitError;
using InstanceIndex = std::unordered_map<std::string_view, const kivo_hir::Instance*>;

// The first instance of `m` named `name`, or null; `by_name` indexes `m`.
const kivo_hir::Instance* instance_named(const kivo_hir::Model& m, const connect::InstanceIndex& by_name,
                                         std::string_view name) {
  const uint32_t at = by_name.find(name);
  return at == connect::InstanceIndex::kNone ? nullptr : &m.instances[at];
}

bool has_instance(const kivo_hir::Model& m, std::string_view name) {
  return std::any_of(m.instances.begin(), m.instances.end(), [&](const auto& i) { return i.name == name; });
}

bool declares_param(const kivo_hir::Model& m, std::string_view name) {
  return std::any_of(m.params.begin(), m.params.end(), [&](const auto& p) { return p.name == name; });
}

// The counted instance whose expansion is named `name` ("{instance}_{k}",
// k from 1), when `name` is not itself an instance name.
const kivo_hir::Instance* counted_instance(const kivo_hir::Model& m, const connect::InstanceIndex& by_name,
                                          std::string_view name) {
  // The cut is at the last underscore, so st_1_2 means element 2 of an instance st_1. An index
  // that starts with 0 is refused, which rules out both st_0 and st_01.
  const size_t cut = name.rfind('_');
  if (cut == std::string_view::npos || cut + 1 >= name.size() || name[cut + 1] == '0') return nullptr;
  const std::string_view k = name.substr(cut + 1);
  if (!std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; })) return nullptr;
  const kivo_hir::Instance* inst = instance_named(m, by_name, name.substr(0, cut));
  return inst != nullptr && inst->count ? inst : nullptr;
}

// The last part may itself be dotted: the prefix a, b with c.d gives a.b.c.d. An empty prefix
// returns the last part unchanged.
std::string joined(std::span<const std::string> prefix, std::string_view last) {
  std::string out;
  for (const auto& s : prefix) {
    out += s;
    out += '.';
  }
  out += last;
  return out;
}

// Adds the entries of one model to the map, with owners prefixed by the scope. A later entry for
// the same key replaces an earlier one, so the order in which collect_sets visits models decides
// which value stays. On an error, the entries already added remain in the map.
Status collect_model(const kivo_hir::Hir& hir, const kivo_core::units::registry::Units& units,
                     const kivo_hir::Model& model, std::span<const std::string> scope, SetsMap& map) {
  // Returning here spares models without sets the cost of building the name index.
  if (model.sets.empty()) return kivo_core::Ok{};
  const connect::InstanceIndex by_name(model);
  for (const auto& set : model.sets) {
    std::optional<double> v = dof::const_eval(set.value);
    if (!v) return kivo_core::err(FlatError(FlatError::BadSet{kivo_core::surface_expr::debug_text(set.value)}));
    const kivo_hir::Instance* scoped = instance_named(model, by_name, set.instance);
    if (scoped == nullptr) scoped = counted_instance(model, by_name, set.instance);  // one element of a counted instance
    if (set.unit) {
      auto u = units.resolve(*set.unit);
      if (!u.ok()) return kivo_core::err(FlatError(FlatError::Unit{std::move(u).error()}));
      // Units are declared on the instance as written, so for an element such as st_2 the lookup
      // has to use st.
      const std::string_view declared = scoped ? std::string_view(scoped->name) : std::string_view(set.instance);
      const auto d = units::declared_unit(hir, model, declared, set.path);
      if (!d) return kivo_core::err(FlatError(FlatError::NoDeclaredUnit{fmt::format("{}.{}", set.instance, set.path)}));
      // A wild dimension on either side matches anything; otherwise the two dimensions must be
      // equal before scales can be applied.
      if (!u->dim.wild && !d->dim.wild && u->dim != d->dim) {
        return kivo_core::err(FlatError(FlatError::Unit{UnitError(UnitError::Mismatch{u->dim, d->dim})}));
      }
      // Goes through the base unit: scale and offset of the written unit lead to it, those of the
      // declared unit lead back. With scale 1 and offset 273.15 written, and scale 1 and offset 0
      // declared, 20 becomes 293.15. An entry without a unit skips this and is taken as already in
      // the declared unit.
      v = (*v * u->scale + u->offset - d->offset) / d->scale;
    }
    const size_t dot = set.path.find('.');
    const std::string head = set.path.substr(0, dot);
    const std::string rest = dot == std::string::npos ? std::string() : set.path.substr(dot + 1);
    std::string owner, target;
    // Picks the owner in order of precedence. For instance tank and path pump.k, where pump is an
    // instance inside tank, the owner is tank.pump and the target k. For the plain path k, the
    // owner is the nearest match of find_param_descendant, which is tank itself if it declares k.
    // Failing both, tank owns the whole path.
    if (scoped != nullptr) {
      const kivo_hir::Model& im = hir.models[scoped->model.index()];
      if (has_instance(im, head)) {
        owner = fmt::format("{}.{}", set.instance, head);
        target = rest;
      } else if (auto p = find_param_descendant(hir, *scoped, set.path)) {
        (*p)[0] = set.instance;  // the element's own name, not its declaration's
        owner = fmt::format("{}", fmt::join(*p, "."));
        target = set.path;
      } else {
        owner = set.instance;
        target = set.path;
      }
    } else if (instance_named(model, by_name, head) != nullptr) {
      owner = fmt::format("{}.{}", set.instance, head);
      target = rest;
    } else {
      owner = set.instance;
      target = set.path;
    }
    map.insert_or_assign(SetKey{joined(scope, owner), std::move(target)}, *v);
  }
  return kivo_core::Ok{};
}

// Parameter and variable names of a model with their element names, its
// instance names, "{instance}.{p}", "{port}.{v}" and the bare parameter
// names of its instances' models.
std::set<std::string, std::less<>> settable_names(const kivo_hir::Hir& hir, const kivo_hir::Model& m,
                                                  const Flat& flat) {
  std::set<std::string, std::less<>> out;
  // Adds a name and, for an array, its element names, reading only the first dimension. A size of
  // 3 gives v_1 to v_3, and so does the name of an ordered set with three labels.
  auto with_elements = [&](const kivo_hir::Var& v) {
    out.insert(v.name);
    if (v.dims().empty()) return;
    std::string_view text = v.dims()[0];
    // from_chars does not accept a leading plus sign, so it is dropped first.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Text that is not entirely a number, or a number too large for 64 bits, is looked up as an
    // ordered set; an unknown set adds no elements.
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
      const auto* set = flat.sets.get(v.dims()[0]);
      n = set ? set->size() : 0;
    }
    for (auto& e : expanded_elements(v.name, n)) out.insert(std::move(e));
  };
  for (const auto& p : m.params) with_elements(p);
  for (const auto& v : m.vars) with_elements(v);
  for (const auto& i : m.instances) {
    out.insert(i.name);
    for (const auto& p : hir.models[i.model.index()].params) {
      out.insert(fmt::format("{}.{}", i.name, p.name));
      out.insert(p.name);
    }
  }
  for (const auto& port : m.ports) {
    for (const auto& pv : port.vars) out.insert(fmt::format("{}.{}", port.name, pv.name));
    // Port parameters, under every member name the port-parameter lookup
    // of the instance and of its connections reads.
    if (port.port_type.index() >= hir.port_types.size()) continue;
    for (const auto& q : hir.port_types[port.port_type.index()].params) {
      out.insert(fmt::format("{}.{}", port.name, q.name));
      out.insert(fmt::format("{}__{}", port.name, q.name));
      out.insert(fmt::format("{}_{}", port.name, q.name));
    }
  }
  return out;
}

// The model of an expanded instance path the declared instance names do not
// reach (an element such as st_1 of a counted instance st), read from the
// scopes flattening registered; none when no such instance was expanded.
const kivo_hir::Model* expanded_model_at(const kivo_hir::Hir& hir, const Flat& flat, std::string_view owner) {
  const std::optional<types::ScopeId> id = flat.find_scope(paths::split_dots(owner));
  if (!id) return nullptr;
  // A scope carries its model's name, which leads back to the declaration; a name without a model
  // gives null too.
  const kivo_hir::ModelId* m = hir.model_by_name.find(flat.scopes[id->index()].name.str());
  return m == nullptr ? nullptr : &hir.models[m->index()];
}

// The names listed in the error for a bad target, sorted and without duplicates. The list is
// shorter than settable_names: array elements, bare parameter names of instances and port
// parameters are left out. A null model gives an empty list.
std::vector<std::string> available_names(const kivo_hir::Hir& hir, const kivo_hir::Model* m) {
  std::set<std::string> out;
  if (m == nullptr) return {};
  for (const auto& p : m->params) out.insert(p.name);
  for (const auto& v : m->vars) out.insert(v.name);
  for (const auto& i : m->instances) {
    out.insert(i.name);
    for (const auto& p : hir.models[i.model.index()].params) out.insert(fmt::format("{}.{}", i.name, p.name));
  }
  for (const auto& port : m->ports) {
    for (const auto& pv : port.vars) out.insert(fmt::format("{}.{}", port.name, pv.name));
  }
  return {out.begin(), out.end()};
}

bool is_port_var(const kivo_hir::Model& m, std::string_view target) {
  for (const auto& port : m.ports) {
    for (const auto& pv : port.vars) {
      // The length test comes first because it keeps the index of the dot in range and makes port,
      // dot and variable fill the target exactly: in and q need 2 + 1 + 1 characters, as in in.q.
      if (target.size() == port.name.size() + 1 + pv.name.size() && target.starts_with(port.name) &&
          target[port.name.size()] == '.' && target.ends_with(pv.name)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// Elements count from 1, so v with 3 gives v_1, v_2, v_3, and 0 gives an empty list.
std::vector<std::string> expanded_elements(std::string_view name, uint64_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (uint64_t i = 1; i <= n; ++i) out.push_back(fmt::format("{}_{}", name, i));
  return out;
}

// The result runs from the given instance to the one that declares the parameter, both included.
// The given instance is tested first. After that the search goes deep before wide, so a match far
// down in an earlier child wins over one directly in a later child.
std::optional<std::vector<std::string>> find_param_descendant(const kivo_hir::Hir& hir,
                                                              const kivo_hir::Instance& instance,
                                                              std::string_view name) {
  // Depth first in declaration order on an explicit stack of (instance,
  // next child); the stack is the answer's path.
  struct Frame {
    const kivo_hir::Instance* inst;
    size_t next;
  };
  std::vector<Frame> stack{{&instance, 0}};
  if (declares_param(hir.models[instance.model.index()], name)) return std::vector<std::string>{instance.name};
  while (!stack.empty()) {
    Frame& top = stack.back();
    const kivo_hir::Model& m = hir.models[top.inst->model.index()];
    if (top.next >= m.instances.size()) {
      stack.pop_back();
      continue;
    }
    // The position must advance before the push below, which may reallocate the stack and leave
    // top dangling. The child lives in the model, not on the stack, and stays valid.
    const kivo_hir::Instance& child = m.instances[top.next++];
    // Skipping an excluded instance also hides everything beneath it.
    if (child.is_statically_excluded()) continue;
    stack.push_back({&child, 0});
    if (declares_param(hir.models[child.model.index()], name)) {
      std::vector<std::string> path;
      for (const auto& f : stack) path.push_back(f.inst->name);
      return path;
    }
  }
  return std::nullopt;
}

namespace {

// model_at with the first segment's model type given by top_model(segment)
// (null: no such instance).
template <class TopModel>
const kivo_hir::Model* model_at_with(const kivo_hir::Hir& hir, TopModel&& top_model, std::string_view path,
                                     ModelCache& cache) {
  // A one-segment path is one lookup among the top instances: not worth a
  // cache entry (most owners are top instances).
  if (path.find('.') == std::string_view::npos) return top_model(path);
  // A stored null counts as a hit, so a path known to lead nowhere is not walked again.
  if (auto it = cache.find(std::string(path)); it != cache.end()) return it->second;
  const kivo_hir::Model* m = nullptr;
  size_t start = 0;
  // Extends the prefix by one segment per round and stores every step. After a.b.c, a lookup of
  // a.b.d finds a.b in the cache and searches only for d.
  for (;;) {
    const size_t dot = path.find('.', start);
    const std::string_view prefix = path.substr(0, dot);
    const std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (auto it = cache.find(std::string(prefix)); it != cache.end()) {
      m = it->second;
    } else {
      // Once a segment is not found, m stays null for all longer prefixes, and those are cached as
      // null.
      if (start == 0) {
        m = top_model(seg);
      } else if (m != nullptr) {
        const kivo_hir::Model* next = nullptr;
        for (const auto& i : m->instances) {
          if (i.name == seg) {
            next = &hir.models[i.model.index()];
            break;
          }
        }
        m = next;
      }
      cache.emplace(std::string(prefix), m);
    }
    if (dot == std::string_view::npos) return m;
    start = dot + 1;
  }
}

}  // namespace

// Null means that some segment names no instance. Cache keys are path text alone, so a cache may
// only be reused with the same models and the same top instances.
const kivo_hir::Model* model_at(const kivo_hir::Hir& hir, const InstanceIndex& top, std::string_view path,
                                ModelCache& cache) {
  return model_at_with(
      hir,
      [&](std::string_view seg) -> const kivo_hir::Model* {
        auto t = top.find(seg);
        return t == top.end() ? nullptr : &hir.models[t->second->model.index()];
      },
      path, cache);
}

Status collect_sets(const kivo_hir::Hir& hir, const kivo_core::units::registry::Units& units,
                    const kivo_hir::Model& model, std::span<const std::string> scope, SetsMap& map) {
  struct Item {
    const kivo_hir::Model* model;
    std::vector<std::string> scope;
  };
  std::vector<Item> stack{{&model, {scope.begin(), scope.end()}}};
  while (!stack.empty()) {
    Item it = std::move(stack.back());
    stack.pop_back();
    if (auto r = collect_model(hir, units, *it.model, it.scope, map); !r.ok()) return r;
    // Pushed in reverse so that the first declared instance is popped first. Models are thus
    // visited parent before child and in declaration order, which fixes both the value kept for a
    // repeated key and the error reported first.
    for (size_t i = it.model->instances.size(); i-- > 0;) {
      const auto& inst = it.model->instances[i];
      const kivo_hir::Model& m = hir.models[inst.model.index()];
      // A leaf model without instances is not visited, so it contributes no entries of its own.
      if (inst.is_statically_excluded() || (m.kind == kivo_hir::ModelKind::Leaf && m.instances.empty())) continue;
      std::vector<std::string> s = it.scope;
      s.push_back(inst.name);
      stack.push_back({&m, std::move(s)});
    }
  }
  return kivo_core::Ok{};
}

// Each entry passes three steps: find the owner's model, require the target among its settable
// names, then refuse a target that is an algebraic unknown. The first failing entry in map order
// is the one reported.
Status check_unconsumed_sets(const kivo_hir::Hir& hir, const kivo_hir::Model& system, const SetsMap& map,
                             const Flat& flat) {
  const connect::InstanceIndex top(system);
  // The role of the first unknown of each symbol, by symbol number; built on
  // the first set whose target is an unknown (most targets are parameters).
  std::vector<std::optional<types::VarRole>> roles;
  auto role_of = [&](kivo_core::SymId sym) -> std::optional<types::VarRole> {
    // An empty table means it is not built yet. Where several unknowns share a symbol, the first
    // one's role is kept.
    if (roles.empty()) {
      roles.resize(flat.symbols.size());
      for (const auto& v : flat.vars) {
        if (v.sym.value >= roles.size()) roles.resize(static_cast<size_t>(v.sym.value) + 1);
        if (!roles[v.sym.value]) roles[v.sym.value] = v.role;
      }
    }
    return sym.value < roles.size() ? roles[sym.value] : std::nullopt;
  };
  ModelCache cache;
  // The settable names of each model type met (null: none), built once per
  // type rather than once per owner.
  std::unordered_map<const kivo_hir::Model*, std::set<std::string, std::less<>>> names;
  std::vector<std::string_view> path;  // the owner's segments and the target, borrowed from the key
  for (const auto& [key, value] : map) {
    const auto& [owner, target] = key;
    // This target is accepted for any owner, without looking the owner up.
    if (target == "closed") continue;
    const kivo_hir::Model* m = model_at_with(
        hir,
        [&](std::string_view seg) -> const kivo_hir::Model* {
          const uint32_t t = top.find(seg);
          return t == connect::InstanceIndex::kNone ? nullptr : &hir.models[system.instances[t].model.index()];
        },
        owner, cache);
    // Declared names do not reach an element of a counted instance, so the scopes registered by
    // flattening are the second source.
    if (m == nullptr && !owner.empty()) m = expanded_model_at(hir, flat, owner);
    // Owners without a model share the null entry, whose set is empty, so any target on them is
    // reported as bad.
    auto n = names.find(m);
    if (n == names.end()) {
      n = names.emplace(m, m ? settable_names(hir, *m, flat) : std::set<std::string, std::less<>>{}).first;
    }
    if (!n->second.contains(target)) {
      return kivo_core::err(FlatError(FlatError::BadSetTarget{owner, target, available_names(hir, m)}));
    }
    path.clear();
    // Splits the owner into segments for the symbol lookup: a.b with target k gives a, b, k. A
    // dotted target stays one segment.
    for (size_t start = 0;;) {
      const size_t dot = owner.find('.', start);
      path.push_back(std::string_view(owner).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    path.push_back(target);
    std::optional<types::VarRole> role;
    if (const auto sym = flat.symbols.lookup(std::span<const std::string_view>(path))) {
      // A parameter may always be set, so no role is needed.
      if (flat.params.contains(*sym)) continue;
      role = role_of(*sym);
    } else if (m != nullptr) {
      // Without a symbol the declaration decides, and every role other than state and discrete
      // counts as algebraic. An element name such as v_2 matches no declared variable here and
      // leaves the role empty.
      for (const auto& v : m->vars) {
        if (v.name != target) continue;
        role = v.role == kivo_hir::Role::State      ? types::VarRole::State
               : v.role == kivo_hir::Role::Discrete ? types::VarRole::Discrete
                                                    : types::VarRole::Algebraic;
        break;
      }
    }
    // Only an algebraic role is refused, and not for a port variable; states, discrete variables
    // and targets without a role pass.
    if (role == types::VarRole::Algebraic && !(m != nullptr && is_port_var(*m, target))) {
      return kivo_core::err(FlatError(FlatError::SetOnVariable{owner, target}));
    }
  }
  return kivo_core::Ok{};
}

}  // namespace kivo_flat::flat::settings
