// kivo_numeric: dense and sparse LU, Cholesky, equilibration, the parallel
// map and the integrator cores.
#pragma once
