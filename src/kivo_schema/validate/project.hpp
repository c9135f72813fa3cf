// Project manifests: scenario chains and the documents that `systemRef`
// elements reference, validated and merged into the manifest's report.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "kivo_schema/validate/report.hpp"

namespace kivo_syntax::xml {
class Node;
}

namespace kivo_schema::validate {

void check_project(const kivo_syntax::xml::Node& root, std::string_view text, const std::filesystem::path& path,
                   std::string_view file, const std::vector<std::filesystem::path>& libroots, size_t depth,
                   const std::vector<std::filesystem::path>& visited, ValidationReport& report);

}  // namespace kivo_schema::validate
