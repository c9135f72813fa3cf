// Bit-for-bit comparison of a generated library with the evaluator on
// sample environments: residual rows and Jacobian entries.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kivo_codegen/cache.hpp"
#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_codegen::verify {

using cache::CacheKey;
using kivo_flat::flat::types::Flat;

namespace finding {
// The two values differ in at least one bit; no column for a residual row.
struct Bitflip {
  size_t row = 0;
  std::optional<size_t> col;
  size_t sample = 0;
  double aot = 0.0;
  double interp = 0.0;
};
// The interpreted Jacobian entry could not be computed.
struct PartialEvalMiss {
  size_t row = 0;
  size_t col = 0;
  size_t sample = 0;
  std::string msg;
};
struct CacheKeyMismatch {
  CacheKey built_against;
  CacheKey current;
};
struct Load {
  std::string text;
};
struct Emit {
  std::string text;
};
}  // namespace finding

using VerifyFinding =
    std::variant<finding::Bitflip, finding::PartialEvalMiss, finding::CacheKeyMismatch, finding::Load, finding::Emit>;

// The findings as an indented listing: "[" and "]" around one entry per
// finding, fields one per line, four spaces per level, each ending in ",".
std::string dump(std::span<const VerifyFinding> findings);

// `count` environments of `slots` values: slot j of sample k is
// sin(0.1234567(j+1) + 0.7654321(k+1)) + 0.5 cos(0.9988776(j+1) + 0.3210987(k+1)).
std::vector<std::vector<double>> sample_envs(size_t slots, size_t count);

using Outcome = kivo_core::Result<std::vector<VerifyFinding>, std::string>;

Outcome verify_aot_eq_interpreted(const Flat& flat, size_t samples);
Outcome verify_aot_eq_interpreted_at(const Flat& flat, size_t samples, const std::filesystem::path& cache_dir);
// Environments are cut or padded with zeros to the model's slot count.
Outcome verify_aot_eq_interpreted_on_envs_at(const Flat& flat, std::span<const std::vector<double>> envs,
                                             const std::filesystem::path& cache_dir);

}  // namespace kivo_codegen::verify
