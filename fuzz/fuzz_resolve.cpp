// Resolution with the resolution checks: a document that reads is patched
// from its own text, gets the built-in libraries it uses, and is resolved
// and checked; every error and finding renders.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common.hpp"
#include "kivo_core/diag.hpp"
#include "kivo_hir/check/check.hpp"
#include "kivo_hir/library/base.hpp"
#include "kivo_hir/library/patch.hpp"
#include "kivo_syntax/parser/document.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kivo_fuzz::silence_diagnostics();
  (void)kivo_hir::library::engine_base_parsed();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kivo_fuzz::as_text(data, size);
  auto parsed = kivo_syntax::parser::parse_str(text);
  if (!parsed.ok()) return 0;
  kivo_syntax::ast::Document doc = std::move(parsed).value();
  if (auto p = kivo_hir::library::patch_str(text, "input", doc); !p.ok()) {
    (void)kivo_hir::library::to_text(p.error());
    return 0;
  }
  (void)kivo_hir::library::merge_engine_base_libraries(doc);
  auto built = kivo_hir::build(doc);
  if (!built.ok()) {
    (void)kivo_hir::to_text(built.error());
    return 0;
  }
  (void)kivo_core::diag::render_all(built.value().second);
  return 0;
}
