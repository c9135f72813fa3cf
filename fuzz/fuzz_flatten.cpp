// Flattening: a document that reads and resolves has every system flattened
// (dimension problems recorded, never fatal); every error renders.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common.hpp"
#include "kivo_flat/flat/driver.hpp"
#include "kivo_flat/flat/flat_error.hpp"
#include "kivo_hir/check/check.hpp"
#include "kivo_hir/library/base.hpp"
#include "kivo_hir/library/patch.hpp"
#include "kivo_syntax/parser/document.hpp"

// libFuzzer calls this once before the first input, so the base libraries are requested here and
// not first inside a timed run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kivo_fuzz::silence_diagnostics();
  (void)kivo_hir::library::engine_base_parsed();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kivo_fuzz::as_text(data, size);
  auto parsed = kivo_syntax::parser::parse_str(text);
  if (!parsed.ok()) return 0;
  // The document is moved out, so parsed must not be read after this; doc stays mutable because
  // the patch and merge steps below take it before the build.
  kivo_syntax::ast::Document doc = std::move(parsed).value();
  if (!kivo_hir::library::patch_str(text, "input", doc).ok()) return 0;
  (void)kivo_hir::library::merge_engine_base_libraries(doc);
  auto built = kivo_hir::build(doc);
  if (!built.ok()) return 0;
  // This refers into built, which must stay alive and unmoved while the loop runs.
  const kivo_hir::Hir& hir = built.value().first;
  kivo_flat::flat::FlattenOptions options;
  options.lenient_dimensions = true;
  for (const kivo_hir::Model* system : hir.systems()) {
    auto flat = kivo_flat::flat::flatten_quiet(hir, *system, {}, options);
    // A failed system does not end the run: its error is turned into text and the next system is
    // still flattened.
    if (!flat.ok()) (void)kivo_flat::flat::types::to_text(flat.error());
  }
  return 0;
}
