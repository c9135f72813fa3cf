// Graphical annotations of documents, models and instances.
#pragma once

namespace kivo_syntax::ast {

struct Annotation {};

}  // namespace kivo_syntax::ast
