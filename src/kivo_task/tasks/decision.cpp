/*
 * Picks one candidate from a decision task, by a single value or by two objectives. The objective
 * text gives the direction and an optional archive bound, and each candidate's bounds give its
 * primary and, when they differ, its secondary value. Single values are compared directly; pairs
 * go either through a full non-dominated front or, with a bound, through an archive that evicts
 * the most crowded point. Both pair routes only minimise, so they work on a negated copy under
 * "max", and the results are read back from the original candidates by index.
 */
#include "kivo_task/tasks/decision.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "kivo_core/text.hpp"
#include "kivo_task/text.hpp"

namespace kivo_task::tasks::decision {

namespace {

using kivo_core::err;
using kivo_core::Result;

constexpr std::string_view kKind = "decision";
// The crowding distance of a boundary point, which protects it from eviction while another point
// has a finite distance.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The IEEE 754 total order (-0 before +0, NaN by sign at the ends).
bool total_less(double a, double b) {
  // Maps the bit pattern to an integer that sorts like the number. Negative doubles grow in
  // magnitude with their bits, so all bits but the sign are inverted: −0.0 becomes −1, just below
  // +0.0 at 0.
  auto key = [](double v) {
    int64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits < 0 ? ~bits ^ std::numeric_limits<int64_t>::min() : bits;
  };
  auto ka = key(a), kb = key(b);
  return ka < kb;
}

// Unicode white space as the objective grammar splits it (the ASCII set,
// NEL, NBSP and the general-punctuation spaces).
size_t space_len(std::string_view s, size_t i) {
  const auto cp = kivo_core::text::decode_utf8(s, i);
  // Returns the width in bytes of the white space at `i`, or 0 for anything else, including
  // malformed UTF-8, which therefore stays inside a token.
  if (!cp.valid) return 0;
  const char32_t c = cp.cp;
  const bool space = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
                     (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
                     c == 0x3000;
  return space ? cp.len : 0;
}

// Commas separate tokens just as white space does, and empty pieces are dropped, so `min,,
// pareto-max=3` yields two tokens. The views point into `text` and are valid only as long as it
// is.
std::vector<std::string_view> tokens_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  auto flush = [&](size_t end) {
    if (end > start) out.push_back(text.substr(start, end - start));
  };
  while (i < text.size()) {
    size_t w = text[i] == ',' ? 1 : space_len(text, i);
    if (w > 0) {
      flush(i);
      i += w;
      start = i;
    } else {
      ++i;
    }
  }
  flush(text.size());
  return out;
}

// Expects lower-cased input. The prefix is 11 characters long, so a bare `pareto-max=` also counts
// and is then rejected for its missing number.
bool is_pareto_token(const std::string& lower) { return lower.size() > 10 && lower.rfind("pareto-max=", 0) == 0; }

// Accepts decimal digits after at most one `+`; an empty string, a sign alone or another character
// gives no value.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so `v * 10 + d` cannot wrap: 18446744073709551615 is accepted and
    // 18446744073709551616 is not.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A vector as [1.0, inf]: finite values in the debug number form.
std::string vector_text(const std::vector<double>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    kivo_core::text::append_debug_number(out, values[i]);
  }
  return out + "]";
}

TaskError pareto_error(std::string_view field, std::string reason) {
  return TaskError::InvalidField{"<pareto>", kKind, field, std::move(reason)};
}

// Objective values as minimised: "max" turns the two-objective routes around
// by negating the values they compare.
double as_minimised(double v, bool maximize) { return maximize ? -v : v; }

// Works on a copy, so the caller keeps the original signs for reporting. Under "max" the pairs (3,
// 5) and (2, 4) become (−3, −5) and (−2, −4), and the first one wins by being smaller.
std::vector<Candidate> oriented(const std::vector<Candidate>& cands, bool maximize) {
  std::vector<Candidate> out = cands;
  for (auto& c : out) {
    c.primary = as_minimised(c.primary, maximize);
    if (c.secondary) c.secondary = as_minimised(*c.secondary, maximize);
  }
  return out;
}

}  // namespace

