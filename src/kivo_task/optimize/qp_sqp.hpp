// The quadratic-programming fast paths of receding-horizon control: the
// dense solve and the active-set box QP they stand on, the affine move and
// box programs posed from probe and pulse roll-outs, the two-iteration SQP
// and the structural smoothness test that decides whether any is trusted.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "kivo_core/ids.hpp"
#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"

namespace kivo_solve::solve::simulate {
struct DaeCache;
}

namespace kivo_task::optimize::qp_sqp {

using Matrix = std::vector<std::vector<double>>;

// Why a fast path that applies refused to answer; the code is the byte value.
enum class MpcDecline : uint8_t { SingularK = 0, ActiveSetCap = 1, NonFinite = 2, SqpStalled = 3, NonSmoothHorizon = 4 };
std::string_view decline_text(MpcDecline d);

struct FastPathResult {
  struct Solved {
    std::vector<double> u;
  };
  struct NoAnswer {};
  struct Declined {
    MpcDecline reason;
  };
  std::variant<Solved, NoAnswer, Declined> v;

  const std::vector<double>* solved() const {
    const auto* s = std::get_if<Solved>(&v);
    return s ? &s->u : nullptr;
  }
  std::optional<MpcDecline> declined() const {
    const auto* d = std::get_if<Declined>(&v);
    return d ? std::optional<MpcDecline>(d->reason) : std::nullopt;
  }
};

// The actuator box of one input.
struct Box {
  double lo = -std::numeric_limits<double>::infinity();
  double hi = std::numeric_limits<double>::infinity();
};

// One resolved controlled output.
struct MpcTarget {
  uint64_t index = 0;  // position in the state vector
  double setpoint = 0.0;
  double weight = 1.0;
  std::optional<double> lower;
  std::optional<double> upper;
};

// a·x = b by partial pivoting; nothing for a zero, non-finite or
// numerically singular matrix (pivot below n·ε·max|a|) or a non-finite x.
std::optional<std::vector<double>> gauss_solve(const Matrix& a, std::span<const double> b);

// Minimises ½xᵀHx + gᵀx on lo <= x <= hi by a primal active set.
kivo_core::Result<std::vector<double>, MpcDecline> solve_box_qp_active(const Matrix& h, std::span<const double> g,
                                                                       std::span<const double> lo,
                                                                       std::span<const double> hi);
kivo_core::Result<std::vector<double>, MpcDecline> solve_box_qp_active_max(const Matrix& h,
                                                                           std::span<const double> g,
                                                                           std::span<const double> lo,
                                                                           std::span<const double> hi,
                                                                           uint64_t max_iter);

// sens[k][o][j]: change of target o at the end of step k per unit of decision j.
using Sens = std::vector<std::vector<std::vector<double>>>;

// The single-input move QP of an affine response model y0 + sens·(u − u_lin).
FastPathResult mpc_qp_from_affine(uint64_t n, std::span<const MpcTarget> targets, const Matrix& y0, const Sens& sens,
                                  const std::optional<std::vector<double>>& u_lin, double u_prev, double rate,
                                  double u_min, double u_max, double terminal_factor);

using kivo_solve::solve::simulate::DaeCache;

// Single rate-limited input, affine response.
FastPathResult mpc_linear_qp(DaeCache& cache, std::span<const kivo_core::SymId> inputs, const std::vector<double>& x0,
                             double t0, double dt, uint64_t steps_per_interval, uint64_t n, double u_prev, double rate,
                             double u_min, double u_max, std::span<const MpcTarget> targets);
// m boxed inputs without rates, affine response; input-major result.
FastPathResult mpc_box_qp_multi(DaeCache& cache, std::span<const kivo_core::SymId> inputs,
                                const std::vector<double>& x0, double t0, double dt, uint64_t steps_per_interval,
                                uint64_t n, std::span<const Box> boxes,
                                std::span<const MpcTarget> targets);
// Single rate-limited input, smooth response: two SQP iterations from a warm start.
FastPathResult mpc_sqp(DaeCache& cache, std::span<const kivo_core::SymId> inputs, const std::vector<double>& x0,
                       double t0, double dt, uint64_t steps_per_interval, uint64_t n, double u_prev, double rate,
                       double u_min, double u_max, std::span<const MpcTarget> targets,
                       std::span<const double> warm_start);

// The forward-difference step of the SQP path for a rate limit.
double sqp_difference_step(double rate);

// True when the expression holds a construct whose value is not a smooth
// function of its operands (conditionals, min/max, saturation, dotted calls…).
bool horizon_map_nonsmooth(const kivo_core::RExpr& e);

}  // namespace kivo_task::optimize::qp_sqp
