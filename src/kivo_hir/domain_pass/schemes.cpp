// Stencils, integration rules and boundary requirements of the three
// discretisation schemes. Spacings and whole lengths enter the rows as
// numbers that carry their power of length, so the dimension check sees
// (u(a) - u(b)) / s as the unit of u per metre.
#include "kivo_hir/domain_pass/schemes.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace kivo_hir::domain_pass {
namespace {

// Positive because a domain is declared with lower < upper, so the spacings derived from it are
// positive too.
double length(const DomainGrid& g) { return g.upper - g.lower; }

// (u(a) - u(b)) / s with a = min(N, max(i, 2)) and b = max(i - 1, 1): the
// forward difference at node 1, the backward difference everywhere else.
Expr upwind_partial1(const DomainGrid& g, uint64_t i, double s, const NodeFn& u) {
  const uint64_t n = g.intervals;
  // With N = 5, nodes 1 and 2 both get a = 2, b = 1, and node 4 gets a = 4, b = 3. On a single
  // node the min pulls a back to 1, so the row becomes u(1) - u(1) instead of asking for a node 2
  // that does not exist.
  const uint64_t a = std::min(n, std::max<uint64_t>(i, 2));
  const uint64_t b = std::max<uint64_t>(i, 2) - 1;
  // Named locals fix the order of the two u calls. C++ leaves the evaluation order of function
  // arguments unspecified, and NodeFn is to be called in term order.
  Expr ua = u(a);
  Expr ub = u(b);
  return Expr::div(Expr::sub(std::move(ua), std::move(ub)), Expr::length(s, 1));
}

// ((u(hi) - 2 u(mid)) + u(lo)) / s^2, central inside, the nearest interior
// stencil at the ends.
Expr three_point_partial2(const DomainGrid& g, uint64_t i, double s, const NodeFn& u) {
  const uint64_t n = g.intervals;
  uint64_t lo, mid, hi;
  // The clamps keep the indices within 1..N on short grids, but N = 2 gives nodes 1, 2, 2, which
  // is no second difference; hence the minimum of three nodes.
  if (i <= 1) {
    lo = 1;
    mid = std::min<uint64_t>(n, 2);
    hi = std::min<uint64_t>(n, 3);
  } else if (i < n) {
    lo = i - 1;
    mid = i;
    hi = i + 1;
  } else {
    // The guards stop the unsigned subtraction from wrapping on short grids. N = 5 gives nodes 3,
    // 4, 5 and N = 3 gives 1, 2, 3, the same stencil as the node before the end.
    lo = n > 3 ? n - 2 : 1;
    mid = n > 2 ? n - 1 : 1;
    hi = n;
  }
  Expr uhi = u(hi);
  Expr umid = u(mid);
  Expr ulo = u(lo);
  // The number and its power of length must be squared together, or the row would have the wrong
  // size or fail the dimension check.
  return Expr::div(
      Expr::add(Expr::sub(std::move(uhi), Expr::mul(Expr::num(2.0), std::move(umid))),
                std::move(ulo)),
      Expr::length(s * s, 2));
}

// Trapezoidal rule on a node grid; a single node carries the whole length.
Expr trapezoid(const DomainGrid& g, const NodeFn& u) {
  const uint64_t n = g.intervals;
  // Node 1 is both ends here, so the general path would call u twice for it and add two halves.
  if (n <= 1) return Expr::mul(Expr::length(length(g), 1), u(1));
  const double h = node_spacing(g);
  Expr s = Expr::mul(Expr::num(0.5), u(1));
  // With N = 4 the weights are 0.5, 1, 1, 0.5. They add up to N - 1 = 3, so times h they give the
  // whole length and a constant is integrated exactly. For N = 2 the loop adds nothing.
  for (uint64_t k = 2; k < n; ++k) s = Expr::add(std::move(s), u(k));
  s = Expr::add(std::move(s), Expr::mul(Expr::num(0.5), u(n)));
  return Expr::mul(Expr::length(h, 1), std::move(s));
}

std::string partial2_needs_both(std::string_view model, std::string_view domain,
                                std::string_view scheme) {
  return fmt::format(
      "model `{0}` domain `{1}` (scheme=`{2}`): `partial2(..., {1})` requires both `{1}.start` "
      "and `{1}.end` boundary equations",
      model, domain, scheme);
}

// The start rule, then the both-ends rule; `requirement` closes the first
// message, e.g. "upwind FVM requires an inflow boundary at".
std::optional<std::string> start_then_both(std::string_view model, std::string_view domain,
                                           std::string_view scheme, std::string_view requirement,
                                           bool uses_partial, bool uses_partial2, bool has_start,
                                           bool has_end) {
  // Tested first, so a model that uses both derivatives and declares no boundary hears about the
  // start only. An end equation alone does not satisfy this rule.
  if (uses_partial && !has_start)
    return fmt::format(
        "model `{0}` domain `{1}` (scheme=`{2}`): equation uses `partial(..., {1})` but no "
        "`{1}.start` boundary equation was declared ({3} `{1}.start`)",
        model, domain, scheme, requirement);
  if (uses_partial2 && !(has_start && has_end))
    return partial2_needs_both(model, domain, scheme);
  return std::nullopt;
}

}  // namespace

double cell_width(const DomainGrid& g) {
  // The max keeps a zero count from dividing by zero.
  return length(g) / static_cast<double>(std::max<uint64_t>(g.intervals, 1));
}

