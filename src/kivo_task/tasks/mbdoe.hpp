// Steady-state experiment design: the parameters of a steady model ranked
// by how well steady measurements of chosen outputs identify them, from
// central-difference sensitivities and the Fisher information matrix.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_task::tasks::mbdoe {

using kivo_flat::flat::types::Flat;
using Matrix = std::vector<std::vector<double>>;

struct MbdoeRequest {
  std::vector<std::string> params;   // dotted paths; empty: the automatic choice
  std::vector<std::string> outputs;  // dotted paths; empty: the automatic choice
  double perturb_rel = 0.001;
  double sigma_noise = 1.0;
};

struct ParamIdentifiability {
  uint64_t rank = 0;  // 1 for the best identified
  std::string param;
  double nominal = 0.0;
  double sensitivity_norm = 0.0;
  double fim_diag = 0.0;
  double cramer_rao_std = 0.0;
};

struct MbdoeReport {
  std::vector<std::string> params;   // the column order of every matrix
  std::vector<std::string> outputs;  // the row order of `sensitivity`
  Matrix sensitivity;                // outputs × params, scaled by the parameters' magnitude
  Matrix fim;                        // params × params
  std::vector<ParamIdentifiability> identifiability_ranking;
  double d_optimality = 0.0;  // ln det F; -inf when numerically singular
  double a_optimality = 0.0;  // tr F⁻¹; +inf when a parameter is not identified
  double condition_ratio = 0.0;  // largest over smallest diagonal entry
};

// The automatic choices' caps.
inline constexpr size_t kMaxAutoParams = 8;
inline constexpr size_t kMaxAutoOutputs = 16;

// The report, or the message of the first failure. `flat` is only read.
kivo_core::Result<MbdoeReport, std::string> run_mbdoe_steady(const Flat& flat, const MbdoeRequest& request);

// (ln |det|, inverse) of F + 1e-12 I by Gauss–Jordan elimination with
// partial pivoting; a pivot within round-off of the matrix's largest entry
// (or below 1e-30) makes the logarithm -inf and leaves its column
// uneliminated.
std::pair<double, Matrix> fim_logdet_and_inv(const Matrix& f);

}  // namespace kivo_task::tasks::mbdoe
