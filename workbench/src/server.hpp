// HTTP on the loopback address: one request per connection, read under
// time-outs and size caps, checked for its Host, Origin and run token,
// routed to the page files, the read-only API and the run handler.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"

namespace kivo_vantle {

inline constexpr size_t kMaxLineBytes = 8192;
inline constexpr size_t kMaxHeaderBytes = 65536;
inline constexpr uint64_t kMaxBodyBytes = 8388608;
inline constexpr int kMaxConnections = 64;
// Everything the page loads comes from its own origin; its scripts are the
// file app.js, while its markup sets style attributes; it is never framed.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Where the request reader takes its bytes from: a socket, or a text in tests.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Like read(2): bytes read, 0 at the end, negative on an error.
  virtual long read_some(char* buffer, size_t size) = 0;
  // True once the request's deadline has passed.
  virtual bool expired() const { return false; }
};

struct Request {
  std::string method;
  std::string path;
  uint64_t content_length = 0;
  std::optional<std::string> origin;
  std::optional<std::string> host;
  std::optional<std::string> token;
  std::string body;
};

enum class ReadOutcome { Ok, Drop, IncompleteBody };

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::Drop;
  Request request;
};

// Reads the request line, the headers and the body; Drop means the
// connection is closed without any response.
ReadResult read_request(ByteSource& source);

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
};

// The origins of the page: http://127.0.0.1:{port} and http://localhost:{port}.
std::string page_address(uint16_t port);
bool is_own_origin(std::string_view origin, uint16_t port);
bool is_own_host(std::string_view host, uint16_t port);

// The whole answer to one request (checks, then the route table).
Response respond(const ReadResult& read, const VantleConfig& config, uint16_t port);
Response respond(const ReadResult& read, const VantleConfig& config, uint16_t port,
                 const std::function<bool()>& client_gone);
Response route_request(std::string_view method, std::string_view path, std::string_view body,
                       const VantleConfig& config, const std::function<bool()>& client_gone = {});
// The header block and the body, as they go on the wire.
std::string response_bytes(const Response& response, std::string_view allow_origin);

std::string api_info(const VantleConfig& config);
std::string api_cases();

// The open connections, at most kMaxConnections. When all places are taken
// the longest-waiting connection that is still reading its request is closed
// to make room; false when every place is serving a request (the caller then
// closes the new one).
bool admit_connection(int socket_fd);
// Closes an admitted connection that will not be served.
void drop_connection(int socket_fd);
void handle_connection(int socket_fd, SharedConfig config);

}  // namespace kivo_vantle
