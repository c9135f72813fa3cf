// The records of the remaining document and model sections, one header per
// area.
#pragma once

#include "kivo_syntax/ast/annotation.hpp"
#include "kivo_syntax/ast/domains.hpp"
#include "kivo_syntax/ast/events.hpp"
#include "kivo_syntax/ast/functions.hpp"
#include "kivo_syntax/ast/project.hpp"
#include "kivo_syntax/ast/settings.hpp"
#include "kivo_syntax/ast/units.hpp"
