// Texts of SolveError: the display form users read and the debug form that
// wrapping errors quote.
#include "kivo_solve/solve/types.hpp"

#include <fmt/format.h>

#include "kivo_core/num_format.hpp"
#include "kivo_core/num_text.hpp"
#include "kivo_core/text.hpp"

namespace kivo_solve::solve::types {

using kivo_core::number_text;
using kivo_core::Sci;

namespace {

// Joins several lambdas into one visitor for std::visit. The using-declaration puts each base's
// call operator into one overload set; without it a call would be ambiguous, because the name
// would be found in several bases at once.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base list from the lambdas, so Overloaded{a, b} needs no template arguments. Taking
// them by value makes each F a plain closure type and never a reference, which could not be a base
// class.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Puts the separator before each item except the first, so an empty list gives an empty string and
// a single item comes back without a separator.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Builds the optional tail that names the skipped events. With skipped = 5 and labels {a, b} it
// gives " (a, b +3 more)"; with no labels it gives nothing, whatever the skipped count is.
std::string labels_suffix(const SolveError::NoConvergenceSkipsEvents& e) {
  if (e.labels.empty()) return {};
  std::string l = join(e.labels, ", ");
  // The comparison also guards the unsigned subtraction, which would wrap to a huge number if
  // there were more labels than skipped events.
  if (e.skipped > e.labels.size()) l += fmt::format(" +{} more", e.skipped - e.labels.size());
  return " (" + l + ")";
}

// Lists the bad rows for text(). A row (4, NaN) named "m*a = F" prints as "f[4]=NaN in `m*a = F`".
std::string entries(const SolveError::NonFiniteResidual& e) {
  std::string out;
  for (size_t k = 0; k < e.rows.size(); ++k) {
    if (k) out += ", ";
    // A value that is not NaN is printed as ±Inf without a further check, so rows must hold
    // non-finite values only. The sign of an infinity is not shown.
    out += fmt::format("f[{}]={}", e.rows[k].first, std::isnan(e.rows[k].second) ? "NaN" : "±Inf");
    // The names are matched to rows by position. They may be absent altogether until
    // with_row_names fills them, and an empty name means that no text was found for that row, so
    // both cases print the bare index.
    if (k < e.names.size() && !e.names[k].empty()) out += fmt::format(" in `{}`", e.names[k]);
  }
  return out;
}

std::string zeno_id(const ZenoEventId& z) { return fmt::format("#{} '{}'", z.idx, z.name); }

// Condenses the event sequence into hit counts per event plus the indices of the latest hits.
// Indices 2, 5, 2 give "#2 (2 hits), #5 (1 hits)", with each name after its index, and then "last
// hits: 2,5,2". With no events only the "last hits" label remains.
std::string zeno_summary(const SolveError::Zeno& z) {
  // Holds pointers into z.events, which is valid because z outlives this call and is not changed
  // during it. Entries stay in order of first appearance, so the same sequence always gives the
  // same text.
  std::vector<std::pair<const ZenoEventId*, uint64_t>> hits;
  for (const auto& ev : z.events) {
    // Events are grouped by idx alone; if names differ under one idx, the name of its first hit is
    // the one shown.
    auto it = std::find_if(hits.begin(), hits.end(), [&](const auto& h) { return h.first->idx == ev.idx; });
    if (it == hits.end()) hits.push_back({&ev, 1});
    else ++it->second;
  }
  std::string out;
  if (hits.size() == 1) {
    out += fmt::format("; chattering event: {} ({} hits)", zeno_id(*hits[0].first), hits[0].second);
  } else if (hits.size() > 1) {
    out += "; chattering events: ";
    for (size_t i = 0; i < hits.size(); ++i) {
      if (i) out += ", ";
      out += fmt::format("{} ({} hits)", zeno_id(*hits[i].first), hits[i].second);
    }
  }
  out += "; last hits: ";
  const size_t n = z.events.size();
  // Keeps the last eight hits: with n = 11, from is 3 and indices 3 to 10 are printed. The test
  // keeps n - 8 from wrapping when there are fewer than eight.
  const size_t from = n > 8 ? n - 8 : 0;
  for (size_t i = from; i < n; ++i) {
    // Compares with from and not with 0, since the first printed element may lie in the middle of
    // the sequence.
    if (i > from) out += ",";
    out += fmt::format("{}", z.events[i].idx);
  }
  if (n > 8) out += ",…";
  return out;
}

// Brings its own leading comma, so callers can place it directly after the time and the sentence
// still reads correctly when no event is known.
std::string event_clause(const std::optional<std::string>& event) {
  return event ? fmt::format(", event='{}'", *event) : std::string();
}

// Debug form of the values inside an error.
std::string dbg(uint64_t v) { return fmt::format("{}", v); }
// Needed for 32-bit fields such as NonFiniteResidual::iter: without an exact match, the uint64_t
// and double overloads would be equally good conversions and the call would be ambiguous.
std::string dbg(uint32_t v) { return fmt::format("{}", v); }
std::string dbg(double v) { return kivo_core::text::debug_number(v); }
std::string dbg(const std::string& s) { return kivo_core::text::debug_quoted(s); }

std::string_view eval_kind_name(EvalError::Kind k) {
  switch (k) {
    case EvalError::Kind::UnknownFunction: return "UnknownFunction";
    case EvalError::Kind::OpaqueDerivative: return "OpaqueDerivative";
    case EvalError::Kind::Extern: return "Extern";
    case EvalError::Kind::PfoBodyExpr: return "PfoBodyExpr";
    case EvalError::Kind::Property: return "Property";
    case EvalError::Kind::BuiltinDomain: return "BuiltinDomain";
  }
  // Reached only if the value matches none of the enumerators above; it keeps the function from
  // running off its end without a return value.
  return "UnknownFunction";
}
// Prints the kind and then the text in debug form, unlike text(), which leaves the wording of an
// evaluation error to kivo_eval::render.
std::string dbg(const EvalError& e) { return fmt::format("{}({})", eval_kind_name(e.kind), dbg(e.text)); }
std::string dbg(const std::optional<std::string>& s) { return s ? "Some(" + dbg(*s) + ")" : "None"; }
std::string dbg(const std::pair<uint64_t, double>& p) { return "(" + dbg(p.first) + ", " + dbg(p.second) + ")"; }
std::string dbg(const NewtonFail& n) {
  return fmt::format("NewtonFail {{ m: {}, iters: {}, f0: {}, f_end: {} }}", n.m, n.iters, dbg(n.f0), dbg(n.f_end));
}
std::string dbg(const ZenoEventId& z) { return fmt::format("ZenoEventId {{ idx: {}, name: {} }}", z.idx, dbg(z.name)); }
// Declared ahead of its definition because the UnmatchedKind overload below prints lists, while
// the definition in turn has to come after the element overloads.
template <class T>
std::string dbg(const std::vector<T>& items);
// Follows the same shape as the error itself: a case without data is a bare name, the others list
// their fields. The chain runs from a list of UnmatchedUnknown through each reason down to the
// lists inside it.
std::string dbg(const kivo_flat::structure::UnmatchedKind& k) {
  using K = kivo_flat::structure::UnmatchedKind;
  return std::visit(Overloaded{
                        [](const K::Unreferenced&) { return std::string("Unreferenced"); },
                        [](const K::Tied& t) {
                          return fmt::format("Tied {{ rows: {}, partners: {}, holder: {} }}", dbg(t.rows),
                                             dbg(t.partners), dbg(t.holder));
                        },
                        [](const K::Contested& c) { return fmt::format("Contested {{ rows: {} }}", dbg(c.rows)); },
                    },
                    k.v);
}
std::string dbg(const UnmatchedUnknown& u) {
  return fmt::format("UnmatchedUnknown {{ path: {}, reason: {} }}", dbg(u.path), dbg(u.reason));
}
// Stays below the other dbg overloads. Element types such as uint64_t, std::string and std::pair
// do not lead argument-dependent lookup into this namespace, so for them the call in the loop
// finds only overloads declared before this point. Add a new element overload above it.
template <class T>
std::string dbg(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += dbg(items[i]);
  }
  return out + "]";
}

// "Name { a: 1, b: 2 }" from (field name, debug value) pairs.
std::string fields(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fs) {
  std::string out(name);
  out += " { ";
  bool first = true;
  for (const auto& [k, v] : fs) {
    if (!first) out += ", ";
    first = false;
    out += k;
    out += ": ";
    out += v;
  }
  return out + " }";
}

// Collapses whitespace runs to one blank, trims, and cuts to 200 characters.
std::string row_name_text(std::string_view raw) {
  std::string out;
  bool pending_blank = false;
  for (char c : raw) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // Only remembers that a blank is due. It stays false while nothing has been written, which
      // drops leading whitespace, and a blank still pending at the end is never written, which
      // drops trailing whitespace. "  a \n b " becomes "a b".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out += c;
  }
  size_t chars = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    // Skips UTF-8 continuation bytes (bit pattern 10xxxxxx), so the limit counts code points and
    // not bytes.
    if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
    // Fires at the first byte of the 201st character, so the cut never splits a multi-byte
    // sequence, and a text of exactly 200 characters is returned whole without the ellipsis.
    if (chars == 200) return out.substr(0, i) + "…";
    ++chars;
  }
  return out;
}

}  // namespace

