// SolveError: the one error type of the numeric solvers, with its display and
// debug texts, and the conversions into it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "kivo_eval/eval.hpp"
#include "kivo_flat/structure.hpp"
#include "kivo_numeric/dense_lu.hpp"

namespace kivo_solve::solve::types {

using kivo_eval::EvalError;

// The failure of one Newton solve inside an implicit step.
struct NewtonFail {
  uint64_t m = 0;
  uint64_t iters = 0;
  double f0 = 0.0;
  double f_end = 0.0;
  friend bool operator==(const NewtonFail&, const NewtonFail&) = default;
};

// One event of a chattering sequence; prints as "#{idx} '{name}'".
struct ZenoEventId {
  uint64_t idx = 0;
  std::string name;
  friend bool operator==(const ZenoEventId&, const ZenoEventId&) = default;
};

struct UnmatchedUnknown {
  std::string path;
  kivo_flat::structure::UnmatchedKind reason;
  friend bool operator==(const UnmatchedUnknown&, const UnmatchedUnknown&) = default;
};

struct SolveError {
  struct NotSquare {
    uint64_t eqs = 0;
    uint64_t unknowns = 0;
  };
  struct UnknownSolver {
    std::string name;
    uint64_t segment = 0;
  };
  struct NoConvergence {
    uint64_t iters = 0;
    double residual = 0.0;
    uint64_t m = 0;
    double f0 = 0.0;
  };
  struct NoConvergenceSkipsEvents {
    double t = 0.0;
    double dt = 0.0;
    uint64_t total = 0;
    uint64_t skipped = 0;
    std::vector<std::string> labels;
    NewtonFail newton;
  };
  struct Singular {};
  struct NonFiniteResidual {
    uint32_t iter = 0;
    std::vector<std::pair<uint64_t, double>> rows;
    std::vector<std::string> names;
  };
  struct Eval {
    EvalError error;
  };
  struct JacobianEval {
    uint64_t row = 0;
    uint64_t col = 0;
    std::string column;
    EvalError source;
  };
  struct UnsupportedDerivative {};
  struct EventBudget {
    double t = 0.0;
    uint64_t round = 0;
    std::optional<std::string> event;
  };
  struct TrajectoryBudget {
    double t0 = 0.0;
    double t1 = 0.0;
    uint64_t points = 0;
    uint64_t limit = 0;
    // The points a run would store, refused before anything was stored;
    // otherwise `points` were stored when the run stopped.
    bool before_run = false;
  };
  struct StepCollapse {
    double t = 0.0;
    double h = 0.0;
    double floor = 0.0;
    uint64_t streak = 0;
  };
  struct Structure {
    std::string text;
  };
  struct StructurallySingular {
    std::vector<UnmatchedUnknown> missing;
    std::vector<std::string> redundant;
  };
  struct MnpUnconverged {
    uint64_t iters = 0;
    double residual = 0.0;
    uint64_t pairs = 0;
    std::string reason;
  };
  struct EventGuardNonFinite {
    double t = 0.0;
    std::optional<std::string> event;
  };
  struct Zeno {
    double t = 0.0;
    uint64_t count = 0;
    std::vector<ZenoEventId> events;
  };

  using Variant = std::variant<NotSquare, UnknownSolver, NoConvergence, NoConvergenceSkipsEvents, Singular,
                               NonFiniteResidual, Eval, JacobianEval, UnsupportedDerivative, EventBudget,
                               TrajectoryBudget, StepCollapse, Structure, StructurallySingular,
                               MnpUnconverged, EventGuardNonFinite, Zeno>;
  Variant v;

  // Defined after the class: its nested alternatives are complete only
  // there, and clang deletes a constructor defaulted here.
  SolveError();
  template <class Alt, class = std::enable_if_t<std::is_constructible_v<Variant, Alt&&> &&
                                                !std::is_same_v<std::decay_t<Alt>, SolveError>>>
  SolveError(Alt&& alt) : v(std::forward<Alt>(alt)) {}

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }

  // The user-facing text.
  std::string text() const;
  // Variant name and fields: Structure("T"), NotSquare { eqs: 3, unknowns: 2 }.
  std::string debug() const;

  // Names the rows of a NonFiniteResidual that carries no names yet: one
  // entry per row, whitespace runs collapsed, cut to 200 characters and "…".
  // Every other error comes back unchanged.
  SolveError with_row_names(const std::function<std::optional<std::string>(uint64_t)>& name) &&;

  static SolveError from(const kivo_numeric::dense_lu::DenseLuError& e);
};

inline SolveError::SolveError() : v(NotSquare{}) {}

// The fixed list of solver names that UnknownSolver quotes.
inline constexpr const char* kKnownSolvers =
    "tsit5, dopri5, dp5, rk45, vern7, bs3 (explicit) | esdirk, esdirk4, sdirk, kencarp4, trbdf2, rodas5p, "
    "radau, ida, bdf, be, fbdf, dfbdf, qndf, nonlinear (stiff)";

}  // namespace kivo_solve::solve::types

namespace kivo_solve::solve {
using types::SolveError;
}

template <>
struct fmt::formatter<kivo_solve::solve::types::SolveError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kivo_solve::solve::types::SolveError& e, Ctx& ctx) const {
    const std::string text = e.text();
    return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
  }
};
