// The error reply of the resident session protocol, also written by the
// program entry when a run whose command word is "session" fails.
#pragma once

#include <optional>
#include <string>

namespace kivo::cmd_session {

// One compact JSON line (no line feed): the session's error reply for
// `message`, with the failing request's `op` text or null.
std::string session_error(const std::optional<std::string>& request, std::string message);

}  // namespace kivo::cmd_session