// Dispatches on the alternative held in v. There is no catch-all handler, so a new alternative in
// the variant does not compile until it gets a case here and in debug().
std::string SolveError::text() const {
  using E = SolveError;
  return std::visit(
      Overloaded{
          [](const E::NotSquare& e) { return fmt::format("not square: {} equations vs {} unknowns", e.eqs, e.unknowns); },
          [](const E::UnknownSolver& e) {
            return fmt::format(
                "schedule segment {}: unknown solver `{}` — refusing to run the segment on the default integrator "
                "instead (known: {})",
                e.segment, e.name, kKnownSolvers);
          },
          [](const E::NoConvergence& e) {
            return fmt::format("did not converge ({} iters, |F|={})", e.iters, Sci{e.residual, 3});
          },
          [](const E::NoConvergenceSkipsEvents& e) {
            // The placeholders are filled purely by position, and the label tail follows the total
            // directly: "skip 2 events of 5 (a, b)". Keep the argument order in step with the
            // wording.
            return fmt::format(
                "implicit DAE step did not converge at t={} s (dt={} s; Newton m={}, budget {} iters, |F| {} → {}) — "
                "refusing the explicit fallback: explicit fallback would silently skip {} events of {}{} — retry "
                "with a smaller step (--steps), or drop the events",
                number_text(e.t), number_text(e.dt), e.newton.m, e.newton.iters, Sci{e.newton.f0, 3},
                Sci{e.newton.f_end, 3}, e.skipped, e.total, labels_suffix(e));
          },
          [](const E::Singular&) { return std::string("singular Jacobian"); },
          [](const E::NonFiniteResidual& e) {
            return fmt::format(
                "non-finite residual at iteration {} ({}) — this is usually an initial guess on a division by zero "
                "(e.g. `n/volume` with `volume` left at 0.0), not a singular Jacobian; give the offending variable "
                "an `initial=` or a type `default=`",
                e.iter, entries(e));
          },
          [](const E::Eval& e) { return kivo_eval::render(e.error); },
          [](const E::JacobianEval& e) {
            return fmt::format("symbolic Jacobian entry (row {}, column {} `{}`) failed to evaluate: {}", e.row, e.col,
                               e.column, kivo_eval::render(e.source));
          },
          [](const E::UnsupportedDerivative&) {
            return std::string("unsupported derivative (only `Der(state)` leaves are handled)");
          },
          [](const E::EventBudget& e) {
            return fmt::format("event budget exhausted at t={}{}, round={}", Sci{e.t, 6}, event_clause(e.event),
                               e.round);
          },
          [](const E::TrajectoryBudget& e) {
            // Shared by both wordings below, so the advice stays the same whether the run was
            // refused at the start or stopped on the way.
            constexpr std::string_view kSuggestions =
                "Suggestions: shorten the `--tspan` window or reduce `--steps` (fewer output points); library "
                "callers can thin the output with `SimBudget::save_every` (store 1 of every k points). Raising the "
                "limit buys memory, not correctness.";
            // The flag decides what points means in the sentence: a forecast ("would store") or a
            // count already reached ("stored").
            if (e.before_run) {
              return fmt::format(
                  "trajectory budget (T-SIM-BUDGET): simulate over the tspan [{}, {}] would store {} points, over "
                  "the limit of {} (`SimBudget::max_points`). The trajectory is held fully in memory — this is a "
                  "hard guardrail: the run refuses to start instead of silently truncating or OOMing. {}",
                  number_text(e.t0), number_text(e.t1), e.points, e.limit, kSuggestions);
            }
            return fmt::format(
                "trajectory budget (T-SIM-BUDGET): simulate over the tspan [{}, {}] stored {} points, over the limit "
                "of {} (`SimBudget::max_points`). The trajectory is held fully in memory and only grows from here — "
                "this is a hard guardrail: the run refuses to continue instead of silently truncating or OOMing. {}",
                number_text(e.t0), number_text(e.t1), e.points, e.limit, kSuggestions);
          },
          [](const E::StepCollapse& e) {
            // The time is passed twice because the message mentions it twice and the placeholders
            // take their arguments in order.
            return fmt::format(
                "step collapse (T-SIM-BUDGET): at t={} the adaptive step size stayed at/below the floor {} s for {} "
                "consecutive steps (last h={}) — the model is stiff or chattering at this instant (switch / ifelse "
                "sliding mode). Suggestions: inspect the switching logic near t={}, shorten the tspan, or relax the "
                "tolerance target so the adaptive controller can hold a larger step. Without this guardrail the "
                "explicit integrator accepts every sub-floor step and stores each one in memory (unbounded).",
                Sci{e.t, 6}, Sci{e.floor, 1}, e.streak, Sci{e.h, 6}, Sci{e.t, 6});
          },
          [](const E::Structure& e) { return "structural: " + e.text; },
          [](const E::StructurallySingular& e) {
            // The first line gives both counts, even when one is zero; each list below it is added
            // only if it has entries, so no heading stands without items.
            std::string out =
                fmt::format("pantelides: structurally singular: {} unmatched unknown(s), {} redundant equation(s)",
                            e.missing.size(), e.redundant.size());
            if (!e.missing.empty()) {
              out += "\n  unmatched unknowns:";
              for (const auto& m : e.missing)
                out += fmt::format("\n    · `{}` — {}", m.path, kivo_flat::structure::to_text(m.reason));
            }
            if (!e.redundant.empty()) {
              out += "\n  redundant equations:";
              for (const auto& r : e.redundant) out += fmt::format("\n    · `{}`", r);
            }
            return out;
          },
          [](const E::MnpUnconverged& e) {
            return fmt::format("MNCP Patrinos miss-tol failed: {} ({} iters, |F|={}, {} pairs)", e.reason, e.iters,
                               Sci{e.residual, 3}, e.pairs);
          },
          [](const E::EventGuardNonFinite& e) {
            return fmt::format(
                "event guard non-finite at t={}{} — residual evaluated to NaN or ±Inf; check the condition expression",
                Sci{e.t, 6}, event_clause(e.event));
          },
          [](const E::Zeno& e) {
            return fmt::format("Zeno phenomenon at t={}: {} consecutive events within EVENT_TIME_EPS{}", Sci{e.t, 6},
                               e.count, zeno_summary(e));
          },
      },
      v);
}

