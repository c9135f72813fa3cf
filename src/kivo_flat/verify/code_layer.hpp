// Check that the generated-code cache key covers every input that can change
// the generated code's answers (pass "verify_code_cachekey").
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kivo_core/diag.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_hir {
struct Hir;
}

namespace kivo_flat::verify::code_layer {

struct CacheKeyFields {
  std::map<std::string, bool> fields;  // field name -> participates

  // Every participating field, flagged true.
  static CacheKeyFields all_participating();
};

// The participating fields with the description of their source, by name.
const std::vector<std::pair<std::string_view, std::string_view>>& participating_fields();
// The fields the key must cover, in checking order.
const std::vector<std::string_view>& required_fields();

// One I30 per required field that is missing or not participating; only the
// field map is read.
std::vector<kivo_core::diag::VerifyError> verify_code_cache_key(const kivo_flat::flat::Flat& flat,
                                                                const kivo_hir::Hir& hir,
                                                                const CacheKeyFields& fields);

}  // namespace kivo_flat::verify::code_layer
