// The bundle archive readers: the input as a whole archive (gzip, tar,
// member paths, manifest, checksum list) and as raw tar bytes.
#include <cstddef>
#include <cstdint>

#include "common.hpp"
#include "kivo_bundle/gzip.hpp"
#include "kivo_bundle/tar.hpp"
#include "kivo_bundle/verify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = kivo_fuzz::as_text(data, size);
  // A small bound keeps a bomb from exhausting the fuzzer's memory.
  (void)kivo_bundle::verify_bytes(bytes, "fuzz.kivob", uint64_t{1} << 24);
  auto members = kivo_bundle::tar::read_tar(bytes);
  if (members.ok()) {
    for (const auto& [path, data_bytes] : *members)
      if (data_bytes.size() > bytes.size()) __builtin_trap();
  }
  (void)kivo_bundle::gzip::decompress(bytes, uint64_t{1} << 24);
  return 0;
}
