// Boundary verifiers: I14b, I15, I26, I27 and I29.
#include "kivo_flat/verify/boundaries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <unordered_set>
#include <vector>

#include "kivo_core/num_text.hpp"
#include "kivo_core/units/residual.hpp"
#include "kivo_flat/flat/row_runs.hpp"
#include "kivo_flat/verify/core_layer.hpp"
#include "kivo_flat/verify/struct_layer.hpp"
#include "kivo_hir/hir.hpp"

namespace kivo_flat::verify::boundaries {

using kivo_core::RExpr;
using kivo_core::diag::Findings;
using kivo_core::diag::Severity;
namespace units = kivo_core::units;

namespace {

// Calls add(sym) for every symbol the events read or write.
template <class F>
void for_each_referenced_events(const Flat& flat, F&& add) {
  // A trigger that is neither a Compare nor a Condition adds no symbol of its own, but the event's
  // actions and pre-values are still walked.
  for (const auto& ev : flat.events) {
    if (const auto* c = ev.trigger.get_if<flat::types::EventTrigger::Compare>()) {
      c->lhs.for_each_sym(add);
      c->rhs.for_each_sym(add);
    } else if (const auto* c = ev.trigger.get_if<flat::types::EventTrigger::Condition>()) {
      c->expr.for_each_sym(add);
    }
    for (const auto& a : ev.actions) {
      // The target is only written, yet it counts as a reference: an event that assigns to an
      // undeclared symbol must be reported like one that reads it.
      add(a.target);
      a.value.for_each_sym(add);
    }
    for (const auto& [sym, expr] : ev.pre_values) {
      add(sym);
      expr.for_each_sym(add);
    }
  }
}

// Calls add(sym) for every symbol the residuals and the events read or write.
template <class F>
void for_each_referenced(const Flat& flat, F&& add) {
  // Rows come before events. `undeclared_referenced` splits the same walk in two and relies on
  // this order to fill its set alike on one thread and on several.
  for (const RExpr& row : flat.eqs) row.for_each_sym(add);
  for_each_referenced_events(flat, add);
}

}  // namespace

// Builds the two sets that `verify_undeclared_with` subtracts. `undeclared_referenced` reaches the
// same difference through a flag table, without holding every referenced symbol in a set.
std::pair<SymSet, SymSet> collect_known_and_referenced(const Flat& flat) {
  SymSet known, referenced;
  known.reserve(flat.vars.size() + flat.params.size() + 1);
  for (const auto& v : flat.vars) known.insert(v.sym);
  for (const auto& [sym, value] : flat.params) known.insert(sym);
  if (flat.time) known.insert(*flat.time);
  for_each_referenced(flat, [&](SymId s) { referenced.insert(s); });
  // The moves are needed: locals named inside a braced return are not moved implicitly, so both
  // sets would be copied.
  return {std::move(known), std::move(referenced)};
}

namespace {

// The symbols rows [from, to) read that `mark` holds as 0 or does not
// cover, each once, in the order first met.
std::vector<SymId> unmarked_in_rows(const Flat& flat, const std::vector<uint8_t>& mark, std::size_t from,
                                    std::size_t to) {
  std::vector<SymId> out;
  // Sized only at the first unmarked symbol inside the table, so a run that finds none there never
  // allocates it.
  std::vector<uint8_t> seen;
  std::unordered_set<SymId> seen_beyond;
  for (std::size_t i = from; i < to; ++i) {
    flat.eqs[i].for_each_sym([&](SymId s) {
      // `mark` is shared by the runs and must not grow here, so identifiers past its end are
      // tracked in a hash set instead of being used as an index.
      if (s.value >= mark.size()) {
        if (seen_beyond.insert(s).second) out.push_back(s);
        return;
      }
      if (mark[s.value] != 0) return;
      if (seen.empty()) seen.resize(mark.size(), 0);
      if (seen[s.value] != 0) return;
      seen[s.value] = 1;
      out.push_back(s);
    });
  }
  return out;
}

}  // namespace

// Finds the undeclared symbols with one byte per symbol identifier: declarations are marked first,
// then every reference is tested against the marks. The marks must be complete before any row is
// read, since a symbol met earlier would be reported as missing.
SymSet undeclared_referenced(const Flat& flat) {
  // 1: known; 2: referenced and not known, already reported.
  std::vector<uint8_t> mark(flat.symbols.size(), 0);
  auto at = [&](SymId s) -> uint8_t& {
    // Grows the table for identifiers past its end: with 10 entries, symbol 14 resizes it to 15.
    // Growth can move the storage, so a reference returned by `at` must not be kept across another
    // call.
    if (s.value >= mark.size()) mark.resize(static_cast<std::size_t>(s.value) + 1, 0);
    return mark[s.value];
  };
  for (const auto& v : flat.vars) at(v.sym) = 1;
  for (const auto& [sym, value] : flat.params) at(sym) = 1;
  if (flat.time) at(*flat.time) = 1;
  SymSet missing;
  const auto note = [&](SymId s) {
    uint8_t& m = at(s);
    if (m != 0) return;
    m = 2;
    missing.insert(s);
  };
  // With a single run the rows and events go straight through `note`, with no per-run lists to
  // merge.
  if (flat::row_runs::runs_for(flat.eqs.size()) <= 1) {
    for_each_referenced(flat, note);
    return missing;
  }
  // Runs of rows are read at once against the known marks; what each finds
  // is noted in run order, so the set receives its symbols in the order
  // one pass over the rows gives them. The events come after the rows.
  const auto found = flat::row_runs::map_runs(
      flat.eqs.size(), [&](std::size_t from, std::size_t to) { return unmarked_in_rows(flat, mark, from, to); });
  // Two runs may both list a symbol; the first `note` sets its mark to 2 and the later one drops
  // it. `mark` is written only here, after the runs have returned, so they read it without
  // locking.
  for (const std::vector<SymId>& run : found)
    for (SymId s : run) note(s);
  for_each_referenced_events(flat, note);
  return missing;
}

// Reports each symbol of `referenced` that is not in `known`. `known` may be empty when
// `referenced` already holds only undeclared symbols, as the result of `undeclared_referenced`
// does.
std::vector<VerifyError> verify_undeclared_with(const Flat& flat, const SymSet& known,
                                                const SymSet& referenced) {
  Findings f("verify_undeclared");
  std::vector<SymId> missing;
  for (SymId s : referenced)
    if (!known.count(s)) missing.push_back(s);
  std::sort(missing.begin(), missing.end());  // the set's order must not show

  for (SymId s : missing) {
    // An identifier outside the table has no path or scope to look up, so it skips the scope
    // lookup and is reported by its safe name alone.
    const bool in_table = s.value < flat.symbols.size();
    const std::string name = struct_layer::safe_name(flat.symbols, s);
    // Names that start with two underscores are passed over, so `__mncp_sa_1` gives no finding
    // even when undeclared.
    if (name.size() >= 2 && name.starts_with("__")) continue;
    std::string location;
    if (in_table) {
      if (const auto scope = flat.scope_of(s);
          scope && scope->value < flat.scopes.size() && !flat.scopes[scope->value].path.empty()) {
        // Joins the scope path with dots: a symbol with path {a, b, w} in scope {a, b} is reported
        // as symbol `w` in scope `a.b`.
        std::string scope_path;
        for (const auto& part : flat.scopes[scope->value].path) {
          if (!scope_path.empty()) scope_path += '.';
          scope_path += part;
        }
        const auto& path = flat.symbols.path(s);
        location = fmt::format("symbol `{}` in scope `{}`", path.empty() ? name : path.back(),
                               scope_path);
      }
    }
    if (location.empty()) location = fmt::format("symbol `{}`", name);
    f.add(Severity::Error, "I26", location, "referenced by a residual or event but never declared",
          "declare it in `<variables>`, `<parameters>`, `<discretes>`, `<events>`, or as the "
          "independent variable");
  }
  return std::move(f).into_items();
}

std::vector<VerifyError> verify_simplify_idempotent(const Flat& flat) {
  Findings f("verify_simplify");
  const std::size_t n = std::min(flat.eqs.size(), core_layer::kSimplifySample);
  for (std::size_t i = 0; i < n; ++i) {
    const RExpr s1 = flat.eqs[i].simplify();
    // The second pass is compared with the first, not with the original row: one pass may change a
    // row freely, but another must leave the result alone.
    if (s1.simplify() == s1) continue;
    f.add(Severity::Error, "I14b", fmt::format("equation {}", i),
          "`simplify` is not idempotent (sampled first 256 rows)",
          "fix the rewrite (a second pass changed the expression)");
  }
  return std::move(f).into_items();
}

std::vector<VerifyError> verify_expr_depth_guard(const Flat& flat) {
  Findings f("verify_expr_depth");
  const std::size_t n = std::min(flat.eqs.size(), core_layer::kSimplifySample);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t depth = core_layer::expr_depth(flat.eqs[i]);
    // A row exactly at the guard passes. `expr_depth` stops at the first node past it, so the
    // measured value is the guard plus one however deep the row goes: 1000001 for a guard of
    // 1000000.
    if (depth <= core_layer::kDepthGuard) continue;
    f.add(Severity::Error, "I15", fmt::format("equation {}", i),
          fmt::format("expression exceeds the depth guard ({}, measured={})",
                      core_layer::kDepthGuard, depth),
          "a rewrite likely introduced a cycle");
  }
  return std::move(f).into_items();
}

