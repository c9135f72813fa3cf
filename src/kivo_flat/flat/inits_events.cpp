// Events and schedule steps of the inits module.
#include <string_view>

#include <fmt/format.h>

#include "kivo_core/sink.hpp"
#include "kivo_core/text.hpp"
#include "kivo_flat/flat/clock.hpp"
#include "kivo_flat/flat/inits_start.hpp"
#include "kivo_flat/flat/paths.hpp"
#include "kivo_flat/flat/pre_links.hpp"
#include "kivo_flat/flat/resolve.hpp"

namespace kivo_flat::flat::inits {

namespace {

namespace rx = kivo_core::rexpr;
namespace sx = kivo_core::surface_expr;
using types::ActionKind;
using types::CmpOp;
using types::EventTrigger;
using types::FlatEvent;

// A time reference is a path of one segment, time or t, so a member such as a.t is not taken for
// it.
bool is_time(const rx::RExpr& e, const Flat& flat) {
  const auto* s = e.get_if<rx::Sym>();
  if (!s) return false;
  const auto& path = flat.symbols.path(s->sym);
  return path.size() == 1 && (path[0] == "time" || path[0] == "t");
}

// These names matter in resolve_event once no clock could be made of the condition: they turn it
// into an error there, instead of letting it fall through to the comparison with 0.5.
bool is_clock_operator(std::string_view n) {
  return n == "sample" || n == "subSample" || n == "superSample" || n == "shiftSample" ||
         n == "backSample";
}

}  // namespace

// Resolves the condition, then the actions, and picks the trigger last, because a pre() found in
// an action also changes the kind of trigger. The tests for the trigger overlap, so their order
// decides the result.
kivo_core::Result<FlatEvent, FlatError> resolve_event(const kivo_hir::Hir& hir, Flat& flat,
                                                      std::span<const std::string> prefix,
                                                      const kivo_hir::Model& model,
                                                      const kivo_syntax::ast::Event& event) {
  FlatEvent ev;
  rx::RExpr cond = resolve::resolve(hir, flat, event.condition, prefix, model);
  // Each pre() gives way to a plain symbol, as x > pre(x) becomes x > __pre__x, and its binding is
  // kept in ev.pre_values.
  cond = pre_links::extract_pre_rec(cond, flat.symbols, ev.pre_values);
  for (const auto& action : event.actions) {
    const std::vector<std::string> segments = paths::split_dots(action.path);
    const types::Path full = paths::resolve_path(segments, prefix, model);
    // Interning gives a symbol even to a target that the model does not declare, so a misspelt one
    // raises no error here.
    const kivo_core::SymId target = flat.symbols.intern(full);
    pre_links::PreBindings own;
    rx::RExpr value = resolve::resolve(hir, flat, action.value, prefix, model);
    value = pre_links::extract_pre_rec(value, flat.symbols, own);
    // A previous value read in several places is bound once: pre(z) in two actions leaves one
    // entry.
    for (auto& b : own) {
      bool present = false;
      for (const auto& e : ev.pre_values) present = present || e.first == b.first;
      if (!present) ev.pre_values.push_back(std::move(b));
    }
    ev.actions.push_back({target, std::move(value),
                          action.kind == kivo_syntax::ast::EventAction::Kind::Reinit ? ActionKind::Reinit
                                                                                     : ActionKind::Assign});
  }

  const auto* call = cond.get_if<rx::Call>();
  if (const auto clock = clock::clock_spec_of_rexpr(flat, model.clocks, cond)) {
    ev.trigger = EventTrigger::ClockTick{clock->start, clock->interval};
  } else if (call && is_clock_operator(call->name)) {
    // The error shows the condition as written, before resolving, as for sample(0, h) with an
    // unknown h.
    return kivo_core::err(FlatError(FlatError::BadEvent{sx::debug_text(event.condition)}));
  } else if ((call && call->name == "noEvent" && call->args.size() == 1) || !ev.pre_values.empty() ||
             pre_links::contains_logical(cond)) {
    // The condition is kept whole here. With x > 2 alone the trigger would be a Compare; an action
    // that reads pre(y) makes it a Condition.
    ev.trigger = EventTrigger::Condition{cond};
  } else if (const auto op = call && call->args.size() == 2 ? CmpOp::of(call->name) : std::nullopt) {
    const rx::RExpr& a = call->args[0];
    const rx::RExpr& b = call->args[1];
    // A Time trigger needs time on the larger side and a constant on the other: time >= 10 and 10
    // < t both give 10, each with its operator as written. With time > p the bound is no constant,
    // so it stays a Compare.
    const bool later = *op == CmpOp::Gt || *op == CmpOp::Ge;
    if (later && is_time(a, flat) && b.is<rx::Const>()) {
      ev.trigger = EventTrigger::Time{b.get_if<rx::Const>()->value, *op};
    } else if (!later && is_time(b, flat) && a.is<rx::Const>()) {
      ev.trigger = EventTrigger::Time{a.get_if<rx::Const>()->value, *op};
    } else {
      ev.trigger = EventTrigger::Compare{a, *op, b};
    }
  } else {
    // A bare value counts as true above 0.5, so alarm becomes alarm > 0.5.
    ev.trigger = EventTrigger::Compare{cond, CmpOp::Gt, rx::RExpr::constant(0.5)};
  }
  ev.chain_id = event.chain;
  ev.scheduled = false;
  return ev;
}

// Paths are resolved with an empty prefix. The first event that fails ends the loop, and those
// before it stay in flat.events.
Status apply_system_events(const kivo_hir::Hir& hir, const kivo_hir::Model& system, Flat& flat) {
  for (const auto& event : system.events) {
    auto ev = resolve_event(hir, flat, {}, system, event);
    if (!ev.ok()) return kivo_core::err(std::move(ev).error());
    flat.events.push_back(std::move(ev).value());
  }
  return kivo_core::Ok{};
}

Status apply_schedule_events(Flat& flat, std::span<const kivo_core::ScheduleStep> steps) {
  namespace is = kivo_core::init_schedule;
  for (const auto& step : steps) {
    const bool reset = std::holds_alternative<is::Reset>(step);
    // Other kinds of step make no event and are passed over.
    if (!reset && !std::holds_alternative<is::Reassign>(step)) continue;
    const double at = reset ? std::get<is::Reset>(step).at : std::get<is::Reassign>(step).at;
    const sx::Expr& value = reset ? std::get<is::Reset>(step).value : std::get<is::Reassign>(step).value;
    const is::Endpoint& ep = reset ? std::get<is::Reset>(step).target : std::get<is::Reassign>(step).target;
    std::vector<std::string> segments;
    segments.push_back(ep.instance);
    segments.insert(segments.end(), ep.path.begin(), ep.path.end());
    const kivo_core::SymId target = flat.symbols.intern(segments);
    bool unknown = false;
    // The target must be an unknown; a parameter is skipped with a logged line. This comes before
    // the value is read, so a skipped step with an unsupported value is no error.
    for (const auto& v : flat.vars) unknown = unknown || v.sym == target;
    if (!unknown) {
      std::string list = "[";
      for (size_t i = 0; i < segments.size(); ++i) {
        if (i) list += ", ";
        kivo_core::text::append_debug_quoted(list, segments[i]);
      }
      list += "]";
      kivo_core::sink::linef("[schedule] SKIP {} target {}: not in flat.vars", reset ? "reset" : "reassign", list);
      continue;
    }
    rx::RExpr v;
    if (const auto* n = value.get_if<sx::Num>()) {
      v = rx::RExpr::constant(n->value);
    } else if (const auto* b = value.get_if<sx::Bool>()) {
      v = rx::RExpr::constant(b->value ? 1.0 : 0.0);
    } else if (const auto* r = value.get_if<sx::Ref>(); r && !r->segments.empty()) {
      // The reference is taken as a full path from the root, with no prefix added.
      v = rx::RExpr::sym(flat.symbols.intern(r->segments.to_vector()));
    } else {
      return kivo_core::err(FlatError(FlatError::Structure{fmt::format(
          "<schedule>: RESET/REASSIGN value `{}` is not a literal or a bare reference — only those are "
          "supported (it used to be silently applied as 0)",
          sx::debug_text(value))}));
    }
    FlatEvent ev;
    // No operator is stored, unlike the Time triggers made from model conditions.
    ev.trigger = EventTrigger::Time{at, std::nullopt};
    ev.actions.push_back({target, std::move(v), reset ? ActionKind::Reinit : ActionKind::Assign});
    ev.scheduled = true;
    flat.events.push_back(std::move(ev));
  }
  return kivo_core::Ok{};
}

}  // namespace kivo_flat::flat::inits
