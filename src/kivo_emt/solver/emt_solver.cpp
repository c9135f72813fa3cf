// Construction of the transient solver and its one solve entry.
#include "kivo_emt/solver/emt_solver.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace kivo_emt::solver {

namespace {
using kivo_core::err;
}

bool lu_reuse_from_env(const char* value) {
  if (!value) return true;
  std::string_view v(value);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  std::string lower(v);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(lower == "0" || lower == "no" || lower == "off" || lower == "false");
}

std::optional<std::size_t> first_non_finite_unknown(std::span<const double> values) {
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(values[i])) return i + 1;
  return std::nullopt;
}

Result<EmtSolver, std::string> EmtSolver::create(netlist::Netlist net, double dt) {
  return new_lu_reuse(std::move(net), dt, lu_reuse_from_env(std::getenv("KIVO_EMT_LU_REUSE")));
}

Result<EmtSolver, std::string> EmtSolver::new_lu_reuse(netlist::Netlist net, double dt, bool lu_reuse) {
  if (!(dt > 0.0)) return err(std::string("emf: dt must be > 0"));
  if (net.n_nodes < 2) return err(std::string("emf: netlist needs a ground node plus at least one other node"));
  const std::size_t node_rows = net.n_nodes - 1;
  const std::size_t n_vsources = net.vsources.size();
  const std::size_t n_transformers = net.transformers.size();
  const std::size_t dim = node_rows + n_vsources + n_transformers;
  const double omega_dt = 314.1592653589793 * dt;
  std::vector<stamps::Position> pattern = stamps::build_pattern(net, dim, node_rows, n_vsources);
  KIVO_TRY_ASSIGN(stamps::PrecompAssembly assembly,
                  stamps::PrecompAssembly::create(net, node_rows, n_vsources, pattern, dt, omega_dt));
  auto make = [&]() -> Result<LuBackend, std::string> {
    if (lu_reuse) {
      auto r = reuse::ReuseLu::create(dim, pattern);
      if (!r) return err(fmt::format("emf: 分解复用符号分解：{}", r.error()));
      return LuBackend(std::move(*r));
    }
    auto s = kivo_numeric::sparse_lu::SparseLu::new_with_ordering(dim, pattern, false);
    if (!s) return err(fmt::format("emf: symbolic factorization: {}", s.error()));
    return LuBackend(std::move(*s));
  };
  KIVO_TRY_ASSIGN(LuBackend backend, make());
  EmtSolver s(std::move(backend));
  s.netlist = std::move(net);
  s.pattern = std::move(pattern);
  s.assembly = std::move(assembly);
  s.dt = dt;
  s.node_rows = node_rows;
  s.n_vsources = n_vsources;
  s.n_transformers = n_transformers;
  s.dim = dim;
  s.omega_dt = omega_dt;
  return s;
}

Result<void, std::string> EmtSolver::solve_step_into(std::uint64_t step, std::span<const Triplet> triplets,
                                                     std::span<const double> rhs, std::span<double> out,
                                                     bool timing) {
  Result<void, std::string> r = std::visit(
      [&](auto& backend) -> Result<void, std::string> {
        using T = std::decay_t<decltype(backend)>;
        if constexpr (std::is_same_v<T, reuse::ReuseLu>) {
          return backend.solve_into(step, triplets, rhs, out, timing);
        } else {
          KIVO_TRY_ASSIGN(std::vector<double> x, backend.solve(triplets, rhs));
          std::copy(x.begin(), x.end(), out.begin());
          return {};
        }
      },
      lu);
  if (!r) return err(fmt::format("emf: MNA solve failed (singular matrix?): {}", r.error()));
  return {};
}

}  // namespace kivo_emt::solver
