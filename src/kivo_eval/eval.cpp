// kivo_eval component root.
#include "kivo_eval/eval.hpp"
