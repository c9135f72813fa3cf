// Connection handling, request reading and routes of the workbench.
#include "server.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "embedded.hpp"
#include "gallery.hpp"
#include "json.hpp"
#include "output.hpp"
#include "run.hpp"
#include "startup.hpp"

namespace kivo_vantle {

namespace {

// Takes one request from a socket, decides on an answer, writes it and closes the socket.
// handle_connection drives it: read_request pulls bytes through a BufferedReader from a
// deadline-bound source, respond checks the result and hands it to route_request, and
// response_bytes builds what send_all writes. The connection threads share one table of open
// sockets, guarded by its own mutex. A socket is admitted to that table first, marked as serving
// once its request is read, and taken out before it is closed.
constexpr const char* kJsonType = "application/json; charset=utf-8";

// Serves lines and counted bytes from one buffer, so body bytes that arrive together with the
// headers are still there when read_exact starts.
class BufferedReader {
 public:
  explicit BufferedReader(ByteSource& source) : source_(source) {}

  // One line up to and including its line feed. Nothing on a read failure or
  // at the end before any byte; `too_long` when no line feed comes within the cap.
  std::optional<std::string> read_line(bool& too_long) {
    std::string line;
    too_long = false;
    while (true) {
      if (pos_ == len_ && !fill()) {
        // A failed read discards a partial line, while a normal end of stream hands it over.
        if (line.empty() || failed_) return std::nullopt;
        return line;  // the last line of the stream, without its line feed
      }
      const char* start = buffer_ + pos_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      size_t take = nl ? static_cast<size_t>(nl - start) + 1 : len_ - pos_;
      // Checked before appending, so a line never grows past the cap. The count includes the line
      // feed: 8192 bytes with it pass, 8193 do not.
      if (line.size() + take > kMaxLineBytes) {
        too_long = true;
        return std::nullopt;
      }
      line.append(start, take);
      pos_ += take;
      if (nl) return line;
    }
  }

  // Exactly n bytes, from the buffer first; false when the stream ends first.
  bool read_exact(std::string& out, size_t n) {
    // The full size is allocated before any byte arrives, so the caller must bound n first. On
    // failure the string keeps n bytes with an unfilled tail.
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      if (pos_ == len_ && !fill()) return false;
      size_t take = std::min(n - got, len_ - pos_);
      std::memcpy(out.data() + got, buffer_ + pos_, take);
      pos_ += take;
      got += take;
    }
    return true;
  }

 private:
  // Overwrites the buffer from its start, so it may be called only when pos_ has reached len_.
  bool fill() {
    long n = source_.read_some(buffer_, sizeof buffer_);
    if (n < 0) failed_ = true;
    if (n <= 0) return false;
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
  }

  ByteSource& source_;
  char buffer_[8192];
  size_t pos_ = 0;
  size_t len_ = 0;
  // Tells a read error from a plain end of stream, which fill reports alike as false.
  bool failed_ = false;
};

// Lossy decoding alters malformed input, so text that comes back unchanged was valid.
bool valid_utf8(std::string_view s) { return decode_utf8_lossy(s) == s; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Anything but a plain decimal number that fits 64 bits counts as 0, which read_request treats as
// no body. "-5" and "1e3" fail the digit check, and 99999999999999999999 overflows in from_chars.
uint64_t parse_length(std::string_view v) {
  if (v.empty()) return 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
  }
  uint64_t out = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), out);
  if (res.ec != std::errc() || res.ptr != v.data() + v.size()) return 0;
  return out;
}

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how many leading characters matched. Only a difference in length returns early.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A status without a case here is sent as "OK", so a new error status needs its own line.
const char* reason(int status) {
  switch (status) {
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    default: return "OK";
  }
}

// Reads from the socket until the request's deadline: a client that sends
// its request slowly (or not at all) holds its place for that long at most.
class SocketSource : public ByteSource {
 public:
  SocketSource(int fd, int deadline_ms)
      : fd_(fd), deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms)) {}
  long read_some(char* buffer, size_t size) override {
    while (true) {
      // Worked out anew on each pass, so an interrupted call does not extend the deadline. The
      // cast rounds down: less than one millisecond left counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        expired_ = true;
        return -1;
      }
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      // A time-out is recorded apart from other failures, because read_request drops an expired
      // head but carries on after a plain end of stream.
      if (ready == 0) expired_ = true;
      if (ready <= 0) return -1;
      ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return static_cast<long>(n);
    }
  }
  bool expired() const override { return expired_; }

 private:
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  bool expired_ = false;
};

