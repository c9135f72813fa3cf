// The optimisation evaluator: an input of "decision names\nconstraint text";
// the residual is a value, no value or an error that renders, and the
// objective side evaluates to a number or an error with its text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common.hpp"
#include "kivo_syntax/expr.hpp"
#include "kivo_task/optimize/problem.hpp"

namespace opt = kivo_task::optimize;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = kivo_fuzz::split(kivo_fuzz::as_text(data, size), "\n", 2);
  if (parts.size() < 2) return 0;
  opt::ValueMap values;
  double v = 0.5;
  for (const auto name : kivo_fuzz::split(parts[0], ",", 16)) {
    values.insert(name, v);
    v = v * -3.0 + 1.0;
  }
  if (auto r = opt::constraint_residual(parts[1], values); !r) (void)r.error().text();
  if (auto e = kivo_syntax::expr::parse(parts[1]); e.ok()) {
    if (auto x = opt::eval(e.value(), values); !x) (void)x.error().text();
  }
  return 0;
}
