// kivo_numeric component root.
#include "kivo_numeric/numeric.hpp"