// Each case names its fields in the order the struct declares them, which can differ from the
// order in text(): UnknownSolver prints name before segment here.
std::string SolveError::debug() const {
  using E = SolveError;
  return std::visit(
      Overloaded{
          [](const E::NotSquare& e) { return fields("NotSquare", {{"eqs", dbg(e.eqs)}, {"unknowns", dbg(e.unknowns)}}); },
          [](const E::UnknownSolver& e) {
            return fields("UnknownSolver", {{"name", dbg(e.name)}, {"segment", dbg(e.segment)}});
          },
          [](const E::NoConvergence& e) {
            // Also carries m and f0, which the text() form of this error leaves out.
            return fields("NoConvergence", {{"iters", dbg(e.iters)},
                                            {"residual", dbg(e.residual)},
                                            {"m", dbg(e.m)},
                                            {"f0", dbg(e.f0)}});
          },
          [](const E::NoConvergenceSkipsEvents& e) {
            return fields("NoConvergenceSkipsEvents", {{"t", dbg(e.t)},
                                                       {"dt", dbg(e.dt)},
                                                       {"total", dbg(e.total)},
                                                       {"skipped", dbg(e.skipped)},
                                                       {"labels", dbg(e.labels)},
                                                       {"newton", dbg(e.newton)}});
          },
          [](const E::Singular&) { return std::string("Singular"); },
          [](const E::NonFiniteResidual& e) {
            return fields("NonFiniteResidual", {{"iter", dbg(e.iter)}, {"rows", dbg(e.rows)}, {"names", dbg(e.names)}});
          },
          [](const E::Eval& e) { return "Eval(" + dbg(e.error) + ")"; },
          [](const E::JacobianEval& e) {
            return fields("JacobianEval", {{"row", dbg(e.row)},
                                           {"col", dbg(e.col)},
                                           {"column", dbg(e.column)},
                                           {"source", dbg(e.source)}});
          },
          [](const E::UnsupportedDerivative&) { return std::string("UnsupportedDerivative"); },
          [](const E::EventBudget& e) {
            return fields("EventBudget", {{"t", dbg(e.t)}, {"round", dbg(e.round)}, {"event", dbg(e.event)}});
          },
          [](const E::TrajectoryBudget& e) {
            // The before_run flag is not printed, so a refused run and a stopped run with equal
            // numbers give the same debug text.
            return fields("TrajectoryBudget",
                          {{"t0", dbg(e.t0)}, {"t1", dbg(e.t1)}, {"points", dbg(e.points)}, {"limit", dbg(e.limit)}});
          },
          [](const E::StepCollapse& e) {
            return fields("StepCollapse",
                          {{"t", dbg(e.t)}, {"h", dbg(e.h)}, {"floor", dbg(e.floor)}, {"streak", dbg(e.streak)}});
          },
          [](const E::Structure& e) { return "Structure(" + dbg(e.text) + ")"; },
          [](const E::StructurallySingular& e) {
            return fields("StructurallySingular", {{"missing", dbg(e.missing)}, {"redundant", dbg(e.redundant)}});
          },
          [](const E::MnpUnconverged& e) {
            return fields("MnpUnconverged", {{"iters", dbg(e.iters)},
                                             {"residual", dbg(e.residual)},
                                             {"pairs", dbg(e.pairs)},
                                             {"reason", dbg(e.reason)}});
          },
          [](const E::EventGuardNonFinite& e) {
            return fields("EventGuardNonFinite", {{"t", dbg(e.t)}, {"event", dbg(e.event)}});
          },
          [](const E::Zeno& e) {
            return fields("Zeno", {{"t", dbg(e.t)}, {"count", dbg(e.count)}, {"events", dbg(e.events)}});
          },
      },
      v);
}

