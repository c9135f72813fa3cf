// Equation pushing and the "end" substitution of indexes.
#include "kivo_flat/flat/equations.hpp"

#include "kivo_flat/flat/surface_walk.hpp"

namespace kivo_flat::flat::equations {

namespace sx = kivo_core::surface_expr;
using surface_walk::Enter;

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