// Reads a direction, then at most one `pareto-max=` token, ignoring ASCII case. A third token is
// an error in either case, but a repeated bound gets its own message. Failures are plain strings;
// `run_decision` wraps them with the task's name.
Result<ObjectiveSpec, std::string> parse_objective_text(std::string_view text) {
  const auto tokens = tokens_of(text);
  if (tokens.empty()) return err(std::string("objective text is empty"));
  ObjectiveSpec objective;
  const std::string dir = ascii_lower(tokens[0]);
  if (dir != "min" && dir != "max") {
    return err(fmt::format("objective text '{}' is not 'min' or 'max' (decision task is a single-direction picker)",
                           dir));
  }
  objective.maximize = dir == "max";
  if (tokens.size() >= 2) {
    const std::string second = ascii_lower(tokens[1]);
    if (!is_pareto_token(second)) {
      return err(fmt::format(
          "objective token '{}' is not recognised (only 'pareto-max=<K ≥ 1>' may follow the direction)", tokens[1]));
    }
    // Skips the 11 characters of `pareto-max=`.
    const std::string rest = second.substr(11);
    const auto k = parse_u64(rest);
    if (!k) return err(fmt::format("pareto-max value '{}' is not a positive integer", rest));
    if (*k == 0) return err(fmt::format("pareto-max = {}: the archive bound must be ≥ 1", *k));
    objective.bound = *k;
  }
  if (tokens.size() >= 3) {
    if (is_pareto_token(ascii_lower(tokens[2]))) return err(std::string("duplicate 'pareto-max=' tokens"));
    return err(fmt::format(
        "objective token '{}' is not recognised (only 'pareto-max=<K ≥ 1>' may follow the direction)", tokens[2]));
  }
  return objective;
}

// True when `a` is nowhere greater and somewhere smaller, with smaller meaning better: {1, 2}
// dominates {1, 3}. Equal vectors do not dominate each other. Only the common length is compared,
// so callers must keep the lengths equal.
bool dominates_vec(std::span<const double> a, std::span<const double> b) {
  const size_t n = std::min(a.size(), b.size());
  bool strict = false;
  for (size_t j = 0; j < n; ++j) {
    // Written as a negation so that a NaN in either vector also ends in false.
    if (!(a[j] <= b[j])) return false;
    if (a[j] < b[j]) strict = true;
  }
  return strict;
}

Result<ParetoArchive, TaskError> ParetoArchive::create(size_t bound) {
  if (bound == 0) return err(pareto_error("pareto-max", "archive bound must be ≥ 1"));
  return ParetoArchive(bound);
}

// Offers one minimised vector to the archive, whose points never dominate one another. Malformed
// vectors are refused before the archive is touched, and a dominated one is turned away with the
// index of the point that beats it. An equal vector is not dominated and is kept beside its twin.
Result<ArchiveInsert, TaskError> ParetoArchive::insert(size_t index, std::vector<double> values) {
  if (values.empty()) return err(pareto_error("pareto", "objective vector is empty"));
  for (const double v : values) {
    if (!std::isfinite(v)) {
      return err(pareto_error("pareto", fmt::format("objective vector {} is non-finite", vector_text(values))));
    }
  }
  if (objectives_ && *objectives_ != values.size()) {
    return err(pareto_error("pareto", fmt::format("objective dimension mismatch: archive holds {} objectives, got {} ({})",
                                                  *objectives_, values.size(), vector_text(values))));
  }
  // The first valid vector fixes the dimension for all later ones.
  objectives_ = values.size();
  ArchiveInsert out;
  for (const auto& p : points_) {
    if (dominates_vec(p.values, values)) {
      out.dominated_by = p.index;
      return out;
    }
  }
  out.accepted = true;
  std::vector<ParetoPoint> kept;
  kept.reserve(points_.size() + 1);
  // Points the newcomer dominates drop out here. Surviving points are moved away, so `points_` is
  // not usable until it is replaced below.
  for (auto& p : points_) {
    if (dominates_vec(values, p.values)) {
      out.removed.push_back(p.index);
    } else {
      kept.push_back(std::move(p));
    }
  }
  kept.push_back({std::move(values), index});
  points_ = std::move(kept);
  // At most one point is added per call, so a single eviction restores the bound. The newcomer
  // takes part too, so it can be reported as accepted and evicted at once.
  if (points_.size() > bound_) {
    std::vector<std::span<const double>> views;
    views.reserve(points_.size());
    // The views borrow from `points_`, so the distances must be computed before the erase.
    for (const auto& p : points_) views.emplace_back(p.values);
    const auto d = crowding_distances(views);
    size_t at = 0;
    for (size_t i = 1; i < d.size(); ++i) {
      // Strictly less keeps the earliest point among equals. With a bound of 1 both of two points
      // have infinite distance, so the older one goes and the newcomer stays.
      if (total_less(d[i], d[at])) at = i;
    }
    out.evicted = points_[at].index;
    points_.erase(points_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return out;
}

// Sums, per objective, the gap between a point's two neighbours as a share of the whole range. For
// (0, 4), (1, 2), (4, 0) the middle point gets 4/4 + 4/4 = 2 and the ends get infinity. A small
// value marks a crowded point. The points must share one dimension, as the first one's size is
// used for all.
std::vector<double> crowding_distances(const std::vector<std::span<const double>>& points) {
  const size_t n = points.size();
  // One or two points are all boundary points, so none has a pair of neighbours to measure.
  if (n <= 2) return std::vector<double>(n, kInf);
  std::vector<double> d(n, 0.0);
  const size_t m = points.front().size();
  std::vector<size_t> order(n);
  for (size_t k = 0; k < m; ++k) {
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return total_less(points[a][k], points[b][k]); });
    const double lo = points[order.front()][k];
    const double hi = points[order.back()][k];
    d[order.front()] = kInf;
    // When all values of an objective are equal the range is 0, and the division is skipped; that
    // objective then adds nothing to the inner points.
    if (hi > lo) {
      for (size_t p = 1; p + 1 < n; ++p) {
        d[order[p]] += (points[order[p + 1]][k] - points[order[p - 1]][k]) / (hi - lo);
      }
    }
    d[order.back()] = kInf;
  }
  return d;
}