// Callable only on an rvalue, as in std::move(err).with_row_names(f), because the error is filled
// in place and then moved into the result. The callback runs once per row, in order, and receives
// the row position stored in the pair, not the index within the list.
SolveError SolveError::with_row_names(const std::function<std::optional<std::string>(uint64_t)>& name) && {
  auto* nf = std::get_if<NonFiniteResidual>(&v);
  // Names that are already present are kept, so passing an error through here a second time does
  // not replace the first caller's names.
  if (!nf || !nf->names.empty()) return std::move(*this);
  nf->names.reserve(nf->rows.size());
  for (const auto& [pos, value] : nf->rows) {
    auto text = name(pos);
    // A row without a text still gets an empty entry. Skipping it would shift the later names onto
    // the wrong rows, since entries() pairs both lists by index.
    nf->names.push_back(text ? row_name_text(*text) : std::string());
  }
  // The explicit move is needed because *this is an lvalue even in an rvalue-qualified method;
  // without it the whole error would be copied.
  return std::move(*this);
}

// Translates the outcomes of the dense LU into this error type. The first two have direct
// counterparts, while a non-finite pivot becomes a Structure text, so it must not be looked for
// with is<Singular>() or is<NonFiniteResidual>().
SolveError SolveError::from(const kivo_numeric::dense_lu::DenseLuError& e) {
  namespace lu = kivo_numeric::dense_lu;
  return std::visit(Overloaded{
                        [](const lu::NotSquare& n) { return SolveError(NotSquare{n.equations, n.unknowns}); },
                        [](const lu::Singular&) { return SolveError(Singular{}); },
                        [](const lu::NonFinite& n) {
                          // text() puts "structural: " in front, so position 3 reads "structural:
                          // dense LU: non-finite pivot at column 3 (...)".
                          return SolveError(Structure{fmt::format(
                              "dense LU: non-finite pivot at column {} (a NaN or Inf entered the Jacobian)",
                              n.position)});
                        },
                    },
                    e);
}

}  // namespace kivo_solve::solve::types
