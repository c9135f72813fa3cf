// The document files of a folder tree, for the folder forms of the checks.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"

namespace kivo_schema {

// Appends the ".kivo" and ".xml" regular files under `folder` (recursively,
// links followed, hidden names and "~" backups skipped) in listing order. A
// folder already on the current walk path is not entered again, nor a link
// to a folder outside `folder` (each such link is noted as skipped).
kivo_core::Result<void, kivo_core::Error> collect_kivo_files(const std::filesystem::path& folder,
                                                             std::vector<std::filesystem::path>& out);

// When `entry` is a symbolic link to a folder outside `resolved_top`, the
// folder it leads to, noted as skipped; nothing otherwise (the walks of
// this component and of `format --check` use it).
std::optional<std::filesystem::path> skip_link_out_of_tree(const std::filesystem::path& entry,
                                                           const std::filesystem::path& resolved_top);

// The path as displayed: its bytes with invalid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& p);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// Paths sorted component by component, bytes within a component.
void sort_paths(std::vector<std::filesystem::path>& paths);

}  // namespace kivo_schema
