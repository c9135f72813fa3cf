// kivo_syntax component root.
#include "kivo_syntax/syntax.hpp"
