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

// The findings of the checks on `text` and the tree parsed from it, in the
// order they are emitted; locations start with `file`.
std::vector<kivo_core::diag::VerifyError> check_src_named(std::string_view text,
                                                          const kivo_syntax::ast::Document& doc,
                                                          std::string_view file);

// What the walk over the tags of a text finds for the checks above. The walk
// needs no document, so it can run while the document is read.
class SourceTags {
 public:
  // Walks the tags of `text`, which must outlive this.
  explicit SourceTags(std::string_view text);
  ~SourceTags();
  SourceTags(SourceTags&&) noexcept;
  SourceTags& operator=(SourceTags&&) noexcept;

  struct Found;

 private:
  friend std::vector<kivo_core::diag::VerifyError> check_src_named(std::string_view,
                                                                   const kivo_syntax::ast::Document&,
                                                                   std::string_view, const SourceTags&);
  std::unique_ptr<Found> found_;
};

// As above, with the walk over the tags of `text` already done.
std::vector<kivo_core::diag::VerifyError> check_src_named(std::string_view text,
                                                          const kivo_syntax::ast::Document& doc,
                                                          std::string_view file, const SourceTags& tags);

}  // namespace kivo_schema::src_layer
