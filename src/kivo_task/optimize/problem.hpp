// The optimisation problem of the optimise task: decisions with bounds, an
// objective and constraint texts, and everything that turns a candidate
// vector into numbers (evaluation, residuals, the penalised objective, the
// feasibility test).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/surface_expr.hpp"

namespace kivo_task::optimize {

using kivo_core::surface_expr::Expr;

// Why an expression or a constraint text gives no number.
struct OptimizeEvalError {
  struct StringLiteral {
    std::string text;
  };
  struct ArrayLiteral {};
  struct ComprehensionExpr {};
  struct UndeclaredPath {
    std::vector<std::string> segments;
    std::string joined;
    std::vector<std::string> known;
  };
  struct UndeclaredVariable {
    std::string name;
  };
  struct IndexedExpr {};
  struct IfElseExpr {};
  struct FieldAccess {};
  struct UnknownBuiltin {
    std::string name;
  };
  struct MissingArgument {
    std::string name;
    uint64_t position = 0;  // zero-based
  };
  struct Constraint {
    std::string text;  // as written
    std::shared_ptr<const OptimizeEvalError> inner;
  };
  using Variant = std::variant<StringLiteral, ArrayLiteral, ComprehensionExpr, UndeclaredPath, UndeclaredVariable,
                               IndexedExpr, IfElseExpr, FieldAccess, UnknownBuiltin, MissingArgument, Constraint>;
  Variant v;

  template <class Alt, class = std::enable_if_t<std::is_constructible_v<Variant, Alt&&> &&
                                                !std::is_same_v<std::decay_t<Alt>, OptimizeEvalError>>>
  OptimizeEvalError(Alt&& alt) : v(std::forward<Alt>(alt)) {}

  // The one-line message.
  std::string text() const;
};

// Decision name -> value. Names keep the order of their first insertion; a
// later insert of the same name overwrites the value.
class ValueMap {
 public:
  void insert(std::string_view name, double value);
  std::optional<double> find(std::string_view name) const;
  // (name, value) in insertion order.
  const std::vector<std::pair<std::string, double>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, double>> entries_;
  std::unordered_map<std::string, size_t> index_;
};

struct Decision {
  std::string name;
  double lower = 0.0;
  double upper = 0.0;
};

struct OptProblem {
  std::vector<Decision> decisions;     // in declaration order
  std::vector<std::string> constraints;  // as written (untrimmed)
  std::optional<Expr> objective;       // absent: the objective value 0
  bool maximize = false;

  // The decisions' names with the candidate's values.
  ValueMap values(std::span<const double> x) const;
  // The minimised form: the (negated when maximising) objective, +inf when
  // it fails, plus weight × r² per constraint residual and weight × excess²
  // per bound; a constraint that fails to parse adds +inf.
  double penalised(std::span<const double> x, double weight) const;
  // The penalised value at the reference point with weight 1.
  double reference_objective() const;
  // Every entry finite, every bound and constraint met within `tolerance`.
  bool is_feasible(std::span<const double> x, double tolerance) const;
  // The start point: the midpoint of finite bounds, one inside a single
  // finite bound, else 0.
  std::vector<double> reference_point() const;
};

// The value of a document expression over the decision values.
kivo_core::Result<double, OptimizeEvalError> eval(const Expr& expr, const ValueMap& values);

// The residual of a constraint text (`lhs op rhs` with op ==, <=, >= or =):
// signed for an equality, the excess for an inequality; nothing when a side
// cannot be evaluated; an error when the text cannot be split or parsed.
kivo_core::Result<std::optional<double>, OptimizeEvalError> constraint_residual(std::string_view text,
                                                                                const ValueMap& values);

}  // namespace kivo_task::optimize