// A client that closed its side (a reloaded or closed page) wants no answer.
bool peer_gone(int fd) {
  // POLLRDHUP also fires when the client shuts down only its sending side, so a client that
  // half-closes after its request counts as gone.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The open connections in the order they came, each marked while it is still
// reading its request.
class ConnectionTable {
 public:
  bool admit(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= static_cast<size_t>(kMaxConnections)) {
      auto oldest = entries_.begin();
      while (oldest != entries_.end() && !oldest->reading) ++oldest;
      // Every place is serving: the table stays as it was and the new socket remains the caller's
      // to close.
      if (oldest == entries_.end()) return false;
      // Its thread sees the end of the stream, drops the request and closes
      // the socket; it leaves the table first, so no other socket is hit.
      ::shutdown(oldest->fd, SHUT_RDWR);
      entries_.erase(oldest);
    }
    // Appending keeps the list in order of arrival, which the search for the oldest reader relies
    // on.
    entries_.push_back({fd, true});
    return true;
  }
  // From here on admit passes over this connection when it looks for one to close. An entry
  // already evicted is simply not found.
  void serving(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& e : entries_) {
      if (e.fd == fd) e.reading = false;
    }
  }
  // Finding no entry is fine, since admit may have evicted it. The caller must still hold the
  // descriptor open, or its number could already belong to a newer entry.
  void closing(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.remove_if([fd](const Entry& e) { return e.fd == fd; });
  }

 private:
  struct Entry {
    int fd;
    bool reading;
  };
  std::mutex mutex_;
  std::list<Entry> entries_;
};

ConnectionTable g_connections;

// send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// peer into an error instead of a SIGPIPE that would end the process.
void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // client gone or send time-out: ignored
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

ReadResult read_request(ByteSource& source) {
  // The outcome starts as Drop, so each early return below means closing without a response unless
  // it sets another.
  ReadResult result;
  BufferedReader reader(source);
  bool too_long = false;
  auto first = reader.read_line(too_long);
  if (!first || !valid_utf8(*first)) return result;
  auto words = split_ws(trim(*first));
  // Method and path are enough; a third word, the HTTP version, is not examined.
  if (words.size() < 2) return result;
  Request& req = result.request;
  req.method = std::string(words[0]);
  std::string_view path = words[1];
  // The query is cut off: "/api/run?x=1" becomes "/api/run". Without a question mark, find gives
  // npos and the whole path stays.
  req.path = std::string(path.substr(0, path.find('?')));

  size_t header_bytes = 0;
  while (true) {
    auto line = reader.read_line(too_long);
    if (too_long) return result;
    // A head still unfinished at the deadline is no request.
    if (!line && source.expired()) return result;
    // The end of the stream or a header line that is not valid UTF-8 ends the headers without
    // dropping the request; what was gathered so far is used.
    if (!line || !valid_utf8(*line)) break;
    header_bytes += line->size();
    if (header_bytes > kMaxHeaderBytes) return result;
    // Only a bare line ending closes the head. A line of blanks has no colon and is skipped below.
    if (*line == "\r\n" || *line == "\n") break;
    size_t colon = line->find(':');
    if (colon == std::string::npos) continue;
    std::string_view name = trim(std::string_view(*line).substr(0, colon));
    std::string value(trim(std::string_view(*line).substr(colon + 1)));
    // A repeated header overwrites the earlier one, so lengths 3 and then 5 give 5.
    if (iequals(name, "content-length")) {
      req.content_length = parse_length(value);
    } else if (iequals(name, "origin")) {
      req.origin = std::move(value);
    } else if (iequals(name, "host")) {
      req.host = std::move(value);
    } else if (iequals(name, "x-vantle-token")) {
      req.token = std::move(value);
    }
  }

  // A length of 0 or above the cap leaves the body unread and empty, yet the outcome is Ok and the
  // route's handler meets an empty body.
  if (req.content_length >= 1 && req.content_length <= kMaxBodyBytes) {
    if (!reader.read_exact(req.body, static_cast<size_t>(req.content_length))) {
      req.body.clear();
      result.outcome = ReadOutcome::IncompleteBody;
      return result;
    }
  }
  result.outcome = ReadOutcome::Ok;
  return result;
}

