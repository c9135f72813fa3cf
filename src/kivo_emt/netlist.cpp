// Switch conductance as a function of time.
#include "kivo_emt/netlist.hpp"

#include <algorithm>

namespace kivo_emt::netlist {

bool Switch::closed_at(double t) const {
  bool state = initial;
  for (const auto& [te, closed] : events) {
    // Sorted events let the scan stop at the first later one; among equal times the last listed
    // decides.
    if (!(t >= te)) break;
    state = closed;
  }
  return state;
}

double Switch::g_at(double t) const { return closed_at(t) ? g_on : g_off; }

double Switch::g_avg(double t0, double t1) const {
  if (t1 - t0 <= 0.0) return g_at(t1);
  for (const auto& ev : events) {
    const double te = ev.first;
    if (t0 < te && te < t1) {
      const double g0 = g_at(t0);
      const double g1 = g_at(t1);
      // With t0 = 0.475, t1 = 0.575 and an event at 0.5, h is 0.25, so g1 weighs 0.75.
      const double h = std::min(std::max((te - t0) / (t1 - t0), 0.0), 1.0);
      return h * g0 + (1.0 - h) * g1;
    }
  }
  return g_at(t1);
}

}  // namespace kivo_emt::netlist
