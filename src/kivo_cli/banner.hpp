// The fixed texts of the program: the version line, the usage text and the
// start banner with its row framing by display width.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivo {

inline constexpr std::string_view ENGINE_VERSION = "1.9.4";

}  // namespace kivo

namespace kivo::banner {

// "KIVO v1.9.4" (no line feed).
std::string version_line();
// The usage text's title line (no line feed).
std::string help_header();
// The whole usage text: title line and body, every line ended by a line feed.
std::string usage_text();
// One command's line of the usage text as "usage: kivo <command> <arguments>"
// and a line feed; none for a word the usage text does not list.
std::optional<std::string> command_usage(std::string_view command);
// The start banner, rows each ended by a line feed; `console` adds colours.
std::string banner(bool console);
// The start screen's footer lines after the banner.
std::string splash_footer();
// "║ ", the text, padding to 75 display columns, "║" (no line feed).
std::string frame(std::string_view text);
// Columns the text takes on a terminal: escape sequences none, wide East
// Asian characters (and a few symbols) two, everything else one.
size_t display_width(std::string_view text);

}  // namespace kivo::banner
