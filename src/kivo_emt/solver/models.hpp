// Constants shared by the element models of the consistent start and the
// time loop.
#pragma once

#include <cmath>

namespace kivo_emt::solver::models {

inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr double kTwoPiOver3 = 2.0943951023931953;
inline constexpr double kSqrt2 = 1.4142135623730951;
// Phase shifts of the terminals a, b, c.
inline constexpr double kShift[3] = {0.0, -kTwoPiOver3, kTwoPiOver3};

// Amplitude, sign, angle and angular frequency of an inverter's currents.
struct InverterConst {
  double amplitude = 0.0;
  double sign = 1.0;
  double phi = 0.0;
  double omega = 0.0;
};

inline InverterConst inverter_constants(double p, double q, double v_rated, double f) {
  InverterConst c;
  const double s = std::sqrt(p * p + q * q);
  c.amplitude = s > 1e-12 ? s / (1.5 * kSqrt2 * v_rated) : 0.0;
  c.sign = p >= 0.0 ? 1.0 : -1.0;
  c.phi = std::atan2(q, p);
  c.omega = std::fabs(kTwoPi * f);
  return c;
}

// Susceptance of a load's constant-impedance part.
inline double zip_susceptance(double kz, double q0, double v0) { return -kz * q0 / (v0 * v0); }

}  // namespace kivo_emt::solver::models
