// Joins the structural and flat-layer findings and enforces them.
#include "kivo_flat/verify/struct_and_flat.hpp"

#include "kivo_flat/verify/flat_layer.hpp"
#include "kivo_flat/verify/struct_layer.hpp"

namespace kivo_flat::verify {

kivo_core::Result<void, std::vector<kivo_core::diag::VerifyError>> verify_struct_and_flat(
    const kivo_flat::flat::Flat& flat) {
  // Computed once and handed to both layers, so they agree on which symbols are declared.
  const StructInfo info = struct_layer::struct_info(flat);
  auto findings = struct_layer::struct_findings(flat, info);
  auto more = flat_layer::flat_findings(flat, info);
  // Structural findings stay in front; this order is kept in the returned list, as with I17 ahead
  // of I19.
  findings.insert(findings.end(), std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.end()));
  return kivo_core::diag::enforce(std::move(findings));
}

}  // namespace kivo_flat::verify
