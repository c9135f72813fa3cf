// Verification of an existing bundle archive against its checksum list and
// manifest, in memory, without unpacking or parsing the documents.
#pragma once

#include <cstdint>
#include <string>

#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"

namespace kivo_bundle {

struct VerifyReport {
  std::string format;
  std::string entry;
  uint64_t files = 0;      // members compared with the checksum list, manifest included
  uint64_t libraries = 0;  // entries of the manifest's `libraries`
};

// Most bytes an archive may decompress to; anything larger is refused.
inline constexpr uint64_t kMaxUnpacked = uint64_t{1} << 30;

kivo_core::Result<VerifyReport, kivo_core::Error> verify(const std::string& archive);

// The checks after reading the file: `label` names the archive in messages.
kivo_core::Result<VerifyReport, kivo_core::Error> verify_bytes(std::string_view bytes, const std::string& label,
                                                               uint64_t max_unpacked = kMaxUnpacked);

}  // namespace kivo_bundle
