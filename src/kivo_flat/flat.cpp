// kivo_flat component root.
#include "kivo_flat/flat.hpp"
