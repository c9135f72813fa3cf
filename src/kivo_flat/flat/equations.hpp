// Equation pushing: one surface equation of an instance through sugar
// expansion, operator rewriting, array expansion, resolution and the clock
// checks into stored residual rows; the "end" substitution of indexes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/hir.hpp"
#include "kivo_syntax/ast/equation.hpp"

namespace kivo_flat::flat::equations {

using kivo_core::rexpr::RExpr;
using kivo_core::surface_expr::Expr;
using types::Flat;
using types::FlatError;

// Stores one resolved row (row = 0): a row over complex variables as the
// real rows of its parts, any other row as it is; both through
// Flat::push_eq, so eqs and folded_eqs stay in step. Fails only when the
// row asks for more complex multiplications than flattening can generate.
kivo_core::Result<void, FlatError> push_eq(Flat& flat, RExpr row);

// Pushes one surface equation of the instance at `scope`: sugar expansion,
// integral and delay rewriting (their auxiliary equations first), domain,
// array and vector expansion, resolution, the clock checks, clocked
// operators, then the row lhs - rhs through push_eq. The caller's equation
// is never changed.
kivo_core::Result<void, FlatError> push_equation(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                                                 std::span<const std::string> scope,
                                                 const kivo_syntax::ast::Equation& eq, Flat& flat);

// Instances with at least this many equations resolve them on several
// threads (see push_equations): at most kMaxEquationWorkers, each taking
// at least kEquationsPerWorker of them. Every worker leaves partly used
// node slabs of its own behind (some hundred kilobytes), while further
// workers gain little once the machine is shared.
inline constexpr size_t kParallelEquations = 4096;
inline constexpr size_t kEquationsPerWorker = 2048;
inline constexpr size_t kMaxEquationWorkers = 4;

// The worker count for the `n` equations of one instance: 1 below
// kParallelEquations, else the configured thread count within the limits
// above.
size_t equation_workers(size_t n);

// push_equation of each equation in order, stopping at the first failure.
// With more than one worker, the equations that resolve without changing
// the flat model (no symbol added, nothing else recorded) are first
// resolved on that many threads, reading the flat model as it stands; the
// rows, symbols, errors and every other addition to the flat model come
// out as from pushing the equations one after another.
kivo_core::Result<void, FlatError> push_equations(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                                                  std::span<const std::string> scope,
                                                  std::span<const kivo_syntax::ast::Equation> eqs, Flat& flat,
                                                  size_t workers);

// push_equations of a loop's body for each of the loop variable's
// `values` in turn, each equation a copy with the variable replaced by the
// value.
kivo_core::Result<void, FlatError> push_loop_equations(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                                                       std::span<const std::string> scope,
                                                       const kivo_syntax::ast::EqFor& loop,
                                                       std::span<const Expr> values, Flat& flat, size_t workers);

// The rows of a model's plain equations, resolved once for the first
// instance and re-used for further instances of the same model at the same
// level by exchanging the instance path in their symbols. An equation is
// plain when it holds only numbers, booleans, references whose head is a
// variable, parameter, selector or port of the model, arithmetic and Der of
// a reference, and the model has no distributed variable; it is re-used
// only while the flat model has no arrays, clocks or complex variables, so
// that none of the expansions of push_equation can apply. Any other
// equation, and any instance whose symbols do not all exist, goes through
// push_equation: the rows, their order and the symbol table are the same
// either way.
class RowTemplates {
 public:
  RowTemplates();
  ~RowTemplates();
  RowTemplates(const RowTemplates&) = delete;
  RowTemplates& operator=(const RowTemplates&) = delete;

  // Counts the instance at `first_sym` of `model` (once however often it is
  // asked) and tells whether it is the model's first here: push then goes
  // straight to push_equation for every equation of the instance.
  bool first_instance(const kivo_hir::Model& model, size_t first_sym);

  // push_equation for the instance at `scope` whose own symbols begin at
  // `first_sym`.
  kivo_core::Result<void, FlatError> push(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                                          std::span<const std::string> scope, size_t first_sym,
                                          const kivo_syntax::ast::Equation& eq, Flat& flat);

 private:
  struct Table;
  std::unique_ptr<Table> table_;
};

// (auxiliary symbol, right side of Der(auxiliary) = right side), in order.
using PendingDerivs = std::vector<std::pair<kivo_core::SymId, Expr>>;

// A call integral(x) with one argument, or Der(integral_…) of a one-segment reference.
bool has_integral_sugar(const Expr& expr);
// A call delay(x, T) with two arguments.
bool has_delay_sugar(const Expr& expr);

// Bottom-up replacement of integral(x) by the reused declared unknown
// integral_{tag} or the generated auxiliary integral__{tag}; new auxiliaries
// are appended to `pending`. Der(integral_…) gets the instance path.
Expr rewrite_integrals_in(const Expr& expr, std::span<const std::string> scope, Flat& flat,
                          PendingDerivs& pending);
// The same for delay(x, T) with delay_{tag} / delay__{tag}; a new auxiliary
// x_d follows Der(x_d) = (x - x_d) / T and starts at delay_init of x.
Expr rewrite_delays_in(const Expr& expr, std::span<const std::string> scope, const kivo_hir::Model& model,
                       Flat& flat, PendingDerivs& pending);

// One rewriting pass over both sides of an equation (integrals when
// `integrals` is set, else delays): none when the equation holds no such
// operator; else the rewritten copy, its auxiliaries in `pending`.
std::optional<kivo_syntax::ast::Equation> rewrite_operators(bool integrals, const kivo_hir::Model& model,
                                                            std::span<const std::string> scope,
                                                            const kivo_syntax::ast::Equation& eq, Flat& flat,
                                                            PendingDerivs& pending);

// The auxiliary equation Der(auxiliary) = rhs, with the span of `from`.
kivo_syntax::ast::Equation aux_equation(const kivo_syntax::ast::Equation& from, kivo_core::SymId aux,
                                        Expr rhs, const Flat& flat);

// The declared initial (else default) value of the operand's declaration,
// when it is a number or a text that reads as one; 0 otherwise.
double delay_init(const kivo_hir::Model& model, const Expr& operand);

// The tag that names an auxiliary: a reference's last segment, else the
// structural debug text with every non-alphanumeric character as "_",
// trimmed of "_" and cut to 24 characters.
std::string argument_tag(const Expr& operand);

// Every one-segment reference "end" replaced by the number `extent` when one
// is given; comprehensions are not entered.
Expr subst_end(const Expr& expr, std::optional<uint64_t> extent);

}  // namespace kivo_flat::flat::equations
