// The "registry.tsv" of a library root and the two audits of the roots given
// to `check`: registry presence, and the closure of the document's uses.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_schema/validate/report.hpp"

namespace kivo_schema::registry {

struct RegistryEntry {
  std::string name;
  std::string relpath;
  size_t line = 0;  // 1-based

  bool operator==(const RegistryEntry&) const = default;
};

struct RegistryParseError {
  struct Io {
    std::string message;
  };
  struct Malformed {
    size_t line = 0;
    std::string text;
  };
  std::variant<Io, Malformed> v;
};

std::string to_text(const RegistryParseError& e);

kivo_core::Result<std::vector<RegistryEntry>, RegistryParseError> parse_registry(const std::filesystem::path& path);

using validate::ValidationFinding;
using validate::ValidationSummary;
using Findings = std::vector<ValidationFinding>;

// One F13 warning per root without a regular "registry.tsv".
void check_registry_presence(const std::vector<std::filesystem::path>& roots, std::string_view file,
                             Findings& findings, ValidationSummary& summary);

// F15 for unreadable registries, then F12 / F14 for every distinct use name.
void check_registry_closure(const std::vector<std::filesystem::path>& roots, const std::vector<std::string>& uses,
                            std::string_view file, Findings& findings, ValidationSummary& summary,
                            const std::vector<std::string>& base_names);

}  // namespace kivo_schema::registry
