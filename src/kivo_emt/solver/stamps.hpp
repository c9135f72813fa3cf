// The fixed layout of the nodal step system: which positions can be nonzero
// and, per position, the element contributions to its value.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_emt/netlist.hpp"
#include "kivo_numeric/equilibrate.hpp"

namespace kivo_emt::solver::stamps {

using kivo_core::Result;
using kivo_numeric::Triplet;
using Position = std::pair<std::size_t, std::size_t>;

// A conductance g between unknowns i and j (absent = ground):
// (i,i) += g, (j,j) += g, (i,j) -= g, (j,i) -= g, each through add(row, col, v).
template <class Add>
void stamp_g(Add&& add, std::optional<std::size_t> i, std::optional<std::size_t> j, double g) {
  if (i) add(*i, *i, g);
  if (j) add(*j, *j, g);
  if (i && j) {
    add(*i, *j, -g);
    add(*j, *i, -g);
  }
}

// The positions whose summed unit weights are not exactly zero (NaN counts
// as nonzero), in row-major order.
std::vector<Position> build_pattern(const netlist::Netlist& net, std::size_t dim, std::size_t node_rows,
                                    std::size_t n_vsources);

// One contribution to a matrix position: a constant, or a signed switch
// conductance of the running step.
struct Contrib {
  enum class Kind { Fixed, Switched };
  Kind kind = Kind::Fixed;
  double value = 0.0;     // Fixed: the value; Switched: the sign
  std::size_t sw = 0;     // Switched: position in `switches`
};

class PrecompRecorder;

struct PrecompAssembly {
  std::vector<Contrib> contribs;  // grouped by pattern position
  std::vector<std::pair<std::size_t, std::size_t>> ranges;  // per position: [start, end) in contribs

  static Result<PrecompAssembly, std::string> create(const netlist::Netlist& net, std::size_t node_rows,
                                                     std::size_t n_vsources, std::span<const Position> pattern,
                                                     double dt, double omega_dt);

  // Writes the value of every position (in pattern order) into the triplets'
  // values, with the given switch conductances.
  void evaluate(std::span<const double> g_switch, std::span<Triplet> out) const;
};

// Collects contributions per pattern position while an assembly is built.
class PrecompRecorder {
 public:
  explicit PrecompRecorder(std::span<const Position> pattern);
  Result<void, std::string> add(std::size_t row, std::size_t col, Contrib c);
  PrecompAssembly finish() &&;

 private:
  // The pattern is row-major without duplicates: a position is found by a
  // binary search among the columns of its row.
  std::span<const Position> pattern_;
  std::vector<std::size_t> row_start_;
  // (position, contribution) in arrival order; grouped stably by position at the end.
  std::vector<std::pair<std::size_t, Contrib>> recorded_;
  std::size_t positions_ = 0;
};

}  // namespace kivo_emt::solver::stamps
