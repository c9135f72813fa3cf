// Equation pushing and the "end" substitution of indexes.
#include "kivo_flat/flat/equations.hpp"

#include "kivo_flat/flat/complex.hpp"
#include "kivo_flat/flat/surface_walk.hpp"

namespace kivo_flat::flat::equations {

namespace sx = kivo_core::surface_expr;
using surface_walk::Enter;

kivo_core::Result<void, FlatError> push_eq(Flat& flat, RExpr row) {
  auto lowered = complex::lower_complex_eq(row, flat.complex_parts);
  if (!lowered) return kivo_core::err(std::move(lowered).error());
  if (!*lowered) {
    flat.push_eq(std::move(row));
    return {};
  }
  for (RExpr& r : **lowered) flat.push_eq(std::move(r));
  return {};
}

Expr subst_end(const Expr& expr, std::optional<uint64_t> extent) {
  if (!extent) return expr;
  return surface_walk::map_surface(
      expr,
      [&](const Expr& e) {
        const auto* r = e.get_if<sx::Ref>();
        if (r && r->segments.size() == 1 && r->segments[0] == "end") {
          return Enter::replace(Expr::num(static_cast<double>(*extent)));
        }
        return surface_walk::is_leaf_or_comprehension(e) ? Enter::keep() : Enter::descend();
      },
      [](const Expr&, Expr rebuilt) { return rebuilt; });
}

}  // namespace kivo_flat::flat::equations
