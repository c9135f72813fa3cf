/*
 * Sets the start values of the flat unknowns and changes which symbols are unknowns at all.
 * Initial rows, presets, selectors and degree-of-freedom pins share one walk over the instance
 * tree, parents before their instances, so on a shared target the deeper model's row is applied
 * last. The first three find unknowns through a map from symbol to position in flat.vars, which
 * holds only while that list is unchanged; pinning and freeing alter the list and therefore search
 * it directly. Spreading starts over connected unknowns reads declared_init, which the initial
 * rows fill, so those rows must have been applied before it.
 */
#include "kivo_flat/flat/inits_start.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kivo_eval/eval.hpp"
#include "kivo_flat/flat/connect.hpp"
#include "kivo_flat/flat/dof.hpp"
#include "kivo_flat/flat/expand.hpp"
#include "kivo_flat/flat/methods.hpp"
#include "kivo_flat/flat/resolve.hpp"
#include "kivo_flat/flat/sugar.hpp"

namespace kivo_flat::flat::inits {

namespace {

namespace rx = kivo_core::rexpr;
using kivo_core::SymId;
using kivo_core::surface_expr::Expr;
// Symbol number -> a position in `vars`, one slot per symbol; read like a
// map (find, end, count), written with try_emplace (the first one counts).
// Positions are held in 32 bits (four bytes a slot: the slot's place is
// its symbol), as symbol numbers are.
class Columns {
 public:
  // The field is called second so that a found entry reads like a map iterator, as in it->second.
  struct Entry {
    uint32_t second = kNone;
  };
  explicit Columns(size_t symbols = 0) : slots_(symbols) {}
  // A symbol past the last slot, such as one interned after the map was made, counts as absent, so
  // lookups need no check of their own.
  const Entry* find(uint32_t s) const {
    return s < slots_.size() && slots_[s].second != kNone ? &slots_[s] : end();
  }
  const Entry* end() const { return nullptr; }
  size_t count(uint32_t s) const { return find(s) != end() ? 1 : 0; }
  // With unknowns A, B, A the slot of A keeps position 0 and the later one is ignored. Slots are
  // added when the symbol lies beyond the end.
  void try_emplace(uint32_t s, size_t i) {
    if (s >= slots_.size()) slots_.resize(static_cast<size_t>(s) + 1);
    if (slots_[s].second == kNone) slots_[s].second = static_cast<uint32_t>(i);
  }

 private:
  // The largest 32-bit number marks an empty slot, so it can't serve as a position.
  static constexpr uint32_t kNone = UINT32_MAX;
  std::vector<Entry> slots_;
};
using types::Path;
using types::VarRole;

// The path of the instance `name` below `prefix`.
Path child_path(std::span<const std::string> prefix, std::string_view name) {
  Path p(prefix.begin(), prefix.end());
  p.emplace_back(name);
  return p;
}

// Visits `root` and then, depth first in declaration order, every instance
// that is not statically excluded and whose model `descend` accepts, with
// its instance path; `visit` may fail, which ends the walk. Runs on an
// explicit stack.
template <class Descend, class Visit>
Status walk_instances(const kivo_hir::Hir& hir, const kivo_hir::Model& root,
                      std::span<const std::string> prefix, Descend&& descend, Visit&& visit) {
  // The model is borrowed from the Hir, which must outlive the walk; the path is owned, since each
  // branch extends its own copy.
  struct Item {
    const kivo_hir::Model* model;
    Path prefix;
  };
  std::vector<Item> stack;
  // The root is pushed without asking descend, so it is visited even when descend would refuse it.
  stack.push_back({&root, Path(prefix.begin(), prefix.end())});
  while (!stack.empty()) {
    // Moved out before the pop, because the pushes below may reallocate the stack while the item
    // is still being read.
    Item it = std::move(stack.back());
    stack.pop_back();
    // An error returns at once; whatever earlier visits changed stays changed.
    if (auto r = visit(*it.model, std::span<const std::string>(it.prefix)); !r.ok()) return r;
    const auto& insts = it.model->instances;
    // Pushed from last to first so that the first instance is popped first: with instances a and
    // b, a and everything below it is visited before b.
    for (size_t i = insts.size(); i-- > 0;) {
      const kivo_hir::Instance& inst = insts[i];
      // Leaving out an instance, here or through descend, leaves out its whole subtree.
      if (inst.is_statically_excluded()) continue;
      const kivo_hir::Model& m = hir.models[inst.model.index()];
      if (!descend(m)) continue;
      stack.push_back({&m, child_path(it.prefix, inst.name)});
    }
  }
  return kivo_core::Ok{};
}

// Symbol -> position of its first unknown.
Columns column_map(const Flat& flat) {
  Columns out(flat.symbols.size());
  for (size_t i = 0; i < flat.vars.size(); ++i) out.try_emplace(flat.vars[i].sym.value, i);
  return out;
}

// An empty rewrite means that there was no sugar to expand, and the original expression stands.
Expr expanded(const sugar::Rewrite& r, const Expr& original) {
  return r.value() ? *r.value() : original;
}

// The evaluation environment of the <initial> rows: parameter values, every
// other symbol 0.
struct InitEnv {
  std::vector<double> values;
  std::vector<uint64_t> words;
  std::vector<double> derivs;

