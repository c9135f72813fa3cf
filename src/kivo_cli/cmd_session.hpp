// The resident session command: one greeting line, then one JSON request
// per line on standard input and one compact JSON reply per line on
// standard output, over a session that keeps the compiled document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo::cmd_session {

using kivo_core::Error;
using kivo_core::Result;
using kivo_flat::flat::types::Flat;

// One compact JSON line (no line feed): the session's error reply for
// `message`, with the failing request's `op` text or null.
std::string session_error(const std::optional<std::string>& request, std::string message);

// The document hash: SipHash-1-3 under a fixed key of the source bytes
// followed by one 0xFF byte.
uint64_t doc_hash(std::string_view source);

// Serves standard input until its end or a "close"/"quit" request.
Result<void, Error> cmd_session(Flat flat, std::string_view system, std::string_view source);

// The longest request line read: a longer one is read to its end without
// being kept, answered with an error reply, and the loop goes on.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// The same over the given streams, with lines of at most `max_line` bytes
// (its line feed not counted).
Result<void, Error> serve(Flat flat, std::string_view system, std::string_view source, std::istream& in,
                          std::ostream& out, std::size_t max_line = kMaxLineBytes);

}  // namespace kivo::cmd_session
