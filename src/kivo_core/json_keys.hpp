// Repeated member names in JSON text. The DOM reader keeps the last of two
// members of the same name without a word; readers that refuse repeats scan
// for them with this one pass (no callback parse, whose cost grows with the
// square of an array's length), after the text has parsed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo_core::json_keys {

// The first member name, in reading order, that one object of `text` holds
// twice; none when every object's names are distinct or the text is not
// JSON. With `within`, only the object that is the direct value of the
// top-level object's member of that name is searched.
std::optional<std::string> repeated_member(std::string_view text,
                                           std::optional<std::string_view> within = std::nullopt);

}  // namespace kivo_core::json_keys