std::string page_address(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

bool is_own_origin(std::string_view origin, uint16_t port) {
  const std::string p = std::to_string(port);
  return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
}

bool is_own_host(std::string_view host, uint16_t port) {
  const std::string p = std::to_string(port);
  // The port must be present in the header; only the name localhost ignores case.
  return host == "127.0.0.1:" + p || iequals(host, "localhost:" + p);
}

std::string api_info(const VantleConfig& c) {
  return "{\"vantle_version\":" + json_string(kVantleVersion) + ",\"platform\":" + json_string(kPlatform) +
         ",\"kivo_bin_name\":" + json_string(kBinName) +
         ",\"kivo_path\":" + json_string(decode_utf8_lossy(c.program_path)) +
         ",\"kivo_found\":" + (c.found ? "true" : "false") + ",\"kivo_bin_sha256\":" + json_string(c.program_hash) +
         ",\"timestamp_utc\":" + json_string(utc_timestamp()) + ",\"kivo_version\":" + json_string(c.version_text) +
         "}";
}

std::string api_cases() {
  std::string out = "{\"cases\":[";
  bool first = true;
  for (const ExampleCase& c : example_cases()) {
    if (!first) out += ",";
    first = false;
    out += "{\"id\":" + json_string(c.id) + ",\"filename\":" + json_string(c.filename) +
           ",\"title\":" + json_string(c.title) + ",\"subtitle\":" + json_string(c.subtitle) +
           ",\"mode\":" + json_string(c.mode) + ",\"default_tspan\":" + json_string(c.default_tspan) +
           ",\"default_steps\":" + std::to_string(c.default_steps) + ",\"badge\":" + json_string(c.badge) +
           ",\"default_plot_vars\":[";
    for (size_t i = 0; i < c.default_plot_vars.size(); ++i) {
      if (i) out += ",";
      out += json_string(c.default_plot_vars[i]);
    }
    out += "],\"source\":" + json_string(c.source) + "}";
  }
  out += "]}";
  return out;
}

// Does no checking of its own: Host, Origin and token must have been tested by respond. Methods
// and paths match exactly, so "get" and HEAD end in the 404, as does a known path with the wrong
// method.
Response route_request(std::string_view method, std::string_view path, std::string_view body,
                       const VantleConfig& config, const std::function<bool()>& client_gone) {
  if (method == "OPTIONS") return {204, "text/plain", ""};
  if (method == "GET") {
    if (path == "/" || path == "/index.html") {
      remove_redirect_file();  // the browser has come through it
      return {200, "text/html; charset=utf-8", std::string(embedded_file("index.html"))};
    }
    if (path == "/app.css") return {200, "text/css; charset=utf-8", std::string(embedded_file("app.css"))};
    // The page's emblem; browsers ask for it on their own.
    if (path == "/favicon.ico") return {200, "image/svg+xml", std::string(embedded_file("favicon.svg"))};
    if (path == "/app.js") {
      return {200, "application/javascript; charset=utf-8", std::string(embedded_file("app.js"))};
    }
    if (path == "/api/info") return {200, kJsonType, api_info(config)};
    if (path == "/api/cases") return {200, kJsonType, api_cases()};
  }
  if (method == "POST" && path == "/api/run") {
    return {200, kJsonType, handle_run(decode_utf8_lossy(body), config, client_gone)};
  }
  if (method == "POST" && path == "/api/queue") return {200, kJsonType, handle_queue(decode_utf8_lossy(body))};
  return {404, kJsonType, "{\"error\":\"not found\"}"};
}

Response respond(const ReadResult& read, const VantleConfig& config, uint16_t port) {
  return respond(read, config, port, {});
}

Response respond(const ReadResult& read, const VantleConfig& config, uint16_t port,
                 const std::function<bool()>& client_gone) {
  // Comes before the other checks, so a cut-off body gets 400 whatever its Host or token.
  if (read.outcome == ReadOutcome::IncompleteBody) return {400, kJsonType, "{\"error\":\"incomplete body\"}"};
  const Request& req = read.request;
  // A missing Origin is accepted, whereas a missing Host is refused below.
  if (req.origin && !is_own_origin(*req.origin, port)) return {403, kJsonType, ""};
  // A page of another site that reached us through a name resolving to the
  // loopback address sends its own host name here.
  if (!req.host || !is_own_host(*req.host, port)) return {403, kJsonType, ""};
  // The test for an empty configured token matters: an empty header value would otherwise equal it
  // and let the run through.
  if (req.method == "POST" && (req.path == "/api/run" || req.path == "/api/queue") &&
      (!req.token || config.token.empty() || !same_secret(*req.token, config.token))) {
    return {403, kJsonType, ""};
  }
  return route_request(req.method, req.path, req.body, config, client_gone);
}

std::string response_bytes(const Response& r, std::string_view allow_origin) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) +
                    "\r\nContent-Type: " + r.content_type + "\r\nContent-Length: " + std::to_string(r.body.size()) +
                    "\r\nCache-Control: no-store\r\nAccess-Control-Allow-Origin: " + std::string(allow_origin) +
                    "\r\nAccess-Control-Allow-Headers: Content-Type\r\n"
                    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
                    "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
                    "Content-Security-Policy: " + std::string(kContentSecurityPolicy) + "\r\n"
                    "Connection: close\r\n\r\n";
  out += r.body;
  return out;
}

void handle_connection(int fd, SharedConfig config) {
  timeval rcv{15, 0}, snd{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  // Stays 0 when the socket is not IPv4, and Host and Origin are then compared with port 0.
  uint16_t port = 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  }
  SocketSource source(fd, config->request_deadline_ms);
  ReadResult read = read_request(source);
  g_connections.serving(fd);
  if (read.outcome != ReadOutcome::Drop) {
    // Lets a run find out, while it is still going, that nobody waits for its result.
    Response response = respond(read, *config, port, [fd] { return peer_gone(fd); });
    const auto& origin = read.request.origin;
    // Echoes the request's origin only if it is one of the page's two; a foreign one gets the page
    // address instead.
    std::string allow = (origin && is_own_origin(*origin, port)) ? *origin : page_address(port);
    std::string bytes = response_bytes(response, allow);
    send_all(fd, bytes);
  }
  // Must precede close: afterwards the number can be reused for a new connection, whose entry
  // would be removed here or whose socket an eviction could shut down.
  g_connections.closing(fd);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

bool admit_connection(int fd) { return g_connections.admit(fd); }

void drop_connection(int fd) {
  // Same order as in handle_connection, for the same reuse of descriptor numbers.
  g_connections.closing(fd);
  ::close(fd);
}

}  // namespace kivo_vantle
