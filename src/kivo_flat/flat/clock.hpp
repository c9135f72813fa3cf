// Clock arithmetic of flattening: the clock a resolved clock expression
// denotes, the clock of a clocked operator's operand, the one event that
// ticks with a clock, numbered helper states that hold clocked values, and
// guards of the form time > c.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivo_core/rexpr.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_flat/flat/types.hpp"
#include "kivo_hir/records.hpp"

namespace kivo_flat::flat::clock {

using kivo_core::SymId;
using kivo_core::rexpr::RExpr;
using kivo_core::surface_expr::Expr;
using types::ClockSpec;
using types::Flat;

// A parameter's value for a Sym, else the constant value; none without an argument.
std::optional<double> clock_const_arg(const Flat& flat, const RExpr* arg);

// The clock a declared clock name, sample(start, interval) or a resampling
// of another clock denotes; none for anything else.
std::optional<ClockSpec> clock_spec_of_rexpr(const Flat& flat, std::span<const kivo_hir::Clock> clocks,
                                             const RExpr& expr);

// The recorded clock of a clocked symbol, else the model's only declared clock.
std::optional<ClockSpec> operator_clock(const Flat& flat, std::span<const kivo_hir::Clock> clocks,
                                        const RExpr& operand);

// The index in flat.events of the event ticking with (start, interval)
// (within a relative 1e-12), appended when there is none.
size_t clock_event_index(Flat& flat, double start, double interval);

// A new State helper "{prefix}____{base}_{n}" (n from the flat model's
// counter) whose row Der(helper) = 0 keeps it constant between ticks.
SymId clock_state(Flat& flat, std::span<const std::string> prefix, std::string_view base, double start);

// c for the condition `time > c` or `t >= c` with c a number literal.
std::optional<double> time_guard(const Expr& cond);

}  // namespace kivo_flat::flat::clock
