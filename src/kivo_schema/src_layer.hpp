// The raw-text source checks of a model document: root, namespace,
// deprecated aliases, section order, declaration names, the demonstration
// system and the random-source seed. Findings carry the pass "verify_src".
#pragma once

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

}  // namespace kivo_schema::src_layer
