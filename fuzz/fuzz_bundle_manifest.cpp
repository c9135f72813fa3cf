// The manifest reader; a manifest it accepts must survive writing and
// reading again unchanged.
#include <cstddef>
#include <cstdint>

#include "common.hpp"
#include "kivo_bundle/files.hpp"
#include "kivo_bundle/manifest.hpp"

namespace {

// Compares field by field, so a field added to the manifest goes unchecked in the round trip until
// it is compared here too.
bool same(const kivo_bundle::Manifest& a, const kivo_bundle::Manifest& b) {
  if (a.format != b.format || a.entry != b.entry || a.created_at != b.created_at ||
      a.engine_version != b.engine_version || a.libraries.size() != b.libraries.size() ||
      a.files.size() != b.files.size())
    return false;
  // Equal sizes were established above, so one index fits both lists; the same entries in a
  // different order count as a difference.
  for (size_t i = 0; i < a.libraries.size(); ++i)
    if (a.libraries[i].gav != b.libraries[i].gav || a.libraries[i].path != b.libraries[i].path) return false;
  for (size_t i = 0; i < a.files.size(); ++i)
    if (a.files[i].path != b.files[i].path || a.files[i].size != b.files[i].size ||
        a.files[i].sha256 != b.files[i].sha256)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto m = kivo_bundle::read_manifest(kivo_fuzz::as_text(data, size));
  if (!m.ok()) return 0;
  const auto again = kivo_bundle::read_manifest(kivo_bundle::manifest_json(*m));
  // The order matters: `again` is dereferenced only once it is known to hold a manifest. The trap
  // makes libFuzzer report the input as a crash.
  if (!again.ok() || !same(*m, *again)) __builtin_trap();
  return 0;
}
