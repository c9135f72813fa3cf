/*
 * Prints the eight semantic counts on one line in declaration order; the doubled braces in the fmt
 * pattern come out as single ones.
 */
#include "kivo_migrate/report.hpp"

#include <fmt/format.h>

namespace kivo_migrate::report {

std::string debug_text(const SemanticCounts& c) {
  return fmt::format(
      "SemanticCounts {{ n_models: {}, n_params: {}, n_vars: {}, n_equations: {}, n_connections: {}, "
      "n_crosslinks: {}, n_ports: {}, n_units: {} }}",
      c.n_models, c.n_params, c.n_vars, c.n_equations, c.n_connections, c.n_crosslinks, c.n_ports, c.n_units);
}

}  // namespace kivo_migrate::report
