// The raw-text source checks of a model document: root, namespace,
// deprecated aliases, section order, declaration names, the demonstration
// system and the random-source seed. Findings carry the pass "verify_src".
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "kivo_core/diag.hpp"

namespace kivo_syntax::ast {
struct Document;
}

namespace kivo_schema::src_layer {

// What the checks read from the text alone (its root tag and one walk over
// its tags), so that it can be read on any thread while the text is parsed.
// It holds views of the text, which must outlive it.
class TextScan {
 public:
  explicit TextScan(std::string_view text);
  ~TextScan();
  TextScan(TextScan&&) noexcept;
  TextScan& operator=(TextScan&&) noexcept;

  struct Found;
  const Found& found() const { return *found_; }

 private:
  std::unique_ptr<Found> found_;
};

// The findings of the checks on `text` and the tree parsed from it, in the
// order they are emitted; locations start with `file`.
std::vector<kivo_core::diag::VerifyError> check_src_named(std::string_view text,
                                                          const kivo_syntax::ast::Document& doc,
                                                          std::string_view file);
// The same, with what the text alone gives already read into `scan`.
std::vector<kivo_core::diag::VerifyError> check_src_named(std::string_view text,
                                                          const kivo_syntax::ast::Document& doc,
                                                          std::string_view file, const TextScan& scan);

}  // namespace kivo_schema::src_layer
