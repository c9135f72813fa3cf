// The consistent start at t = 0: node voltages and voltage-source currents
// from one solve in which inductors carry no current and capacitors no charge.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_emt/netlist.hpp"

namespace kivo_emt::solver::start {

struct StartSolution {
  std::vector<double> node_v;  // nodes 1 .. node_rows
  std::vector<double> src_i;   // per voltage source
  double assemble_us = 0.0;
  double solve_us = 0.0;
};

kivo_core::Result<StartSolution, std::string> consistent_start(const netlist::Netlist& net, std::size_t node_rows);

}  // namespace kivo_emt::solver::start
