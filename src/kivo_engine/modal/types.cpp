/*
 * Computes the magnitude and damping ratio of an eigenvalue; for example, −3 + 4i gives 5 and 0.6.
 */
#include "kivo_engine/modal/types.hpp"

#include <cmath>

namespace kivo_engine::modal::types {

double Eigenvalue::magnitude() const { return std::hypot(re, im); }

double Eigenvalue::damping() const {
  const double mag = magnitude();
  if (re != 0.0 && mag > 0.0) return -re / mag;
  return 0.0;
}

}  // namespace kivo_engine::modal::types
