// The two construction modes of symbolic Jacobians (forward trees, reverse
// sweeps on the shared graph) and the form they produce.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_core/rexpr.hpp"
#include "kivo_solve/solve/symdag.hpp"

namespace kivo_solve::solve::symbolic::build {

using kivo_core::RExpr;
using kivo_core::SymId;

using TreeRow = std::vector<std::pair<uint32_t, RExpr>>;

// The entries of a symbolic Jacobian: per row (column, tree), or per row
// (column, node) on a shared graph. Immutable once built.
struct JacForm {
  struct Trees {
    std::vector<RExpr> rows;
    std::vector<TreeRow> entries;
    uint64_t nodes;  // value-initialised where built
  };
  struct Dag {
    symdag::SymDagTable table;
    bool opaque;
    std::vector<RExpr> rows;
  };
  std::variant<Trees, Dag> v;

  size_t entries() const;
  std::vector<TreeRow> entries_as_trees() const;
  // Adds the visit count (for trees: the tree node count) to the counter
  // "symjac_entry_visits" and returns it.
  uint64_t note_visits(uint64_t visits) const;
  const std::vector<RExpr>& rows() const;
};

}  // namespace kivo_solve::solve::symbolic::build

namespace kivo_solve::solve::symbolic {

using kivo_core::RExpr;
using kivo_core::SymId;

struct SymJacCore {
  std::vector<SymId> cols;
  build::JacForm form;
  uint64_t reverse_rows = 0;
  uint64_t nodes = 0;  // diagnostic only
  bool ok = false;
};

}  // namespace kivo_solve::solve::symbolic

namespace kivo_solve::solve::symbolic::build {

// KIVO_SYMJAC_REVERSE / KIVO_SYMJAC_DAG not "0", "false" or "off" (the graph
// also needs every declared external function deterministic); read once.
bool reverse_enabled();
bool dag_enabled();

TreeRow forward_row_trees(const RExpr& row, std::span<const uint32_t> cols, std::span<const SymId> unknowns,
                          size_t ncols, double alpha);

SymJacCore build_symbolic_core_forward(std::vector<RExpr> rows, std::vector<SymId> unknowns,
                                       const std::vector<std::vector<uint32_t>>& cols, size_t ncols, double alpha);
SymJacCore build_symbolic_core_reverse(std::vector<RExpr> rows, std::vector<SymId> unknowns,
                                       const std::vector<std::vector<uint32_t>>& cols, size_t ncols, double alpha);

// The same with the graph form chosen by the caller instead of dag_enabled()
// (tests and benchmarks compare both forms in one process).
SymJacCore build_symbolic_core_forward_as(std::vector<RExpr> rows, std::vector<SymId> unknowns,
                                          const std::vector<std::vector<uint32_t>>& cols, size_t ncols, double alpha,
                                          bool dag);
SymJacCore build_symbolic_core_reverse_as(std::vector<RExpr> rows, std::vector<SymId> unknowns,
                                          const std::vector<std::vector<uint32_t>>& cols, size_t ncols, double alpha,
                                          bool dag);

// The row's (column, value) list with d added to the diagonal entry (column
// == row), appended last when there is none; unchanged when d is 0.
std::vector<std::pair<uint32_t, double>> add_diag(uint32_t row, std::vector<std::pair<uint32_t, double>> list, double d);

}  // namespace kivo_solve::solve::symbolic::build
