// Document validation and the raw-text source checks: the input is written
// as one document and validated as `check` does it; when it reads, the
// source checks run on its text and tree. Every report renders as text and
// JSON. The gate's name check finds the unknown names the full walk finds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "kivo_core/diag.hpp"
#include "kivo_schema/src_layer.hpp"
#include "kivo_schema/validate/report.hpp"
#include "kivo_schema/validate/unknown.hpp"
#include "kivo_schema/validate/validator.hpp"
#include "kivo_syntax/parser/document.hpp"
#include "kivo_syntax/xml/tree.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kivo_fuzz::silence_diagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = kivo_fuzz::as_text(data, size);
  if (auto tree = kivo_syntax::xml::Tree::parse(text, {.borrow_text = true}); tree.ok()) {
    namespace unknown = kivo_schema::validate::unknown;
    if (const auto root = tree.value().root_element()) {
      unknown::Findings walked;
      kivo_schema::validate::ValidationSummary summary;
      unknown::walk_unknown_visit(*root, text, "input.kivo", walked, summary);
      std::vector<std::string> want, got;
      for (const auto& f : walked)
        if (f.code == "F7") want.push_back(kivo_schema::validate::to_text(f));
      for (const auto& f : unknown::check_canonical_names(tree.value(), text, "input.kivo"))
        got.push_back(kivo_schema::validate::to_text(f));
      if (got != want) __builtin_trap();
    }
  }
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
