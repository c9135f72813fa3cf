// Writing into an existing device or pipe named as an output path, where a
// temporary-then-rename write would replace the node instead of writing to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo_core {

// When `path` names an existing file that is neither a regular file nor a
// folder (links followed: /dev/stdout, /dev/full, a FIFO), writes `bytes`
// into it directly and returns 0 or the errno of the failed open, write or
// close; a FIFO without a reader fails with ENXIO rather than waiting.
// Returns nothing for any other path: the caller writes it through a
// temporary name and a rename as usual.
std::optional<int> write_into_special_file(const std::string& path, std::string_view bytes);

}  // namespace kivo_core
