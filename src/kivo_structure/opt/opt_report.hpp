// The report of one optimisation run: what each pass did, the eliminated
// definitions from which values are reconstructed, and the dead variables.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kivo_structure/opt/opt_level.hpp"
#include "kivo_structure/opt/rewrite.hpp"

namespace kivo_structure::opt {

struct OptReport {
  OptLevel level;
  uint64_t vars_before = 0;
  uint64_t vars_after = 0;
  uint64_t eqs_before = 0;
  uint64_t eqs_after = 0;
  std::vector<std::string> passes;  // one line per pass, in pass order
  std::vector<std::string> notes;   // in the order they arose
  // Eliminated symbols (O1, O2) with their definitions, ascending symbol;
  // entries of a rejected pass remain.
  rewrite::Eliminated eliminated;
  std::vector<std::pair<kivo_core::SymId, double>> dead;  // removed by O4, with start values
  uint64_t o1_count = 0;
  uint64_t o2_count = 0;
  uint64_t o3_count = 0;
  uint64_t o4_count = 0;
};

}  // namespace kivo_structure::opt
