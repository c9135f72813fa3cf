// Complex lowering: a row over complex variables (each stored as a real and
// an imaginary symbol) rewritten into the real rows of its real and
// imaginary parts. Purely symbolic; nothing is evaluated.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_flat::flat::complex {

using kivo_core::SymId;
using kivo_core::rexpr::RExpr;
using types::FlatError;
using ComplexParts = types::OrderedMap<SymId, std::pair<SymId, SymId>>;

// A complex expression as its real and imaginary parts.
struct Cx {
  RExpr re;
  RExpr im;
};

enum class Op : uint8_t { Add, Sub };

// Add for Op::Add, Sub for anything else.
RExpr build_op(Op op, RExpr a, RExpr b);
// (a.re b.re - a.im b.im, a.re b.im + a.im b.re).
Cx cx_mul(const Cx& a, const Cx& b);
// z^n by |n| multiplications from (1, 0), inverted for negative n; (1, 0)
// for n = 0.
Cx cx_powi(const Cx& z, int64_t n);

// The names of the complex operators: "im", "conj", "imag" and "complex".
bool is_complex_call_name(std::string_view name);

// The row mentions a complex symbol, or calls a complex operator.
bool is_complex(const RExpr& expr, const ComplexParts& parts);

// The two parts of `expr`; none when it cannot be lowered (a truth value,
// a conditional, a non-integral power, a complex argument of an ordinary
// call). An integral power whose magnitude is above the generation limit is
// a Structure error.
kivo_core::Result<std::optional<Cx>, FlatError> to_complex(const RExpr& expr, const ComplexParts& parts);

// None when the row is stored as it is; else the one or two real rows that
// replace it (the real part, then the imaginary part unless the row's left
// side is real).
kivo_core::Result<std::optional<std::vector<RExpr>>, FlatError> lower_complex_eq(
    const RExpr& row, const ComplexParts& parts);

}  // namespace kivo_flat::flat::complex