std::vector<VerifyError> verify_dimensions(const Flat& flat, const kivo_hir::Hir& hir) {
  Findings f("verify_dimensions");
  // Units come from the `<units>` block and from the types that carry one;
  // only a model with neither has its dimensional analysis skipped.
  if (hir.units.empty() && flat.declared_units.empty())
    f.add(Severity::Warning, "I27", "<units>",
          "the document declares no units; dimensional analysis is skipped for every residual",
          "add a `<units>` block so `check_dimensions` can run end-to-end");

  units::residual::SymbolUnits sym_units;
  sym_units.reserve(flat.declared_units.size());
  for (const auto& [sym, unit] : flat.declared_units) sym_units.emplace(sym, unit);
  const units::Dim time = *units::Dim::base("s");

  // Without declared units no row can report a mismatch (every symbol is
  // wild, every other dimension dimensionless): the walk is left out.
  for (std::size_t i = 0; !sym_units.empty() && i < flat.eqs.size(); ++i) {
    const auto r = units::residual::row_dim_failure(flat.eqs[i], sym_units, time, false, &flat.const_lengths);
    // Other unit errors, such as a call the unit check cannot resolve, are not disagreements
    // between two sides and give no finding here.
    if (!r || !std::holds_alternative<units::registry::UnitError::Mismatch>(r->v)) continue;
    const auto& mismatch = std::get<units::registry::UnitError::Mismatch>(r->v);
    // Declaring a unit only helps where a symbol of the row has none.
    bool all_declared = true;
    flat.eqs[i].for_each_sym([&](SymId s) {
      // The independent variable and symbols declared dimensionless need no unit, so they do not
      // turn the advice towards declaring one.
      if (s != flat.time && !flat.declared_units.contains(s) && !flat.declared_dimensionless.contains(s))
        all_declared = false;
    });
    f.add(Severity::Warning, "I27",
          fmt::format("equation {} [fp:{:016x}]", i, flat.eqs[i].fingerprint_content(flat.symbols)),
          fmt::format("the two sides of this residual disagree in dimension: {} vs {}", units::dim::to_text(mismatch.lhs),
                      units::dim::to_text(mismatch.rhs)),
          all_declared ? "every symbol of the row has a declared unit; check the equation's terms against the units "
                         "they are declared with"
                       : "declare a unit on the variable (or on the type) so dimensional analysis can run");
  }
  return std::move(f).into_items();
}

std::vector<VerifyError> verify_numeric_finite(std::span<const double> values) {
  Findings f("verify_numeric_finite");
  // Clears the sign bit, so -inf is judged exactly like inf.
  constexpr std::uint64_t kMagnitude = 0x7fffffffffffffffULL;
  const std::uint64_t largest = std::bit_cast<std::uint64_t>(std::numeric_limits<double>::max());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Without the sign, the bits of doubles order as integers: the largest finite value is
    // 0x7fefffffffffffff, infinity is the next integer, 0x7ff0000000000000, and every NaN lies
    // above that. One integer comparison therefore catches both, while the largest finite double
    // itself passes.
    if ((std::bit_cast<std::uint64_t>(values[i]) & kMagnitude) <= largest) continue;
    f.add(Severity::Error, "I29", fmt::format("unknown #{}", i),
          fmt::format("solution contains non-finite value ({})", kivo_core::number_text(values[i])),
          "check the model definition (e.g. divide-by-zero) or relax the Newton tolerance");
  }
  return std::move(f).into_items();
}

}  // namespace kivo_flat::verify::boundaries
