// The loader's runtime installation for one entry document, and the display
// texts of its errors.
#include "kivo_extern/pipeline.hpp"

#include <fmt/format.h>

#include "kivo_extern/extern_ffi.hpp"
#include "kivo_extern/providers.hpp"

namespace kivo_extern::pipeline {

// Sets up an entry's external functions and provider and turns pipeline errors into display text,
// with a prefix only where the stored text does not name its stage.
std::string render(const PipelineError& e) {
  using namespace pipeline_error;
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Read>) {
          return fmt::format("read `{}`: {}", x.path, x.message);
        } else if constexpr (std::is_same_v<T, Provider>) {
          return fmt::format("property provider: {}", x.text);
        } else {
          // Parse, Library, Hir and Message pass through unchanged; a new alternative without a
          // text member would not compile here.
          return x.text;
        }
      },
      e.v);
}

kivo_core::Result<void, PipelineError> install_entry_runtime(
    std::span<const kivo_syntax::ast::FunctionDef> functions, std::span<const std::string> search_dirs) {
  extern_ffi::install(functions, search_dirs);
  auto r = providers::install_for_entry();
  // The external functions are already installed when this error returns.
  if (!r) return kivo_core::err(PipelineError{pipeline_error::Provider{r.error()}});
  return {};
}

}  // namespace kivo_extern::pipeline
