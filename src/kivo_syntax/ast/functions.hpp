// Functions and foreign objects of a document or model.
#pragma once

#include <optional>
#include <string>

namespace kivo_syntax::ast {

struct FunctionDef {
  std::string name;
  // The directory of the document the function was read from.
  std::optional<std::string> source_dir;
};

struct ForeignObject {};

}  // namespace kivo_syntax::ast
