// The document reader: any text reads into a document or fails with a
// ParseError whose message renders. The source directory is an empty
// scratch directory, so file checks of annotations run against it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common.hpp"
#include "kivo_syntax/parser/document.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kivo_fuzz::silence_diagnostics();
  (void)kivo_fuzz::scratch_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::optional<std::string> source_dir = kivo_fuzz::scratch_dir().string();
  auto doc = kivo_syntax::parser::parse_str_with_source(kivo_fuzz::as_text(data, size), source_dir);
  if (!doc.ok()) (void)kivo_syntax::parser::errors::to_text(doc.error());
  return 0;
}
