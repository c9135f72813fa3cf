// The run route: the page's document written into a private folder, `kivo`
// run on it under a time limit, its output turned into one JSON reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"

namespace kivo_vantle {

inline constexpr size_t kReplyStdoutLimit = 200000;
inline constexpr size_t kReplyStderrLimit = 100000;
// Runs in flight at once; further requests wait for a free place.
inline constexpr int kMaxConcurrentRuns = 4;

struct JsonValue;

// The members of a run request with their defaults, clamps and truncations.
struct RunRequest {
  std::string action = "check";
  std::optional<std::string> filename;
  std::string source;
  std::string tspan;   // trimmed
  uint64_t steps = 100;  // 0 means not passed
  int timeout_sec = 30;  // 2..120
};
RunRequest read_run_request(const JsonValue& object);

std::string handle_run(std::string_view body, const VantleConfig& config);
std::string sanitize_filename(const std::optional<std::string>& name);

// The text cut back to a character start at most `limit` bytes long, with the
// note naming `total_bytes` (the untruncated length, at least the text's).
std::string truncate_output(std::string_view text, size_t limit, uint64_t total_bytes);
std::string truncate_output(std::string_view text, size_t limit);

// The first "[KIVO-...]" tag of the standard error, else of the standard output.
std::optional<std::string> find_error_code(std::string_view err, std::string_view out);

}  // namespace kivo_vantle
