// Unit definitions of a document.
#pragma once

namespace kivo_syntax::ast {

struct UnitDef {};

}  // namespace kivo_syntax::ast