  std::optional<double> eval(const Flat& flat, const rx::RExpr& e) {
    connect::sync_env(flat, values, words);
    // The derivatives must be as long as the values, which follow the symbol table; they are
    // refilled with zeros whenever that length changes.
    if (derivs.size() != values.size()) derivs.assign(values.size(), 0.0);
    const kivo_eval::Env env{values, derivs, kivo_eval::RuntimeContext::capture(flat.foreign_objects)};
    auto v = kivo_eval::eval(e, env);
    // A failed evaluation becomes an empty result, on which the callers pass over the row.
    if (!v.ok()) return std::nullopt;
    return v.value();
  }
};

// Applies the rows of one model. Each side is expanded and resolved in the scope of the instance
// the row names, or of the model itself when it names none. A Der(x) row goes to state_inits;
// other rows set start values, one per element when the target is a vector.
Status apply_model_inits(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                         std::span<const std::string> prefix, Flat& flat, const Columns& columns,
                         const Columns& states, InitEnv& env) {
  if (model.initial.empty()) return kivo_core::Ok{};
  // The last instance of each name, as the rows name them.
  std::unordered_map<std::string_view, const kivo_hir::Instance*> by_name;
  // The keys are views of the names held by the model's instances, so they last as long as the
  // model. Assignment lets a later instance of the same name replace an earlier one.
  for (const auto& inst : model.instances) by_name[inst.name] = &inst;
  for (const auto& row : model.initial) {
    const kivo_hir::Model* m = &model;
    Path scope(prefix.begin(), prefix.end());
    if (!row.instance.empty()) {
      auto it = by_name.find(row.instance);
      if (it == by_name.end()) {
        return kivo_core::err(FlatError(FlatError::Structure{fmt::format(
            "<initial>: instance `{}` not found in model `{}` — check for a typo (it used to silently "
            "skip the constraint)",
            row.instance, model.name)}));
      }
      // Both the path and the model move to the instance, so the value on the right is also read
      // with the instance's names, not those of the model holding the row.
      scope.push_back(row.instance);
      m = &hir.models[it->second->model.index()];
    }
    auto t = sugar::expand_sugar(row.lhs, *m, scope, flat);
    if (!t.ok()) return kivo_core::err(std::move(t).error());
    auto v = sugar::expand_sugar(row.rhs, *m, scope, flat);
    if (!v.ok()) return kivo_core::err(std::move(v).error());
    // The shape of the row is tested on the expanded forms, since expansion may change what the
    // target is.
    const Expr target = expanded(t, row.lhs);
    const Expr value = expanded(v, row.rhs);

    // An initial derivative is recorded only when the argument resolves to a State unknown and the
    // value evaluates; no start value is touched.
    if (const auto* c = target.get_if<kivo_core::surface_expr::Call>(); c && c->name == "Der" && c->args.size() == 1) {
      const rx::RExpr arg = resolve::resolve(hir, flat, c->args[0], scope, *m);
      const rx::RExpr val = resolve::resolve(hir, flat, value, scope, *m);
      const auto x = env.eval(flat, val);
      const auto* s = arg.get_if<rx::Sym>();
      if (!s || !x) continue;
      if (states.count(s->sym.value)) flat.state_inits.push_back({s->sym, *x});
      continue;
    }

    std::vector<std::pair<Expr, Expr>> pairs;
    // Elements are counted from 1, so a target of length 3 gives the pairs for k = 1, 2 and 3. A
    // target with no length is a single pair.
    if (const auto n = sugar::vector_len(target, scope, *m, flat)) {
      for (uint64_t k = 1; k <= *n; ++k) {
        auto te = sugar::at(target, k, scope, *m, flat);
        if (!te.ok()) return kivo_core::err(std::move(te).error());
        auto ve = sugar::at(value, k, scope, *m, flat);
        if (!ve.ok()) return kivo_core::err(std::move(ve).error());
        pairs.emplace_back(std::move(te).value(), std::move(ve).value());
      }
    } else {
      pairs.emplace_back(target, value);
    }
    for (const auto& [te, ve] : pairs) {
      const rx::RExpr tr = resolve::resolve(hir, flat, te, scope, *m);
      const rx::RExpr vr = resolve::resolve(hir, flat, ve, scope, *m);
      const auto x = env.eval(flat, vr);
      const auto* s = tr.get_if<rx::Sym>();
      if (!s || !x) continue;
      if (auto it = columns.find(s->sym.value); it != columns.end()) flat.vars[it->second].start = *x;
      // The mark tells a declared 0 from a start that was never given. Without it
      // propagate_connected_inits_into would take the 0 for unset and overwrite it.
      flat.declared_init.insert(s->sym);
    }
  }
  return kivo_core::Ok{};
}

// Stricter than the initial rows: a value that is not constant, an unknown instance or a target
// that is not an unknown each end in an error. The start is set without a mark in declared_init,
// so a preset of 0 can still be filled by propagation.
Status apply_model_presets(const kivo_hir::Model& model, std::span<const std::string> prefix,
                           Flat& flat, const Columns& columns) {
  for (const auto& row : model.presets) {
    const auto v = dof::const_eval(row.value);
    if (!v) return kivo_core::err(FlatError(FlatError::BadSet{resolve::render(row.value)}));
    Path target(prefix.begin(), prefix.end());
    if (!row.instance.empty()) {
      bool found = false;
      for (const auto& inst : model.instances) found = found || inst.name == row.instance;
      if (!found) {
        return kivo_core::err(FlatError(FlatError::BadPreset{fmt::format("{}.{}", row.instance, row.path)}));
      }
      target.push_back(row.instance);
    } else if (model.kind == kivo_hir::ModelKind::System) {
      return kivo_core::err(FlatError(FlatError::Structure{fmt::format(
          "<presets><scope> on system `{}` names no instance; write `instance=\"…\"`", model.name)}));
    }
    // Splits the path at its dots, so port.T adds the segments port and T; a path without a dot is
    // added whole.
    for (size_t start = 0;;) {
      const size_t dot = row.path.find('.', start);
      target.emplace_back(row.path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // Lookup, not intern, so that a misspelt path leaves the symbol table as it was and ends in
    // the error below.
    const auto sym = flat.symbols.lookup(std::span<const std::string>(target));
    auto it = sym ? columns.find(sym->value) : columns.end();
    if (it == columns.end()) {
      return kivo_core::err(FlatError(FlatError::BadPreset{fmt::format("{}", fmt::join(target, "."))}));
    }
    flat.vars[it->second].start = *v;
  }
  return kivo_core::Ok{};
}

// A model with instances is entered even when it has no rows itself, as rows may lie further down;
// one with neither is not worth a visit.
bool has_inits_below(const kivo_hir::Model& m) {
  return !m.instances.empty() || !m.initial.empty() || !m.presets.empty();
}

}  // namespace

Status apply_inits(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                   std::span<const std::string> prefix, Flat& flat) {
  // Rows change start values only, never the list of unknowns: the column
  // maps are made once, before the first model with rows.
  std::optional<Columns> columns;
  std::optional<Columns> states;  // symbol -> its first State unknown
  InitEnv env;
  return walk_instances(hir, model, prefix, has_inits_below,
                        [&](const kivo_hir::Model& m, std::span<const std::string> p) -> Status {
                          // Models without rows return before the maps are made, so a tree with no
                          // initial rows never pays for them.
                          if (m.initial.empty()) return kivo_core::Ok{};
                          if (!columns) {
                            columns = column_map(flat);
                            // A separate map for states, because a Der row is accepted only for a
                            // state while the other map holds unknowns of every role.
                            states.emplace(flat.symbols.size());
                            for (size_t i = 0; i < flat.vars.size(); ++i) {
                              if (flat.vars[i].role == VarRole::State)
                                states->try_emplace(flat.vars[i].sym.value, i);
                            }
                          }
                          return apply_model_inits(hir, m, p, flat, *columns, *states, env);
                        });
}

Status apply_presets(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                     std::span<const std::string> prefix, Flat& flat) {
  std::optional<Columns> columns;  // made before the first model with presets
  return walk_instances(hir, model, prefix, has_inits_below,
                        [&](const kivo_hir::Model& m, std::span<const std::string> p) -> Status {
                          // As in apply_inits, the map waits for the first model that needs it,
                          // and it stays valid because presets write only the start field.
                          if (m.presets.empty()) return kivo_core::Ok{};
                          if (!columns) columns = column_map(flat);
                          return apply_model_presets(m, p, flat, *columns);
                        });
}

void apply_initial_selectors(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                             std::span<const std::string> prefix, Flat& flat) {
  std::optional<Columns> columns;  // made before the first model with selectors
  // A selector points into the instances of its own model, so a leaf without instances has none
  // that could be applied.
  auto descend = [](const kivo_hir::Model& m) {
    return m.kind != kivo_hir::ModelKind::Leaf || !m.instances.empty();
  };
  (void)walk_instances(hir, model, prefix, descend, [&](const kivo_hir::Model& m, std::span<const std::string> p) -> Status {
    // Made before the loop, which runs only when there are selectors; the map is therefore present
    // wherever it is read below.
    if (!m.initial_selectors.empty() && !columns) columns = column_map(flat);
    for (const auto& sel : m.initial_selectors) {
      Path path = child_path(p, m.instances[sel.instance.index()].name);
      path.push_back(hir.paths[sel.selector.index()]);
      const auto sym = flat.symbols.lookup(std::span<const std::string>(path));
      // A path that was never interned, or that is no unknown, is passed over here, whereas a
      // preset would end in an error.
      if (!sym) continue;
      if (auto it = columns->find(sym->value); it != columns->end()) {
        // The label's number becomes the start value.
        flat.vars[it->second].start = static_cast<double>(sel.label);
      }
    }
    return kivo_core::Ok{};
  });
}

namespace {

// The finite constant an expression stands for: a constant, a negated
// constant leaf, or a parameter that is not an unknown.
std::optional<double> const_leaf(const rx::RExpr& e, const Flat& flat, const Columns& columns) {
  bool negate = false;
  const rx::RExpr* cur = &e;
  // Every minus sign flips the flag, so a doubly negated 5 reads as 5, and -p with p = 3 as -3.
  while (const auto* n = cur->get_if<rx::Neg>()) {
    negate = !negate;
    cur = &n->operand;
  }
  std::optional<double> v;
  if (const auto* c = cur->get_if<rx::Const>()) {
    v = c->value;
  } else if (const auto* s = cur->get_if<rx::Sym>()) {
    // Being an unknown outweighs being a parameter: such a symbol may still change, so its value
    // is no constant.
    if (columns.count(s->sym.value)) return std::nullopt;
    if (const double* p = flat.params.get(s->sym)) v = *p;
  }
  // Infinity and NaN are refused, which keeps them from spreading through a group as start values.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return negate ? -*v : *v;
}

// Union-find over positions; the root of a group is its smallest member.
// Positions are held in 32 bits, as the column map holds them.
struct Groups {
  std::vector<uint32_t> parent;
  explicit Groups(size_t n) : parent(n) {
    for (size_t i = 0; i < n; ++i) parent[i] = static_cast<uint32_t>(i);
  }
  uint32_t find(uint32_t i) {
    while (parent[i] != i) {
      // Each step points a position at its grandparent, which shortens later searches without
      // changing any root.
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  }
  void join(uint32_t a, uint32_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    // The smaller root wins, which keeps every parent at or below its child. Joining 5 with 2 and
    // then with 1 first gives 2 as root, then 1.
    if (a < b) parent[b] = a; else parent[a] = b;
  }
};

}  // namespace

// Fills zero entries of values, which holds one number per unknown in the order of flat.vars, and
// returns how many it filled. Unknowns set equal by a connection or by a row form groups, and each
// group shares one start value. The flat model is only read; a list of the wrong length is left
// alone and gives 0.
uint64_t propagate_connected_inits_into(const Flat& flat, std::vector<double>& values) {
  const size_t n = flat.vars.size();
  if (n == 0 || values.size() != n) return 0;
  // The positions by symbol serve the reading of the pairs and rows; they
  // go before the groups are built.
  std::optional<Columns> columns = column_map(flat);
  // Reads the map through the optional, so it may not be called after the reset further down.
  auto pos = [&](SymId s) -> std::optional<uint32_t> {
    auto it = columns->find(s.value);
    if (it == columns->end()) return std::nullopt;
    return it->second;
  };
  std::vector<std::pair<uint32_t, uint32_t>> edges;
  edges.reserve(flat.connected_pairs.size());
  for (const auto& [a, b] : flat.connected_pairs) {
    const auto pa = pos(a), pb = pos(b);
    // A pair with a side that is no unknown has no value to share, and one joining a position to
    // itself adds nothing.
    if (pa && pb && *pa != *pb) edges.push_back({*pa, *pb});
  }
  // The folded rows are used only when there is one for each equation; otherwise the equations
  // themselves are read.
  const auto& rows =
      (!flat.folded_eqs.empty() && flat.folded_eqs.size() == flat.eqs.size()) ? flat.folded_eqs : flat.eqs;
  // The map answers whether a position is pinned and at what value; the list keeps the pins in row
  // order for the first pass.
  std::unordered_map<size_t, double> pins;
  std::vector<std::pair<size_t, double>> pin_order;
  for (const auto& row : rows) {
    const rx::RExpr* sym_side = nullptr;
    const rx::RExpr* other = nullptr;
    // A row stands for an expression equal to 0. From x + 3 follows x = -3, hence the sign of -1;
    // from x - 3 as from 3 - x follows x = 3.
    double sign = 1.0;
    if (const auto* a = row.get_if<rx::Add>()) {
      if (a->left.is<rx::Sym>()) sym_side = &a->left, other = &a->right;
      else if (a->right.is<rx::Sym>()) sym_side = &a->right, other = &a->left;
      sign = -1.0;
    } else if (const auto* s = row.get_if<rx::Sub>()) {
      const auto* l = s->left.get_if<rx::Sym>();
      const auto* r = s->right.get_if<rx::Sym>();
      if (l && r) {
        // A difference of two unknowns makes them equal, so it joins them and pins neither. When
        // one of them is no unknown, the row goes on to be read as a possible pin.
        if (const auto pl = pos(l->sym), pr = pos(r->sym); pl && pr) {
          if (*pl != *pr) edges.push_back({*pl, *pr});
          continue;
        }
      }
      if (l) sym_side = &s->left, other = &s->right;
      else if (r) sym_side = &s->right, other = &s->left;
    }
    if (sym_side == nullptr) continue;
    const auto p = pos(sym_side->get_if<rx::Sym>()->sym);
    // Only algebraic unknowns are pinned; the start of a state is not taken from a row.
    if (!p || flat.vars[*p].role != VarRole::Algebraic) continue;
    const auto leaf = const_leaf(*other, flat, *columns);
    // The first row that gives a constant counts, and later ones for the same unknown are ignored.
    if (!leaf || pins.count(*p)) continue;
    const double v = sign < 0 ? -*leaf : *leaf;
    pins.emplace(*p, v);
    pin_order.push_back({*p, v});
  }
  // From here on only positions are used, so the map's memory is given back before the groups are
  // built.
  columns.reset();

  uint64_t count = 0;
  auto declared = [&](size_t i) { return flat.declared_init.contains(flat.vars[i].sym); };
  for (const auto& [i, v] : pin_order) {
    // Zero stands for a start that was not given. A declared zero is kept, and so is any value
    // already there.
    if (flat.vars[i].role == VarRole::Algebraic && !declared(i) && v != 0.0 && values[i] == 0.0) {
      values[i] = v;
      ++count;
    }
  }
  if (edges.empty()) return count;

  Groups g(n);
  for (const auto& [a, b] : edges) g.join(a, b);
  // Swapping with an empty list frees the memory at once, which clearing would not do.
  std::vector<std::pair<uint32_t, uint32_t>>().swap(edges);
  // The members of each group, ascending, with the groups by ascending
  // representative: one flat list sorted by counting, not a list per unknown.
  // The parents become the roots in place: a position pointed straight at
  // its root leaves every other path leading to the same root.
  std::vector<uint32_t>& root = g.parent;
  // With four unknowns and the edge 1-3 the roots are 0, 1, 2, 1, the members become 0, 1, 3, 2
  // and the beginnings 0, 1, 3, 4. Group 1 thus spans slots 1 and 2, and position 3, which is no
  // root, has an empty span.
  std::vector<uint32_t> start(n + 1, 0), members(n);
  for (uint32_t i = 0; i < n; ++i) {
    root[i] = g.find(i);
    // Counted one place up, so that the running sum turns the counts into ends.
    ++start[root[i] + 1];
  }
  // start[r + 1] is first the end of group r; filled from the back, each
  // group's slots are taken from its end down, which leaves start[r + 1] at
  // the group's beginning, and so shifted one place, the beginnings.
  for (size_t r = 0; r < n; ++r) start[r + 1] += start[r];
  // Going down through the positions while filling each group from its end leaves its members
  // ascending.
  for (uint32_t i = static_cast<uint32_t>(n); i-- > 0;) members[--start[root[i] + 1]] = i;
  // The roots are needed no more, and the groups can't be searched after this.
  std::vector<uint32_t>().swap(root);
  for (size_t r = 0; r < n; ++r) start[r] = start[r + 1];
  start[n] = static_cast<uint32_t>(n);
  for (size_t r = 0; r < n; ++r) {
    const std::span<const uint32_t> group(members.data() + start[r], start[r + 1] - start[r]);
    if (group.size() < 2) continue;
    // The first non-zero value among the candidates, else 0.
    auto pick = [](std::optional<double>& chosen, double v) {
      // Among 0, 0, 5, 7 this settles on 5: a zero is held only until something else turns up.
      if (!chosen || (*chosen == 0.0 && v != 0.0)) chosen = v;
    };
    std::optional<double> chosen;
    // Sources are asked in order of strength: declared starts of any role, then pins, then values
    // already present on algebraic unknowns. A weaker source is asked only when the stronger ones
    // offered nothing.
    for (size_t i : group) {
      if (declared(i) && std::isfinite(values[i])) pick(chosen, values[i]);
    }
    if (!chosen) {
      for (size_t i : group) {
        if (auto it = pins.find(i); it != pins.end()) pick(chosen, it->second);
      }
    }
    if (!chosen) {
      for (size_t i : group) {
        if (flat.vars[i].role == VarRole::Algebraic && std::isfinite(values[i]) && values[i] != 0.0) {
          chosen = values[i];
          break;
        }
      }
    }
    // A chosen 0 has nothing to fill, but it has already kept the weaker sources from being asked,
    // so a declared 0 holds for its group.
    if (!chosen || *chosen == 0.0) continue;
    for (size_t i : group) {
      // Only undeclared algebraic zeros are filled: with a declared 350 beside 0 and 20, the
      // result is 350, 350, 20 and one more in the count.
      if (flat.vars[i].role == VarRole::Algebraic && !declared(i) && values[i] == 0.0) {
        values[i] = *chosen;
        ++count;
      }
    }
  }
  return count;
}

namespace {

Path target_path(std::span<const std::string> prefix, std::string_view instance, std::string_view dotted) {
  // The instance is one segment and the rest is split at dots, so a with port.T gives a.port.T
  // below the prefix.
  Path p = child_path(prefix, instance);
  for (size_t start = 0;;) {
    const size_t dot = dotted.find('.', start);
    p.emplace_back(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return p;
    start = dot + 1;
  }
}

std::string dotted(const Path& p) { return fmt::format("{}", fmt::join(p, ".")); }

// Time and ClockTick triggers hold plain numbers and need nothing. An action's target keeps its
// symbol; only the values and the bound previous values are rewritten.
void substitute_in_events(Flat& flat, SymId sym, double v) {
  for (auto& ev : flat.events) {
    if (auto* c = std::get_if<types::EventTrigger::Compare>(&ev.trigger.v)) {
      expand::substitute_sym(c->lhs, sym, v);
      expand::substitute_sym(c->rhs, sym, v);
    } else if (auto* c = std::get_if<types::EventTrigger::Condition>(&ev.trigger.v)) {
      expand::substitute_sym(c->expr, sym, v);
    }
    for (auto& a : ev.actions) expand::substitute_sym(a.value, sym, v);
    for (auto& b : ev.pre_values) expand::substitute_sym(b.second, sym, v);
  }
}

// Without a declared unit a parameter counts as dimensionless, and a wild dimension counts as
// dimensional. This decides in pin whether a parameter is kept or inlined.
bool dimensional(const kivo_core::units::registry::Unit* u) {
  if (u == nullptr) return false;
  if (u->dim.wild) return true;
  for (const auto& e : u->dim.exps) {
    if (e != kivo_core::units::ratio::Ratio()) return true;
  }
  return false;
}

// Fixes one target at a value. A parameter with a dimension just takes the new value; anything
// else is replaced by the number in the equations and then removed from the tables, which leaves
// one unknown fewer for the same number of equations.
Status pin(const kivo_hir::Model& model, std::span<const std::string> prefix, std::string_view instance,
           std::string_view target, const Expr& value, bool in_events, Flat& flat) {
  const Path path = target_path(prefix, instance, target);
  const auto sym = flat.symbols.lookup(std::span<const std::string>(path));
  if (!sym) {
    return kivo_core::err(FlatError(FlatError::Structure{fmt::format(
        "<fixed>: target `{}` (instance `{}`) does not resolve — a typo here used to silently skip the pin "
        "(one fewer equation)",
        dotted(path), instance)}));
  }
  const Path scope = child_path(prefix, instance);
  // The value is read in the scope of the instance, not of the model that holds the pin.
  std::optional<double> v = dof::eval_shell(model, scope, value, flat);
  const double* param = flat.params.get(*sym);
  bool unknown = false;
  for (const auto& var : flat.vars) {
    if (var.sym != *sym) continue;
    // Order of fallbacks when the expression does not evaluate: a parameter's own value, then the
    // unknown's start. With a.x starting at 4, the value nothing + 1 pins it to 4.
    if (!v && !param) v = var.start;
    unknown = true;
    break;
  }
  if (!v && param) v = *param;
  if (!v) {
    return kivo_core::err(FlatError(FlatError::Structure{fmt::format(
        "<fixed>: target `{}` has no value (value expression not evaluable, no parameter, no declared init) — "
        "refusing to silently pin to 0.0",
        dotted(path))}));
  }
  // The symbol stays in the rows, so they see the new value through the parameter table; no
  // substitution is made.
  if (param && !unknown && dimensional(flat.declared_units.get(*sym))) {
    flat.params.at(*sym) = *v;
    return kivo_core::Ok{};
  }
  // A derivative of the pinned symbol turns into 0: with a.x pinned to 3, a.x - a.p * Der(a.x)
  // becomes 3 - a.p * 0.
  for (auto& row : flat.eqs) expand::substitute_sym(row, *sym, *v);
  if (in_events) substitute_in_events(flat, *sym, *v);
  // Erasing shifts the positions of later unknowns, so a column map made before this no longer
  // fits.
  std::erase_if(flat.vars, [&](const types::VarInfo& var) { return var.sym == *sym; });
  flat.params.erase(*sym);
  flat.declared_units.erase(*sym);
  flat.declared_dimensionless.erase(*sym);
  flat.declared_init.erase(*sym);
  return kivo_core::Ok{};
}

// Turns a parameter into an algebraic unknown. A target that resolves but is no parameter, such as
// one already unknown, is left as it is.
Status release(std::span<const std::string> prefix, std::string_view instance, std::string_view target,
               Flat& flat) {
  const Path path = target_path(prefix, instance, target);
  const auto sym = flat.symbols.lookup(std::span<const std::string>(path));
  if (!sym) {
    return kivo_core::err(FlatError(FlatError::Structure{fmt::format(
        "<free>: target `{}` (instance `{}`) does not resolve — a typo here used to silently skip the promotion",
        dotted(path), instance)}));
  }
  if (const double* p = flat.params.get(*sym)) {
    // Copied first, because the pointer leads into the table the next line erases from. A
    // parameter at 3 becomes an unknown starting at 3.
    const double start = *p;
    flat.params.erase(*sym);
    flat.vars.push_back(types::VarInfo{*sym, VarRole::Algebraic, start});
  }
  return kivo_core::Ok{};
}

// Method pins and frees come first, then the model's own. Within each pair the fixes precede the
// frees, so a dimensional parameter that is both fixed and freed starts at the value it was just
// fixed at.
Status apply_model_dof(const kivo_hir::Hir& hir, const kivo_hir::Model& model, std::span<const std::string> prefix,
                       Flat& flat) {
  methods::Expansion ex = methods::expand_methods(model.methods);
  // A later method of the same name replaces the earlier table.
  for (auto& [name, body] : ex.assignments) flat.methods.insert_or_assign(name, std::move(body));
  for (const auto& f : ex.fixes) {
    // Passing false leaves the events alone: they go on naming the symbol that a method has
    // pinned.
    if (auto r = pin(model, prefix, f.head, f.tail, f.value, false, flat); !r.ok()) return r;
  }
  for (const auto& f : ex.frees) {
    if (auto r = release(prefix, f.head, f.tail, flat); !r.ok()) return r;
  }
  for (const auto& [inst, path, value] : model.fixed) {
    // Unlike a method's pin, this one also replaces the symbol in the events.
    if (auto r = pin(model, prefix, model.instances[inst.index()].name, hir.paths[path.index()], value, true, flat);
        !r.ok()) {
      return r;
    }
  }
  for (const auto& [inst, path] : model.free) {
    if (auto r = release(prefix, model.instances[inst.index()].name, hir.paths[path.index()], flat); !r.ok()) {
      return r;
    }
  }
  return kivo_core::Ok{};
}

}  // namespace

// No column map is kept here, since each pin or release may change the list of unknowns. An error
// ends the walk with the earlier changes in place.
Status apply_dof(const kivo_hir::Hir& hir, const kivo_hir::Model& model, std::span<const std::string> prefix,
                 Flat& flat) {
  auto descend = [](const kivo_hir::Model& m) {
    return m.kind != kivo_hir::ModelKind::Leaf || !m.instances.empty();
  };
  return walk_instances(hir, model, prefix, descend, [&](const kivo_hir::Model& m, std::span<const std::string> p) {
    return apply_model_dof(hir, m, p, flat);
  });
}

}  // namespace kivo_flat::flat::inits
