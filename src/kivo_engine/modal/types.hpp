// The value types of modal analysis: complex numbers, eigenvalues of the
// state matrix and the mode of one eigenvalue.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kivo_engine::modal::types {

struct Complex {
  double re = 0.0;
  double im = 0.0;
  friend bool operator==(const Complex&, const Complex&) = default;
};

// One eigenvalue of the state matrix; `im` is an angular frequency in rad/s.
// Laid out exactly like Complex.
struct Eigenvalue {
  double re = 0.0;
  double im = 0.0;

  // hypot(re, im), without intermediate overflow.
  double magnitude() const;
  // −re / magnitude when re is not zero (NaN counts as not zero) and the
  // magnitude is positive; otherwise exactly 0.0.
  double damping() const;
  friend bool operator==(const Eigenvalue&, const Eigenvalue&) = default;
};

// The right and left eigenvectors and participation factors of one
// eigenvalue. The three vectors have one entry per state or are all empty
// (the computation of the mode failed).
struct Mode {
  std::vector<Complex> v;  // unit Euclidean norm
  std::vector<Complex> w;  // wᵀ·A = λ·wᵀ, scaled so that Σ w_i·v_i = 1
  std::vector<Complex> p;  // p_i = v_i·w_i
  std::optional<std::string> degenerate;  // every doubt about the mode, joined with "; "
  bool conjugate = false;  // imaginary part strictly below zero
};

}  // namespace kivo_engine::modal::types

namespace kivo_engine::modal {
using types::Complex;
using types::Eigenvalue;
using types::Mode;
}  // namespace kivo_engine::modal
