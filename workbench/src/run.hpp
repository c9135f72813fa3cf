// The run route: the page's document written into a private folder, `kivo`
// run on it under a time limit, its output turned into one JSON reply.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"

namespace kivo_vantle {

inline constexpr size_t kReplyStdoutLimit = 200000;
inline constexpr size_t kReplyStderrLimit = 100000;
// Runs in flight at once; further requests wait for a free place, in the
// order they came.
inline constexpr int kMaxConcurrentRuns = 4;
// The most time steps a simulate run may ask for (the page's field has the same bound).
inline constexpr uint64_t kMaxSteps = 2000;
// Longest run id a request may carry to be followed in the queue.
inline constexpr size_t kMaxRunIdBytes = 64;

struct JsonValue;

// The members of a run request with their defaults, clamps and truncations.
struct RunRequest {
  std::string action = "check";
  std::optional<std::string> filename;
  std::string source;
  std::string tspan;   // trimmed
  uint64_t steps = 100;  // 0 means not passed
  int timeout_sec = 30;  // 2..120
  std::string run_id;    // chosen by the page to ask for its place; may be empty
};
RunRequest read_run_request(const JsonValue& object);

// `client_gone` is asked while the run waits for a place and while the child
// runs: once it says true the run is given up (the child's group is killed).
std::string handle_run(std::string_view body, const VantleConfig& config,
                       const std::function<bool()>& client_gone = {});

// Where the run with this id stands: {"state":"waiting","ahead":N,"running":M},
// {"state":"running"} or {"state":"unknown"}.
std::string run_queue_state(std::string_view run_id);
// The answer of the queue route to a body {"run_id":"..."}.
std::string handle_queue(std::string_view body);
std::string sanitize_filename(const std::optional<std::string>& name);

// The text cut back to a character start at most `limit` bytes long, with the
// note naming `total_bytes` (the untruncated length, at least the text's).
std::string truncate_output(std::string_view text, size_t limit, uint64_t total_bytes);
std::string truncate_output(std::string_view text, size_t limit);

// The first "[KIVO-...]" tag of the standard error, else of the standard output.
std::optional<std::string> find_error_code(std::string_view err, std::string_view out);

}  // namespace kivo_vantle
