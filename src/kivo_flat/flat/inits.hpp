// Equation-level integral and delay rewriting, and the promotion of
// hand-written integral states.
#pragma once

#include <span>
#include <string>

#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/hir.hpp"
#include "kivo_syntax/ast/equation.hpp"

namespace kivo_flat::flat::inits {

using kivo_syntax::ast::Equation;
using types::Flat;
using types::FlatError;

// The equation with every integral(x) replaced by its auxiliary state; the
// auxiliaries' derivative equations are pushed first (through
// equations::push_equation). The equation itself when it holds no integral.
kivo_core::Result<Equation, FlatError> rewrite_integrals(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                                                         std::span<const std::string> scope, const Equation& eq,
                                                         Flat& flat);

// The same for delay(x, T), each a first-order lag with time constant T.
kivo_core::Result<Equation, FlatError> rewrite_delays(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                                                      std::span<const std::string> scope, const Equation& eq,
                                                      Flat& flat);

// Makes every integral_… state named by a hand-written Der(integral_…)
// equation of the model a State unknown (appended with start 0 when new).
void promote_integral_states(const kivo_hir::Model& model, std::span<const std::string> scope, Flat& flat);

}  // namespace kivo_flat::flat::inits