// Counts for each candidate how many others dominate it and returns those with none, as ascending
// indices. The comparison is pairwise, so the cost grows with the square of the list. Equal
// candidates all stay on the front.
std::vector<size_t> compute_pareto_front_from(const std::vector<Candidate>& candidates) {
  const size_t n = candidates.size();
  std::vector<size_t> count(n, 0);
  for (size_t j = 0; j < n; ++j) {
    for (size_t i = 0; i < n; ++i) {
      if (i == j) continue;
      const auto& a = candidates[j];
      const auto& b = candidates[i];
      // A candidate without a secondary value uses its primary for both, which reduces the test to
      // comparing primaries.
      const double as = a.secondary.value_or(a.primary), bs = b.secondary.value_or(b.primary);
      if (a.primary <= b.primary && as <= bs && (a.primary < b.primary || as < bs)) ++count[i];
    }
  }
  std::vector<size_t> front;
  for (size_t i = 0; i < n; ++i) {
    if (count[i] == 0) front.push_back(i);
  }
  return front;
}

std::vector<std::string> compute_pareto_front(const std::vector<Candidate>& candidates) {
  std::vector<std::string> names;
  for (const size_t i : compute_pareto_front_from(candidates)) names.push_back(candidates[i].name);
  return names;
}

// Takes the front member with the lowest primary value, then the lowest secondary, then the
// earliest position. Dominance cannot run in a circle, so a non-empty list has a front; the error
// answers an empty list.
Result<size_t, TaskError> pick_pareto(const std::vector<Candidate>& candidates) {
  const auto front = compute_pareto_front_from(candidates);
  if (front.empty()) {
    return err(TaskError::InvalidField{"<decision>", kKind, "decision",
                                       "Pareto front is empty (all candidates dominated - infeasible)"});
  }
  size_t kept = front.front();
  for (size_t k = 1; k < front.size(); ++k) {
    const auto& c = candidates[front[k]];
    const auto& best = candidates[kept];
    if (c.primary < best.primary ||
        (c.primary == best.primary && c.secondary.value_or(c.primary) < best.secondary.value_or(best.primary))) {
      kept = front[k];
    }
  }
  return kept;
}

