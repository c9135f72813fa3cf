// Spatial domains, ordered sets and record types of a document.
#pragma once

namespace kivo_syntax::ast {

struct Domain {};
struct OrderedSet {};
struct RecordDef {};

}  // namespace kivo_syntax::ast
