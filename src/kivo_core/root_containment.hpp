// The rule that keeps a library file inside the library root that lists it,
// shared by every command that reads a root's registry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo_core::root_containment {

// Whether a registered relative path leaves its root as written: an absolute
// path, a root name, or any ".." component.
bool escapes_root(std::string_view rel);

// Whether `file` lies inside `root`, both with links followed; false when
// either cannot be resolved.
bool lies_inside(const std::filesystem::path& root, const std::filesystem::path& file);

// When `entry` is a symbolic link to a folder outside `resolved_top` (a
// folder walk's top, links resolved), the folder the link leads to: a walk
// does not enter it. Nothing otherwise.
std::optional<std::filesystem::path> link_out_of_tree(const std::filesystem::path& entry,
                                                      const std::filesystem::path& resolved_top);

// The note a walk writes for a link it did not enter.
void note_skipped_link(std::string_view entry, std::string_view target);

// The refusal of a registered path outside its root; `where` names the
// registry line ("reg/registry.tsv:3" or "line 3").
std::string outside_root_message(std::string_view where, std::string_view rel);

}  // namespace kivo_core::root_containment