// Validates the task, turns its decisions into candidates of one common shape and sends them down
// the matching route. An error ends the run at once, so no partial outcome is returned.
Result<DecisionOutcome, TaskError> run_decision(const BoundTask& bound) {
  const Task& task = bound.task;
  const std::string& name = task.name;
  auto invalid = [&](std::string_view field, std::string reason) {
    return TaskError::InvalidField{name, kKind, field, std::move(reason)};
  };
  if (task.decisions.empty()) return err(TaskError::MissingField{name, kKind, "decision"});
  if (!task.objective) return err(TaskError::MissingField{name, kKind, "objective"});
  auto wanted = parse_objective_text(*task.objective);
  if (!wanted) return err(invalid("objective", std::move(wanted).error()));

  std::vector<Candidate> cands;
  cands.reserve(task.decisions.size());
  size_t singles = 0;
  for (size_t i = 0; i < task.decisions.size(); ++i) {
    const auto& d = task.decisions[i];
    Candidate c{d.name, d.lower, std::nullopt};
    // Bounds within 1e-12 of each other count as one value: 2 and 2 give a single objective, 2 and
    // 3 the pair (2, 3).
    if (std::fabs(d.lower - d.upper) > 1e-12) c.secondary = d.upper;
    if (!std::isfinite(c.primary)) {
      return err(invalid("decision", fmt::format("candidate #{} '{}': primary value is non-finite", i, c.name)));
    }
    if (c.secondary && !std::isfinite(*c.secondary)) {
      return err(invalid("decision", fmt::format("candidate #{} '{}': secondary value is non-finite", i, c.name)));
    }
    if (!c.secondary) ++singles;
    cands.push_back(std::move(c));
  }
  // After this check the candidates either all have a secondary value or all lack one, which the
  // routes below rely on.
  if (singles != 0 && singles != cands.size()) {
    return err(invalid("decision",
                       "mixed single + multi-objective candidates (lo==hi for some, lo!=hi for others); pick one "
                       "shape"));
  }

  DecisionOutcome out;
  out.direction = wanted->maximize ? "max" : "min";
  if (singles == cands.size()) {
    if (wanted->bound) {
      return err(invalid("objective", fmt::format("pareto-max={} requires multi-objective candidates (every "
                                                  "candidate has lo == hi: single-objective shape)",
                                                  *wanted->bound)));
    }
    // Strict comparison keeps the first of equal candidates.
    size_t kept = 0;
    for (size_t i = 1; i < cands.size(); ++i) {
      const bool better = wanted->maximize ? cands[i].primary > cands[kept].primary
                                         : cands[i].primary < cands[kept].primary;
      if (better) kept = i;
    }
    out.chosen = cands[kept].name;
    out.chosen_value = cands[kept].primary;
    out.candidates = std::move(cands);
    return out;
  }

  // Both routes minimise; under "max" they see the negated values.
  const std::vector<Candidate> work = oriented(cands, wanted->maximize);
  size_t chosen = 0;
  if (wanted->bound) {
    // The bound is parsed as 64 bits and clamped, so a narrower `size_t` cannot truncate it to a
    // small or zero value.
    KIVO_TRY_ASSIGN(ParetoArchive archive, ParetoArchive::create(static_cast<size_t>(
                                               std::min<uint64_t>(*wanted->bound, std::numeric_limits<size_t>::max()))));
    for (size_t i = 0; i < work.size(); ++i) {
      // Dereferencing the secondary is sound because the shape check left only pairs here.
      KIVO_TRY(archive.insert(i, {work[i].primary, *work[i].secondary}));
    }
    const auto& pts = archive.points();
    if (pts.empty()) return err(invalid("decision", "bounded Pareto archive is empty (infeasible)"));
    size_t kept = 0;
    for (size_t k = 1; k < pts.size(); ++k) {
      const auto& a = pts[k].values;
      const auto& b = pts[kept].values;
      // Lowest primary first, then lowest secondary; a full tie keeps the point that comes first
      // in the archive.
      if (total_less(a[0], b[0]) || (!total_less(b[0], a[0]) && total_less(a[1], b[1]))) kept = k;
    }
    chosen = pts[kept].index;
    // Lists the archive's survivors, which may be fewer than the full front because of the bound.
    for (const auto& p : pts) out.pareto_front.push_back(cands[p.index].name);
  } else {
    KIVO_TRY_ASSIGN(chosen, pick_pareto(work));
    out.pareto_front = compute_pareto_front(work);
  }
  // Reads from `cands`, not `work`, so values appear with their declared sign; this must precede
  // the move below.
  out.chosen = cands[chosen].name;
  out.chosen_value = cands[chosen].primary;
  out.secondary_value = cands[chosen].secondary;
  out.multi_objective = true;
  out.candidates = std::move(cands);
  return out;
}

}  // namespace kivo_task::tasks::decision
