// The one JSON writer of the command line's outputs: compact, members in
// ascending byte order, invalid UTF-8 written as U+FFFD, non-finite reals null.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kivo::json_out {

// One compact line (no line feed). Never throws on bad UTF-8.
std::string dump(const nlohmann::json& value);

// A real as a JSON number, or null when it is not finite.
nlohmann::json number(double v);

// Appends exactly the text `dump(number(v))` gives, without building a
// document: the row writers of large outputs.
void append_number(std::string& out, double v);
// The most characters append_number writes for one value.
inline constexpr std::size_t kNumberRoom = 32;
// The text of append_number written at `at`, which has room for
// kNumberRoom characters; returns the end of what it wrote.
char* write_number(char* at, double v);

// Appends exactly the text `dump(nlohmann::json(std::string(s)))` gives: the
// quoted, escaped string, without building a document.
void append_string(std::string& out, std::string_view s);

}  // namespace kivo::json_out
