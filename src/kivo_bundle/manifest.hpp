// The bundle manifest and checksum list: the records, their texts, their
// readers, the folder name of a library and the member-path rule.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"

namespace kivo_bundle {

inline constexpr std::string_view kFormat = "kivo.bundle/v1";
inline constexpr std::string_view kEngineVersion = "1.9.4";

struct Library {
  std::string gav;   // group:name:version as written in the `use` element
  std::string path;  // "libs/" + folder + "/" + file name
};

struct FileEntry {
  std::string path;
  uint64_t size = 0;
  std::string sha256;
};

struct Manifest {
  std::string format;
  std::string entry;
  std::string created_at;
  std::string engine_version;
  std::vector<Library> libraries;
  std::vector<FileEntry> files;
};

// The identifier with every ":" replaced by "__"; nothing else changes.
std::string sanitize_gav(std::string_view identifier);

// Fails unless the member path is relative, has no empty, "." or ".."
// segment and holds no backslash or control character: such a path would
// land outside the folder the archive is unpacked into.
kivo_core::Result<void, kivo_core::Error> check_member_path(std::string_view path);

// The manifest as pretty JSON (two spaces a level, members in record
// order), without a final line feed.
std::string manifest_json(const Manifest& m);

// The manifest read back: all six members required, unknown ones ignored.
kivo_core::Result<Manifest, std::string> read_manifest(std::string_view text);

// One line per member: digest, two spaces, path, line feed.
struct SumLine {
  std::string_view path;
  std::string_view data;
};
std::string sums_text(const std::vector<SumLine>& members);

// The checksum list as a map from path to checksum text.
std::map<std::string, std::string> parse_sums(std::string_view text);

}  // namespace kivo_bundle