double node_spacing(const DomainGrid& g) {
  // N nodes enclose N - 1 gaps, so 5 nodes on 0..1 are 0.25 apart. The test comes before the
  // subtraction because the count is unsigned and 0 - 1 would wrap.
  const uint64_t m = g.intervals > 1 ? g.intervals - 1 : 1;
  return length(g) / static_cast<double>(m);
}

double node_coordinate(const DomainGrid& g, bool cell_centered, uint64_t i) {
  const double idx = static_cast<double>(i);
  // On 0..1 with N = 4 the centres run from 0.125 to 0.875, so no node value lies on a bound.
  if (cell_centered) return g.lower + cell_width(g) * (idx - 0.5);
  // On 0..1 with N = 5, node 1 is at 0 and node 5 at 1. A single node sits on the lower bound.
  return g.lower + node_spacing(g) * (idx - 1.0);
}

// --- fvm_upwind ---

std::optional<std::string> FvmUpwindScheme::validate_boundaries(std::string_view model,
                                                                std::string_view domain,
                                                                bool uses_partial,
                                                                bool uses_partial2, bool has_start,
                                                                bool has_end) const {
  return start_then_both(model, domain, "fvm_upwind", "upwind FVM requires an inflow boundary at",
                         uses_partial, uses_partial2, has_start, has_end);
}

Expr FvmUpwindScheme::discretize_partial1(const DomainGrid& g, uint64_t i, const NodeFn& u) const {
  return upwind_partial1(g, i, cell_width(g), u);
}

Expr FvmUpwindScheme::discretize_partial2(const DomainGrid& g, uint64_t i, const NodeFn& u) const {
  return three_point_partial2(g, i, cell_width(g), u);
}

// Midpoint sum: Δ · (((u1 + u2) + u3) + ...).
Expr FvmUpwindScheme::discretize_integral(const DomainGrid& g, const NodeFn& u) const {
  const double d = cell_width(g);
  Expr s = u(1);
  // Every cell has weight 1, unlike the halved ends of the trapezoid, since N widths already make
  // up the length. N = 1 leaves u(1) times the whole length.
  for (uint64_t k = 1; k < g.intervals; ++k) s = Expr::add(std::move(s), u(k + 1));
  return Expr::mul(Expr::length(d, 1), std::move(s));
}

// --- bfdm ---

std::optional<std::string> BfdmScheme::validate_boundaries(std::string_view model,
                                                           std::string_view domain,
                                                           bool uses_partial, bool uses_partial2,
                                                           bool has_start, bool has_end) const {
  return start_then_both(model, domain, "bfdm", "BFDM requires a left boundary at", uses_partial,
                         uses_partial2, has_start, has_end);
}

Expr BfdmScheme::discretize_partial1(const DomainGrid& g, uint64_t i, const NodeFn& u) const {
  return upwind_partial1(g, i, node_spacing(g), u);
}

Expr BfdmScheme::discretize_partial2(const DomainGrid& g, uint64_t i, const NodeFn& u) const {
  return three_point_partial2(g, i, node_spacing(g), u);
}

Expr BfdmScheme::discretize_integral(const DomainGrid& g, const NodeFn& u) const {
  return trapezoid(g, u);
}

// --- cfdm ---

std::optional<std::string> CfdmScheme::validate_boundaries(std::string_view model,
                                                           std::string_view domain,
                                                           bool uses_partial, bool uses_partial2,
                                                           bool has_start, bool has_end) const {
  // The second derivative is checked first here, the reverse of start_then_both, so a model that
  // uses both and declares nothing gets this message.
  if (uses_partial2 && !(has_start && has_end)) return partial2_needs_both(model, domain, "cfdm");
  // Either end is enough for the central scheme.
  if (uses_partial && !has_start && !has_end)
    return fmt::format(
        "model `{0}` domain `{1}` (scheme=`cfdm`): `partial(..., {1})` requires at least "
        "`{1}.start` (or `{1}.end`) boundary equation",
        model, domain);
  return std::nullopt;
}

Expr CfdmScheme::discretize_partial1(const DomainGrid& g, uint64_t i, const NodeFn& u) const {
  const uint64_t n = g.intervals;
  const double h = node_spacing(g);
  if (i >= 2 && i < n) {
    Expr up = u(i + 1);
    Expr um = u(i - 1);
    // The two nodes lie two spacings apart, hence h + h. At i = 3 this is (u(4) - u(2)) / 2h.
    return Expr::div(Expr::sub(std::move(up), std::move(um)), Expr::length(h + h, 1));
  }
  // The n >= 2 test sends a single-node grid on to the forward form, since u(n - 1) would ask for
  // node 0.
  if (i >= n && n >= 2) {
    Expr un = u(n);
    Expr um = u(n - 1);
    return Expr::div(Expr::sub(std::move(un), std::move(um)), Expr::length(h, 1));
  }
  // Reached at node 1 or on a single node, where both operands are u(1) and the difference is
  // zero.
  Expr ua = u(std::min<uint64_t>(n, 2));
  Expr u1 = u(1);
  return Expr::div(Expr::sub(std::move(ua), std::move(u1)), Expr::length(h, 1));
}

// Same rows as BfdmScheme for the second derivative and the integral; the two differ in the first
// derivative and the boundary rules.
Expr CfdmScheme::discretize_partial2(const DomainGrid& g, uint64_t i, const NodeFn& u) const {
  return three_point_partial2(g, i, node_spacing(g), u);
}

Expr CfdmScheme::discretize_integral(const DomainGrid& g, const NodeFn& u) const {
  return trapezoid(g, u);
}

}  // namespace kivo_hir::domain_pass
