// Rendering of the optimisation report and reconstruction of eliminated
// values by sweeps over the pending definitions.
#include "kivo_structure/opt/report.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kivo_core/num_text.hpp"
#include "kivo_core/sink.hpp"
#include "kivo_eval/eval.hpp"

namespace kivo_structure::opt::report {

namespace {
// Caps the eliminated lines only; pass, dead and note lines are always written in full. With 101
// eliminated unknowns, explain prints 100 of them and then a line for the 1 left over; with
// exactly 100 that extra line is absent.
constexpr std::size_t kMaxEliminatedLines = 100;
}  // namespace

std::string explain(const OptReport& report, const Flat& flat) {
  std::string out = fmt::format("[opt] KIVO_OPT={}  vars {} -> {}  eqs {} -> {}\n", report.level.name(),
                                report.vars_before, report.vars_after, report.eqs_before, report.eqs_after);
  for (const auto& p : report.passes) out += fmt::format("[opt] {}\n", p);
  std::size_t shown = 0;
  for (const auto& [sym, def] : report.eliminated) {
    if (shown == kMaxEliminatedLines) break;
    out += fmt::format("[opt]   eliminated `{}` := {}\n", flat.symbols.dotted(sym), def.render(flat.symbols));
    ++shown;
  }
  if (report.eliminated.size() > kMaxEliminatedLines)
    out += fmt::format("[opt]   ... (+{} more eliminated)\n", report.eliminated.size() - kMaxEliminatedLines);
  for (const auto& [sym, start] : report.dead)
    out += fmt::format("[opt]   dead `{}` (init {})\n", flat.symbols.dotted(sym), kivo_core::number_text(start));
  for (const auto& n : report.notes) out += fmt::format("[opt]   note: {}\n", n);
  return out;
}

void emit(const OptReport& report, const Flat& flat) { kivo_core::sink::write(explain(report, flat)); }

// Seeds a table indexed by symbol with the parameters, the time and the solution, then evaluates
// the eliminated definitions over it until a sweep gains nothing. A short solution or derivative
// span is an error before anything is indexed, while a definition that cannot be evaluated only
// costs its unknown the start value and an entry in `unresolved`.
kivo_core::Result<Reconstruction, std::string> reconstruct(std::span<const VarInfo> wanted, const Flat& simplified,
                                                           const OptReport& report,
                                                           std::span<const double> solution,
                                                           const Point& point) {
  const std::size_t n_vars = simplified.vars.size();
  if (solution.size() < n_vars)
    return kivo_core::err(fmt::format("reconstruct: the solution has {} value(s) but the simplified model has {} unknown(s)",
                                      solution.size(), n_vars));
  if (point.derivatives && point.derivatives->size() < n_vars)
    return kivo_core::err(fmt::format(
        "reconstruct: the point has {} derivative value(s) but the simplified model has {} unknown(s)",
        point.derivatives->size(), n_vars));

  const std::size_t n = simplified.symbols.size();
  std::vector<double> values(n, 0.0), derivs(n, 0.0);
  std::vector<bool> known(n, false);
  // Symbols beyond the table are dropped silently, so a bad id never writes out of range. `known`
  // is kept apart from the value because 0.0 is also a legitimate result.
  auto set = [&](SymId s, double v) {
    if (s.value < n) {
      values[s.value] = v;
      known[s.value] = true;
    }
  };
  // The order matters for a symbol set more than once: the time overrides a parameter, and a
  // solution entry overrides both.
  for (const auto& [s, v] : simplified.params) set(s, v);
  if (simplified.time) set(*simplified.time, point.time.value_or(0.0));
  for (std::size_t i = 0; i < n_vars; ++i) {
    const SymId s = simplified.vars[i].sym;
    set(s, solution[i]);
    // Symbols that are not unknowns of the simplified model keep derivative 0, as do all symbols
    // when the point is steady.
    if (point.derivatives && s.value < n) derivs[s.value] = (*point.derivatives)[i];
  }
  // A transient point without derivative values cannot evaluate derivatives.
  const bool derivatives_unknown = point.time.has_value() && !point.derivatives.has_value();

  struct Pending {
    SymId sym;
    const kivo_core::RExpr* def;
    std::string reason;
  };
  std::vector<Pending> pending;
  pending.reserve(report.eliminated.size());
  for (const auto& [s, def] : report.eliminated) pending.push_back({s, &def, {}});
  bool progress = true;
  // The definitions may come in any dependency order. With a := b, b := 2·c and c = 1.75, the
  // first sweep defers a and sets b = 3.5, and the second sets a = 3.5. A sweep without progress
  // ends the loop, so definitions that read each other in a circle stay pending instead of looping
  // forever.
  while (!pending.empty() && progress) {
    progress = false;
    std::vector<Pending> next;
    for (Pending& p : pending) {
      std::optional<SymId> missing;
      // Keeps just the first symbol without a value, which is enough for the message. The bounds
      // test has to come before the lookup in `known`.
      p.def->for_each_sym([&](SymId s) {
        if (!missing && (s.value >= n || !known[s.value])) missing = s;
      });
      if (missing) {
        // The reason is overwritten on each sweep, so the one reported comes from the last
        // attempt. A symbol beyond the table has no name to look up and is shown as `?`.
        p.reason = fmt::format("its definition reads `{}`, which has no value",
                               missing->value < n ? simplified.symbols.dotted(*missing) : std::string("?"));
        next.push_back(std::move(p));
        continue;
      }
      bool reads_derivative = false;
      p.def->for_each_deriv([&](SymId, uint32_t) { reads_derivative = true; });
      if (reads_derivative && derivatives_unknown) {
        p.reason = "its definition reads a derivative and the point carries no derivative values";
        next.push_back(std::move(p));
        continue;
      }
      const kivo_eval::Env env{values, derivs, kivo_eval::RuntimeContext::capture(simplified.foreign_objects)};
      const auto v = kivo_eval::eval(*p.def, env);
      // A failed evaluation stays pending like a missing input and is tried again as long as other
      // definitions make progress.
      if (!v.ok()) {
        p.reason = kivo_eval::render(v.error());
        next.push_back(std::move(p));
        continue;
      }
      set(p.sym, v.value());
      progress = true;
    }
    pending = std::move(next);
  }

  // Definitions never evaluated: their unknowns keep the start value and are
  // listed with the reason.
  std::vector<const Pending*> failed(n, nullptr);
  // These pointers refer to elements of `pending`, which must not change from here until the
  // reasons have been copied out.
  for (const Pending& p : pending)
    if (p.sym.value < n) failed[p.sym.value] = &p;
  Reconstruction out;
  out.values.reserve(wanted.size());
  for (const auto& w : wanted) {
    if (w.sym.value < n && known[w.sym.value]) {
      out.values.push_back(values[w.sym.value]);
      continue;
    }
    out.values.push_back(w.start);
    // An unknown with neither a value nor a pending definition, such as one removed as dead, takes
    // its start value without being listed. A wanted unknown given twice is listed twice if it
    // failed.
    if (w.sym.value < n && failed[w.sym.value]) out.unresolved.push_back({w.sym, failed[w.sym.value]->reason});
  }
  return out;
}

// Does the work that is the same for every point: finds each symbol's base, walks the definitions
// the wanted unknowns need, and stores what fill must read. It ends in one of three forms:
// definitions to sweep, a plain gather of solution entries, or a gather over mixed bases.
Reconstructor::Reconstructor(std::span<const VarInfo> wanted, const Flat& simplified, const OptReport& report)
    : foreign_objects_(simplified.foreign_objects), n_vars_(simplified.vars.size()) {
  const std::size_t n = simplified.symbols.size();
  // Without eliminated definitions nothing is swept: the per-symbol value,
  // definition and derivative tables are not made, and a wanted parameter's
  // value is read from the model's parameters.
  const bool eliminated = !report.eliminated.empty();
  if (eliminated) values_.assign(n, 0.0);

  // The base of every symbol, in reconstruct's order of setting: parameters,
  // the time, then the unknowns (a later setting wins). A parameter's value
  // waits in the value table.
  std::vector<Base::Kind> kind(n, Base::Kind::None);
  std::vector<uint32_t> var_of(n, 0);
  for (const auto& [sym, v] : simplified.params) {
    if (sym.value >= n) continue;
    kind[sym.value] = Base::Kind::Param;
    if (eliminated) values_[sym.value] = v;
  }
  if (simplified.time && simplified.time->value < n) kind[simplified.time->value] = Base::Kind::Time;
  for (std::size_t i = 0; i < n_vars_; ++i) {
    const std::size_t s = simplified.vars[i].sym.value;
    if (s >= n) continue;
    kind[s] = Base::Kind::Var;
    var_of[s] = static_cast<uint32_t>(i);
  }

  // The definitions the wanted unknowns depend on, transitively.
  std::vector<const kivo_core::RExpr*> def_of(eliminated ? n : 0, nullptr);
  // Points into the report's own expressions, as do the stored definitions, so the report must
  // stay in place.
  for (const auto& [sym, def] : report.eliminated)
    if (sym.value < n) def_of[sym.value] = &def;
  std::vector<char> touched(eliminated ? n : 0, 0), deriv_touched(eliminated ? n : 0, 0);
  std::vector<std::size_t> stack;
  // A symbol is stacked only the first time it is met, so shared inputs are walked once and
  // circular definitions cannot keep the walk going.
  auto touch = [&](std::size_t s) {
    if (eliminated && s < n && !touched[s]) {
      touched[s] = 1;
      stack.push_back(s);
    }
  };
  wanted_.reserve(wanted.size());
  for (const auto& w : wanted) {
    wanted_.push_back({w.sym.value < n ? std::optional<std::size_t>(w.sym.value) : std::nullopt, w.start});
    touch(w.sym.value);
  }
  // If only d is wanted, with d := s' + b and b := t·√c·k, the walk reaches b through d and then
  // t, c and k through b. Definitions it never reaches are left out of every later sweep.
  while (!stack.empty()) {
    const std::size_t s = stack.back();
    stack.pop_back();
    if (!eliminated || def_of[s] == nullptr) continue;
    def_of[s]->for_each_sym([&](SymId r) { touch(r.value); });
    def_of[s]->for_each_deriv([&](SymId r, uint32_t) {
      if (r.value < n && !deriv_touched[r.value]) {
        deriv_touched[r.value] = 1;
        // Stays empty when the symbol is not an unknown of the simplified model; fill then gives
        // its derivative as 0.
        std::optional<std::size_t> entry;
        if (kind[r.value] == Base::Kind::Var) entry = var_of[r.value];
        deriv_reads_.push_back({r.value, entry});
      }
    });
  }
  // Goes through the report again rather than using the order of the walk, so that fill evaluates
  // in the same order as reconstruct.
  for (const auto& [sym, def] : report.eliminated) {
    if (sym.value >= n || !touched[sym.value]) continue;
    Definition d;
    d.sym = sym.value;
    d.def = &def;
    def.for_each_sym([&](SymId r) {
      if (r.value >= n) d.beyond = true;
      else d.reads.push_back(r.value);
    });
    def.for_each_deriv([&](SymId, uint32_t) { d.reads_derivative = true; });
    definitions_.push_back(std::move(d));
  }
  pending_.assign(definitions_.size(), 0);
  // The known and derivative tables are needed only when something is swept.
  if (!definitions_.empty()) {
    derivs_.assign(n, 0.0);
    known_.assign(n, 0);
    for (std::size_t s = 0; s < n; ++s) {
      if (!touched[s]) continue;
      Base b;
      b.sym = s;
      b.kind = kind[s];
      // The parameter value is copied out now because fill overwrites the value table at each
      // point. For other kinds this field is not read.
      b.param = values_[s];
      b.var = var_of[s];
      bases_.push_back(b);
    }
  } else if (std::all_of(wanted_.begin(), wanted_.end(),
                         [&](const Wanted& w) { return w.sym && kind[*w.sym] == Base::Kind::Var; })) {
    // Every wanted base is a solution entry: the entries say all the bases
    // would say.
    wanted_entries_.reserve(wanted_.size());
    for (const Wanted& w : wanted_) wanted_entries_.push_back(var_of[*w.sym]);
    // This branch also takes an empty wanted list, for which all_of is true; fill then writes
    // nothing.
    gather_only_ = true;
  } else {
    wanted_bases_.reserve(wanted_.size());
    for (const Wanted& w : wanted_) {
      Base b;
      if (w.sym) {
        b.sym = *w.sym;
        b.kind = kind[*w.sym];
        if (b.kind == Base::Kind::Param)
          b.param = eliminated ? values_[*w.sym] : *simplified.params.get(SymId{static_cast<uint32_t>(*w.sym)});
        b.var = var_of[*w.sym];
      }
      // With the start value stored here, fill can treat an unknown base exactly like a parameter.
      if (b.kind == Base::Kind::None) b.param = w.start;
      wanted_bases_.push_back(b);
    }
  }
  if (definitions_.empty()) {
    // A point is then one gather over the wanted entries or bases: the
    // value table and the wanted symbols are not read again, and a large
    // network's run holds the reconstructor for its whole integration.
    std::vector<double>().swap(values_);
    std::vector<Wanted>().swap(wanted_);
  }
}

// The constructor fills at most one of the three lists, so their union is the set for the form in
// use. Wanted entries 1, 0, 1 come out as 0, 1.
std::vector<std::size_t> Reconstructor::solution_entries() const {
  std::vector<std::size_t> out;
  if (gather_only_) out = wanted_entries_;
  for (const std::vector<Base>* list : {&bases_, &wanted_bases_})
    for (const Base& b : *list)
      if (b.kind == Base::Kind::Var) out.push_back(b.var);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Overwrites the member tables at each point, so one reconstructor must not run two fills at the
// same time. Unlike reconstruct it gives no reasons: an unknown that stays unresolved gets its
// start value and the call still succeeds.
kivo_core::Result<void, std::string> Reconstructor::fill(std::span<const double> solution, const Point& point,
                                                         std::span<double> out) {
  if (solution.size() < n_vars_)
    return kivo_core::err(fmt::format(
        "reconstruct: the solution has {} value(s) but the simplified model has {} unknown(s)", solution.size(),
        n_vars_));
  if (point.derivatives && point.derivatives->size() < n_vars_)
    return kivo_core::err(fmt::format(
        "reconstruct: the point has {} derivative value(s) but the simplified model has {} unknown(s)",
        point.derivatives->size(), n_vars_));
  if (definitions_.empty()) {
    if (gather_only_) {
      // Writes no further than the shorter of the two, so an output that is too small is filled in
      // part.
      const std::size_t count = std::min(wanted_entries_.size(), out.size());
      for (std::size_t i = 0; i < count; ++i) out[i] = solution[wanted_entries_[i]];
      return {};
    }
    for (std::size_t i = 0; i < wanted_bases_.size() && i < out.size(); ++i) {
      const Base& b = wanted_bases_[i];
      switch (b.kind) {
        case Base::Kind::None:
        case Base::Kind::Param: out[i] = b.param; break;
        case Base::Kind::Time: out[i] = point.time.value_or(0.0); break;
        case Base::Kind::Var: out[i] = solution[b.var]; break;
      }
    }
    return {};
  }
  // Resets every symbol the sweep can read or write. Without this, a result from the previous
  // point would still count as known and hide a definition that fails at this one.
  for (const Base& b : bases_) {
    switch (b.kind) {
      case Base::Kind::None: values_[b.sym] = 0.0; break;
      case Base::Kind::Param: values_[b.sym] = b.param; break;
      case Base::Kind::Time: values_[b.sym] = point.time.value_or(0.0); break;
      case Base::Kind::Var: values_[b.sym] = solution[b.var]; break;
    }
    known_[b.sym] = b.kind != Base::Kind::None;
  }
  // Covers each derivative the needed definitions read, so no value from an earlier point remains.
  for (const auto& [s, entry] : deriv_reads_)
    derivs_[s] = point.derivatives && entry ? (*point.derivatives)[*entry] : 0.0;
  const bool derivatives_unknown = point.time.has_value() && !point.derivatives.has_value();

  // reconstruct's sweeps over the needed definitions: a definition is
  // evaluated once everything it reads has a value.
  std::fill(pending_.begin(), pending_.end(), 1);
  std::size_t left = definitions_.size();
  bool progress = true;
  while (left > 0 && progress) {
    progress = false;
    for (std::size_t k = 0; k < definitions_.size(); ++k) {
      if (!pending_[k]) continue;
      const Definition& d = definitions_[k];
      // Such a definition stays pending for good. It never sets `progress`, so it cannot keep the
      // loop running.
      if (d.beyond) continue;
      bool ready = true;
      for (std::size_t r : d.reads) ready = ready && known_[r];
      if (!ready || (d.reads_derivative && derivatives_unknown)) continue;
      const kivo_eval::Env env{values_, derivs_, kivo_eval::RuntimeContext::capture(foreign_objects_)};
      const auto v = kivo_eval::eval(*d.def, env);
      if (!v.ok()) continue;
      // Stored at once, so a later definition in the same sweep can use it. With t = 0.5, c = 9, k
      // = 3 and s' = 4, b := t·√c·k gives 4.5, and d := s' + b then gives 8.5.
      values_[d.sym] = v.value();
      known_[d.sym] = 1;
      pending_[k] = 0;
      --left;
      progress = true;
    }
  }
  for (std::size_t i = 0; i < wanted_.size() && i < out.size(); ++i) {
    const auto& w = wanted_[i];
    // The symbol is tested first because a wanted unknown beyond the table has no index to look
    // up.
    out[i] = w.sym && known_[*w.sym] ? values_[*w.sym] : w.start;
  }
  return {};
}

}  // namespace kivo_structure::opt::report
