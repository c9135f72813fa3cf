// Lookups over the records of one resolved model, and the empty block of a
// variable's rarely set parts.
#include "kivo_hir/records.hpp"

namespace kivo_hir {

constinit const Var::Extras Var::kNoExtras{};

const Var* Model::var(std::string_view name) const {
  for (const Var& v : vars)
    if (v.name == name) return &v;
  for (const Var& p : params)
    if (p.name == name) return &p;
  return nullptr;
}

}  // namespace kivo_hir
