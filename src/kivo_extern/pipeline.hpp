// install_entry_runtime: the loader's one call after resolving a document —
// its external functions, then the property provider — and PipelineError.
#pragma once

#include <span>
#include <string>
#include <variant>

#include "kivo_core/result.hpp"
#include "kivo_syntax/ast/functions.hpp"

namespace kivo_extern::pipeline {

namespace pipeline_error {
struct Read {
  std::string path;
  std::string message;
};
// Parse, Library and Hir carry the display text of their stage's error.
struct Parse {
  std::string text;
};
struct Library {
  std::string text;
};
struct Hir {
  std::string text;
};
struct Provider {
  std::string text;
};
struct Message {
  std::string text;
};
}  // namespace pipeline_error

struct PipelineError {
  std::variant<pipeline_error::Read, pipeline_error::Parse, pipeline_error::Library, pipeline_error::Hir,
               pipeline_error::Provider, pipeline_error::Message>
      v;
};

std::string render(const PipelineError& e);

// Installs the external functions of `functions` (the resolved model set's
// function definitions) with `search_dirs`, then the provider for the entry.
kivo_core::Result<void, PipelineError> install_entry_runtime(
    std::span<const kivo_syntax::ast::FunctionDef> functions, std::span<const std::string> search_dirs);

}  // namespace kivo_extern::pipeline
