// Construction of the transient solver and its one solve entry.
#include "kivo_emt/solver/emt_solver.hpp"

#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/text.hpp"

namespace kivo_emt::solver {

namespace {
using kivo_core::err;

// Unicode white space (the White_Space property).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool lu_reuse_from_env(const char* value) {
  if (!value) return true;
  // Decode once: a value that is not valid UTF-8 keeps reuse on.
  const std::string_view raw(value);
  // Each code point is kept with its byte offset, so trimming can step by whole characters and the
  // result can still be cut out of `raw` by bytes.
  std::vector<std::pair<std::size_t, kivo_core::text::CodePoint>> cps;
  for (std::size_t i = 0; i < raw.size();) {
    const auto cp = kivo_core::text::decode_utf8(raw, i);
    if (!cp.valid) return true;
    cps.emplace_back(i, cp);
    i += cp.len;
  }
  std::size_t first = 0, last = cps.size();
  while (first < last && is_white_space(cps[first].second.cp)) ++first;
  while (last > first && is_white_space(cps[last - 1].second.cp)) --last;
  // The cut ends at the last kept character's offset plus its byte length. For " Off " first is 1
  // and last is 4, so bytes 1 to 3 remain and are later compared as "off". When trimming leaves
  // nothing there is no character to index; the view is then empty, matches no keyword, and reuse
  // stays on.
  const std::string_view v =
      first == last ? std::string_view()
                    : raw.substr(cps[first].first, cps[last - 1].first + cps[last - 1].second.len - cps[first].first);
  std::string lower(v);
  // Folds ASCII letters only, independent of the locale; the four keywords need no more.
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
  // Written as a negation so that a NaN step, for which every ordering comparison is false, is
  // refused too.
  if (!(dt > 0.0)) return err(std::string("emf: dt must be > 0"));
  if (net.n_nodes < 2) return err(std::string("emf: netlist needs a ground node plus at least one other node"));
  const std::size_t node_rows = net.n_nodes - 1;
  const std::size_t n_vsources = net.vsources.size();
  const std::size_t n_transformers = net.transformers.size();
  // One row per node except ground, then one per voltage source and one per transformer. With 4
  // nodes counting ground, 1 source and 1 transformer, dim is 3 + 1 + 1 = 5.
  const std::size_t dim = node_rows + n_vsources + n_transformers;
  const double omega_dt = 314.1592653589793 * dt;
  // The pattern and the assembly both read `net`, so they must be built before it is moved into
  // the solver below. The backend likewise needs `pattern` before that is moved.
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
          // The general LU takes neither `step` nor `timing` and returns its own vector, so `out`
          // must have room for all of x.
          KIVO_TRY_ASSIGN(std::vector<double> x, backend.solve(triplets, rhs));
          std::copy(x.begin(), x.end(), out.begin());
          return {};
        }
      },
      lu);
  // The prefix is the same for every backend error, such as a non-finite entry refused by the
  // reuse LU; the appended text tells the actual cause.
  if (!r) return err(fmt::format("emf: MNA solve failed (singular matrix?): {}", r.error()));
  return {};
}

}  // namespace kivo_emt::solver
