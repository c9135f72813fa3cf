/*
 * Replaces foreign-object method calls by numbers, first for one expression and then, built on
 * that, for a whole model. The expression is walked children first, and each node leaves either
 * its new expression or an error in a slot that its parent may take once. A call is evaluated
 * before its argument slots are looked at, so an argument's failure counts only when the call
 * itself stays. The model version writes into a copy and returns at the first error, dropping the
 * partly folded copy.
 */
#include "kivo_flat/pfo_fold.hpp"

#include <optional>
#include <vector>

#include "kivo_eval/eval.hpp"

namespace kivo_flat::pfo_fold {

namespace {

namespace rx = kivo_core::rexpr;
using Folded = kivo_core::Result<RExpr, PfoFoldError>;
// A child's result; emptied when it is consumed.
using Slot = std::optional<Folded>;

Folded internal(std::string reason) {
  return kivo_core::err(PfoFoldError{"<internal>", std::move(reason)});
}

// The result of one child slot, leaving the slot marked as taken.
Folded take_kid(Slot& slot) {
  if (!slot) return internal("child slot taken twice (post-order violated)");
  Folded out = std::move(*slot);
  // Moving from an optional leaves it engaged, so without the reset a second take would hand out a
  // moved-from result instead of the internal error.
  slot.reset();
  return out;
}

// The result of child i of a node with `kids` handed back.
Folded kid(std::span<Slot> kids, size_t i) {
  if (i >= kids.size()) {
    return internal(
        "map_postorder handed back fewer children than this node has (child_count / child_at out of "
        "sync with the rewrite)");
  }
  return take_kid(kids[i]);
}

// The node over its children's results, or the first failing child's error.
Folded rebuilt(const RExpr& node, std::span<Slot> kids) {
  std::vector<RExpr> values;
  values.reserve(node.arity());
  // Slots are taken in child order, so the leftmost failure is returned and later ones are never
  // read. A node of arity 0 takes no slot.
  for (size_t i = 0; i < node.arity(); ++i) {
    Folded r = kid(kids, i);
    if (!r.ok()) return r;
    values.push_back(std::move(r).value());
  }
  return rx::with_children(node, values);
}

Folded fold_node(const RExpr& node, std::span<Slot> kids, std::span<const ForeignObject> objects) {
  const auto* call = node.get_if<rx::Call>();
  if (call == nullptr) return rebuilt(node, kids);
  const kivo_eval::MethodOutcome out = kivo_eval::pfo_const(call->name, objects);
  if (const double* v = std::get_if<double>(&out)) return RExpr::constant(*v);
  if (const auto* e = std::get_if<kivo_eval::EvalError>(&out)) {
    return kivo_core::err(PfoFoldError{call->name, kivo_eval::render(*e)});
  }
  // Neither a number nor an error means the call stays: `sin(o.m(x))` with o.m = 5 becomes
  // `sin(5)`.
  return rebuilt(node, kids);
}

}  // namespace

std::string to_text(const PfoFoldError& e) {
  return fmt::format("PFO call `{}` does not fold to a constant: {}", e.call, e.reason);
}

kivo_core::Result<RExpr, PfoFoldError> fold_pfo_calls(const RExpr& expr,
                                                      std::span<const ForeignObject> objects) {
  if (objects.empty()) return expr;
  // A failure is stored in the slot like any other result, which lets a folding parent still
  // discard it.
  Slot out = rx::map_postorder<Slot>(expr, [&](const RExpr& node, std::span<Slot> kids) -> Slot {
    return fold_node(node, kids, objects);
  });
  return take_kid(out);
}

kivo_core::Result<FoldedFlat, PfoFoldError> fold_flat_pfo_calls(const Flat& flat) {
  // This result only points at `flat`, so `flat` must outlive it.
  if (flat.foreign_objects.empty()) return FoldedFlat::input(flat);
  const std::span<const ForeignObject> objects = flat.foreign_objects;
  auto fold = [&](const RExpr& e, RExpr& into) -> std::optional<PfoFoldError> {
    Folded r = fold_pfo_calls(e, objects);
    if (!r.ok()) return std::move(r).error();
    into = std::move(r).value();
    return std::nullopt;
  };
  // Copying first gives `out` the same sizes, keys and trigger alternatives as `flat`, which the
  // indexing, `at` and `std::get` below rely on. Whatever is not folded, such as an action's kind,
  // carries over.
  Flat out = flat;
  for (size_t i = 0; i < flat.eqs.size(); ++i) {
    if (auto e = fold(flat.eqs[i], out.eqs[i])) return kivo_core::err(std::move(*e));
  }
  for (size_t i = 0; i < flat.folded_eqs.size(); ++i) {
    if (auto e = fold(flat.folded_eqs[i], out.folded_eqs[i])) return kivo_core::err(std::move(*e));
  }
  for (const auto& [sym, value] : flat.stream_in) {
    if (auto e = fold(value, out.stream_in.at(sym))) return kivo_core::err(std::move(*e));
  }
  for (size_t i = 0; i < flat.events.size(); ++i) {
    const auto& ev = flat.events[i];
    auto& to = out.events[i];
    using Trigger = kivo_flat::flat::types::EventTrigger;
    if (const auto* c = ev.trigger.get_if<Trigger::Compare>()) {
      auto& tc = std::get<Trigger::Compare>(to.trigger.v);
      if (auto e = fold(c->lhs, tc.lhs)) return kivo_core::err(std::move(*e));
      if (auto e = fold(c->rhs, tc.rhs)) return kivo_core::err(std::move(*e));
    } else if (const auto* c = ev.trigger.get_if<Trigger::Condition>()) {
      if (auto e = fold(c->expr, std::get<Trigger::Condition>(to.trigger.v).expr)) {
        return kivo_core::err(std::move(*e));
      }
    }
    for (size_t a = 0; a < ev.actions.size(); ++a) {
      if (auto e = fold(ev.actions[a].value, to.actions[a].value)) return kivo_core::err(std::move(*e));
    }
    for (size_t p = 0; p < ev.pre_values.size(); ++p) {
      if (auto e = fold(ev.pre_values[p].second, to.pre_values[p].second)) {
        return kivo_core::err(std::move(*e));
      }
    }
  }
  return FoldedFlat::owned(std::move(out));
}

}  // namespace kivo_flat::pfo_fold
