// Two unknowns at a time for the per-unknown passes of the BDF steps: the
// lane operations of kivo_numeric::lanes, under the name the BDF code uses.
#pragma once

#include "kivo_numeric/lanes.hpp"

namespace kivo_solve::solve::integrator::bdf_lanes {

using namespace kivo_numeric::lanes;

}  // namespace kivo_solve::solve::integrator::bdf_lanes
