// The expression and equation parsers: any text parses or fails with an
// ExprError that renders; a parsed tree renders as text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_syntax/expr.hpp"

namespace expr = kivo_syntax::expr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kivo_fuzz::as_text(data, size);
  if (auto e = expr::parse(text); e.ok()) {
    (void)kivo_core::surface_expr::to_text(e.value());
    (void)kivo_core::surface_expr::debug_text(e.value());
  } else {
    (void)expr::to_text(e.error());
    (void)expr::debug_text(e.error());
  }
  if (auto eq = expr::parse_equation(text); eq.ok()) {
    (void)kivo_core::surface_expr::to_text(eq.value().first);
    (void)kivo_core::surface_expr::to_text(eq.value().second);
  } else {
    (void)expr::to_text(eq.error());
  }
  return 0;
}
