// The two built-in base libraries, "qelvo.base:units:0.1" and
// "qelvo.base:common:0.1", and their merge into a document.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_syntax/ast/document.hpp"

namespace kivo_hir::library {

using EngineBaseCache = std::map<std::string, kivo_syntax::ast::Document, std::less<>>;

// The built-in ids in table order: units library first, then common library.
std::vector<std::string> engine_base_names();

// The document text of a built-in id; empty for any other id.
std::string_view engine_base_text(std::string_view id);

// The parsed built-in libraries by id, built once per process on first use
// (thread-safe) and never changed afterwards.
const EngineBaseCache& engine_base_parsed();

// Merges a copy of each built-in library named in the document's uses, in
// use order; returns how many merges were made.
unsigned merge_engine_base_libraries(kivo_syntax::ast::Document& doc);

}  // namespace kivo_hir::library
