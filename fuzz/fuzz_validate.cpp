// Document validation and the raw-text source checks: the input is written
// as one document and validated as `check` does it; when it reads, the
// source checks run on its text and tree. Every report renders as text and
// JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common.hpp"
#include "kivo_core/diag.hpp"
#include "kivo_schema/src_layer.hpp"
#include "kivo_schema/validate/report.hpp"
#include "kivo_schema/validate/validator.hpp"
#include "kivo_syntax/parser/document.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kivo_fuzz::silence_diagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kivo_fuzz::as_text(data, size);
  const auto path = kivo_fuzz::write_scratch("input.kivo", text);
  if (auto report = kivo_schema::validate::validate_file(path, {}); report.ok()) {
    (void)report.value().render();
    (void)report.value().to_json();
  }
  auto parsed = kivo_syntax::parser::parse_str(text);
  if (!parsed.ok()) return 0;
  auto findings = kivo_schema::src_layer::check_src_named(text, parsed.value(), "input.kivo");
  (void)kivo_core::diag::render_all(findings);
  return 0;
}
