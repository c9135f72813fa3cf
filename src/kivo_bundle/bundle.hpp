// Planning, building and writing a bundle archive: an entry document and
// the libraries its own `use` elements name, located through the library
// roots' registries, packed byte-reproducibly.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo_bundle/manifest.hpp"
#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"

namespace kivo_bundle {

struct BuildArgs {
  std::string entry;
  std::vector<std::string> libroots;  // in command-line order
  std::string out;                    // read only by build
  std::optional<std::string> build_time;
};

struct Plan {
  Manifest manifest;
  // Every member but "SHA256SUMS", ascending by path.
  std::vector<std::pair<std::string, std::string>> members;
  std::string sums;  // the content of "SHA256SUMS"
};

// Reads the entry, the registries and the library files; writes nothing.
kivo_core::Result<Plan, kivo_core::Error> plan(const BuildArgs& args);

// The archive bytes of a plan: "SHA256SUMS" added, members sorted, tar,
// gzip. Nothing is written.
kivo_core::Result<std::string, kivo_core::Error> archive_bytes(const Plan& p);

// Writes the archive of a plan to `path` (through a temporary name).
kivo_core::Result<void, kivo_core::Error> write(const Plan& p, const std::string& path);

// plan, then write to args.out; returns the manifest.
kivo_core::Result<Manifest, kivo_core::Error> build(const BuildArgs& args);

// The manifest's `created_at`: the pinned text, else KIVO_BUNDLE_BUILD_TIME
// (read at every call), else a text made from the clock.
kivo_core::Result<std::string, kivo_core::Error> build_time_text(const std::optional<std::string>& pinned);

}  // namespace kivo_bundle
