// Two values at a time for the per-unknown passes of the integrators: each
// lane takes the very operations, and so the very roundings, of the scalar
// form, and sums of terms are still added one term after the other in index
// order, so a pass over lanes gives its scalar pass's values bit for bit.
#pragma once

#include <bit>
#include <cstring>

namespace kivo_numeric::lanes {

using Lanes = double __attribute__((vector_size(16)));
using Mask = long long __attribute__((vector_size(16)));

inline Lanes both(double v) { return Lanes{v, v}; }
inline Lanes load(const double* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(double* p, Lanes v) { std::memcpy(p, &v, sizeof v); }
inline Lanes abs(Lanes v) {
  constexpr long long kMagnitude = 0x7fffffffffffffffLL;
  return std::bit_cast<Lanes>(std::bit_cast<Mask>(v) & Mask{kMagnitude, kMagnitude});
}
// max_of lane by lane: the larger, the other operand where one is NaN.
inline Lanes max(Lanes a, Lanes b) {
  const Mask take_b = (b > a) | (a != a);
  return take_b ? b : a;
}
// All lanes so far finite: `finite` keeps a lane at −1 (all bits) while it is.
inline void track_finite(Mask& finite, Lanes v) { finite &= (v - v) == both(0.0); }
inline bool all_set(Mask m) { return m[0] != 0 && m[1] != 0; }
// The wrms_term of each lane.
inline Lanes wrms_terms(Lanes v, Lanes a, Lanes b, double abstol, double reltol) {
  const Lanes q = v / (both(abstol) + both(reltol) * max(abs(a), abs(b)));
  return q * q;
}
// sum + lane 0, then + lane 1.
inline double add_in_order(double sum, Lanes terms) {
  sum += terms[0];
  sum += terms[1];
  return sum;
}

}  // namespace kivo_numeric::lanes
