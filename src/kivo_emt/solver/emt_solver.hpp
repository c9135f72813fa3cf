// The transient solver: a netlist with the fixed layout of its nodal step
// system, the precomputed assembly and the LU backend, driven by `run`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_emt/netlist.hpp"
#include "kivo_emt/solver/reuse.hpp"
#include "kivo_emt/solver/solve_result.hpp"
#include "kivo_emt/solver/stamps.hpp"
#include "kivo_numeric/sparse_lu.hpp"

namespace kivo_emt::solver {

using kivo_core::Result;
using kivo_numeric::Triplet;

// The reuse LU, or the general sparse LU that factors at every solve.
using LuBackend = std::variant<reuse::ReuseLu, kivo_numeric::sparse_lu::SparseLu>;

// Most values one run may store over all its series.
inline constexpr std::uint64_t kMaxStoredValues = 100'000'000;

class EmtSolver {
 public:
  // Reads KIVO_EMT_LU_REUSE at every call: trimmed and lower-cased, "0",
  // "no", "off" and "false" select the general LU; anything else, or unset,
  // the reuse LU.
  static Result<EmtSolver, std::string> create(netlist::Netlist net, double dt);
  static Result<EmtSolver, std::string> new_lu_reuse(netlist::Netlist net, double dt, bool lu_reuse);

  // Steps 1 .. n_steps from the consistent start at t = 0. Without
  // `keep_rows` the series hold only their summaries (first, latest,
  // extremes): a long run of a large network then needs no memory per step
  // beyond its time axis.
  Result<SolveResult, std::string> run(std::uint64_t n_steps, bool keep_rows = true);

  // One solve of the step system, wrapping a backend error.
  Result<void, std::string> solve_step_into(std::uint64_t step, std::span<const Triplet> triplets,
                                            std::span<const double> rhs, std::span<double> out, bool timing);

  netlist::Netlist netlist;
  std::vector<stamps::Position> pattern;
  stamps::PrecompAssembly assembly;
  LuBackend lu;
  double dt = 0.0;
  std::size_t node_rows = 0;
  std::size_t n_vsources = 0;
  std::size_t n_transformers = 0;
  std::size_t dim = 0;
  double omega_dt = 0.0;

 private:
  EmtSolver(LuBackend backend) : lu(std::move(backend)) {}
};

// True unless the text (trimmed, lower-cased) is "0", "no", "off" or "false".
bool lu_reuse_from_env(const char* value);

// The statistics line written after a run with the reuse LU.
std::string lu_reuse_line(std::uint64_t n_steps, std::uint64_t factorizations, double rate,
                          const std::vector<std::uint64_t>& steps);

// The 1-based position of the first infinite or not-a-number value, or none.
std::optional<std::size_t> first_non_finite_unknown(std::span<const double> values);

}  // namespace kivo_emt::solver
