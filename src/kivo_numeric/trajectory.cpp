// The trajectory records are plain data; this unit keeps the header
// self-contained under the component's build.
#include "kivo_numeric/trajectory.hpp"
