// Request reading, checks of Host, Origin and token, routes and the exact
// response header block.
#include "server.hpp"

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "embedded.hpp"
#include "json.hpp"
#include "run.hpp"
#include "test_support.hpp"

namespace kivo_vantle {
namespace {

// Feeds requests to the server code at three depths and compares outcomes, statuses and bytes.
// Parsing and routing tests go through read_text and answer, which replace the socket by a string
// handed out in small pieces. Tests of deadlines and departing clients run handle_connection in a
// thread on one end of a socket pair and play the client on the other. The last tests look at the
// JSON text itself, since the order of members counts there.
class TextSource : public ByteSource {
 public:
  // Pieces of 7 bytes make lines, line endings and bodies straddle reads, so the buffer is
  // refilled in the middle of them.
  explicit TextSource(std::string text, size_t chunk = 7) : text_(std::move(text)), chunk_(chunk) {}
  long read_some(char* buffer, size_t size) override {
    // Once the text is used up this is 0, which the reader takes as the end of the stream.
    size_t n = std::min({size, chunk_, text_.size() - pos_});
    std::memcpy(buffer, text_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
};

// TextSource keeps the default expired(), so a text that stops early acts as a closed stream and
// not as a passed deadline.
ReadResult read_text(const std::string& text) {
  TextSource source(text);
  return read_request(source);
}

constexpr uint16_t kPort = 8080;
// Must name the same port as kPort, or respond refuses the request before any route is reached.
const char* kHost = "Host: 127.0.0.1:8080\r\n";

VantleConfig config_with_token() {
  VantleConfig c;
  c.token = "0123456789abcdef0123456789abcdef";
  c.program_path = "kivo";
  return c;
}

// Uses the overload of respond without client_gone, as there is no socket to watch.
Response answer(const std::string& text, const VantleConfig& c = config_with_token()) {
  return respond(read_text(text), c, kPort);
}

TEST(ReadRequest, RequestLineHeadersAndBody) {
  // The second Content-Length wins in spite of its padding, so the body is cut to 5 bytes and
  // "-extra" stays unread. The line without a colon is skipped.
  ReadResult r = read_text(
      "POST /api/run?x=1 HTTP/1.1\r\ncontent-LENGTH: 3\r\n  Content-Length  :  5 \r\nOrigin:  http://a \r\n"
      "no colon line\r\n\r\nhello-extra");
  ASSERT_EQ(r.outcome, ReadOutcome::Ok);
  EXPECT_EQ(r.request.method, "POST");
  EXPECT_EQ(r.request.path, "/api/run");
  EXPECT_EQ(r.request.content_length, 5u);
  EXPECT_EQ(r.request.origin, "http://a");
  EXPECT_EQ(r.request.body, "hello");

  struct Case {
    std::string value;
    uint64_t length;
  };
  // The malformed and overflowing values turn into 0. 8388609 is one above the body cap and is
  // kept as a number, but its body is not read.
  for (const Case& c : {Case{"-5", 0}, Case{"1e3", 0}, Case{"abc", 0}, Case{"", 0}, Case{"99999999999999999999", 0},
                        Case{"8388609", 8388609}}) {
    SCOPED_TRACE(c.value);
    ReadResult h = read_text("POST / HTTP/1.1\r\nContent-Length: " + c.value + "\r\n\r\n{}");
    ASSERT_EQ(h.outcome, ReadOutcome::Ok);
    EXPECT_EQ(h.request.content_length, c.length);
    EXPECT_EQ(h.request.body, "");  // nothing read past the bound either
  }
}

TEST(ReadRequest, DroppedAndShortRequests) {
  struct Case {
    std::string text;
    ReadOutcome outcome;
  };
  const Case cases[] = {
      {"", ReadOutcome::Drop},
      {"GET\r\n\r\n", ReadOutcome::Drop},
      {"GET \xFF HTTP/1.1\r\n\r\n", ReadOutcome::Drop},
      {"GET / HTTP/1.1\r\n" + std::string(9000, 'a') + "\r\n\r\n", ReadOutcome::Drop},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", ReadOutcome::Drop},
      {"GET / HTTP/1.1\r\n" + [] {
         std::string h;
         // Each line has 7 + 700 + 2 = 709 bytes, well under the line cap. Their sum passes 65536
         // at the 93rd line (65937), so it is the cap on the whole head that drops the request.
         for (int i = 0; i < 100; ++i) h += "X-Pad: " + std::string(700, 'p') + "\r\n";
         return h;
       }() + "\r\n",
       ReadOutcome::Drop},
      {"POST /api/run HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345", ReadOutcome::IncompleteBody},
      // Header reading stops at the end of the stream; the request goes on.
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n", ReadOutcome::Ok},
      // Two blanks and CR LF do not end the header block.
      {"GET / HTTP/1.1\r\n  \r\nContent-Length: 2\r\n\r\nab", ReadOutcome::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(read_text(c.text).outcome, c.outcome);
  }
  // The body arrives only if the Content-Length after the line of blanks was still read as a
  // header.
  EXPECT_EQ(read_text("GET / HTTP/1.1\r\n  \r\nContent-Length: 2\r\n\r\nab").request.body, "ab");
}

TEST(Respond, ChecksAndRoutes) {
  struct Case {
    std::string request;
    int status;
    std::string body;  // "*" for any
  };
  // The same value as in config_with_token; the two must change together.
  const std::string token = "X-Vantle-Token: 0123456789abcdef0123456789abcdef\r\n";
  // A rejected request is told from an unknown route by status and body: 403 comes empty, 404
  // carries a JSON error. The run with length 8388609 passes the token check, but its body was
  // skipped, so the handler complains about the JSON.
  const Case cases[] = {
      {std::string("GET /?tab=2 HTTP/1.1\r\n") + kHost + "\r\n", 200, std::string(embedded_file("index.html"))},
      {std::string("GET /index.html HTTP/1.1\r\n") + kHost + "\r\n", 200, std::string(embedded_file("index.html"))},
      {std::string("GET /app.css HTTP/1.1\r\n") + kHost + "\r\n", 200, std::string(embedded_file("app.css"))},
      {std::string("GET /app.js HTTP/1.1\r\n") + kHost + "\r\n", 200, std::string(embedded_file("app.js"))},
      {std::string("GET /favicon.ico HTTP/1.1\r\n") + kHost + "\r\n", 200, std::string(embedded_file("favicon.svg"))},
      {std::string("get / HTTP/1.1\r\n") + kHost + "\r\n", 404, R"({"error":"not found"})"},
      {std::string("HEAD / HTTP/1.1\r\n") + kHost + "\r\n", 404, R"({"error":"not found"})"},
      {std::string("POST /api/cases HTTP/1.1\r\n") + kHost + "\r\n", 404, R"({"error":"not found"})"},
      {std::string("GET /api/run HTTP/1.1\r\n") + kHost + "\r\n", 404, R"({"error":"not found"})"},
      {std::string("OPTIONS /anything HTTP/1.1\r\n") + kHost + "\r\n", 204, ""},
      {std::string("GET /api/info HTTP/1.1\r\nHost: localhost:8080\r\nOrigin: http://localhost:8080\r\n\r\n"), 200, "*"},
      // Foreign origins, another host, no host, and runs without the token: 403, empty.
      {std::string("GET / HTTP/1.1\r\n") + kHost + "Origin: http://evil.example\r\n\r\n", 403, ""},
      {std::string("OPTIONS / HTTP/1.1\r\n") + kHost + "Origin: http://127.0.0.1:8081\r\n\r\n", 403, ""},
      {std::string("GET / HTTP/1.1\r\nHost: evil.example:8080\r\n\r\n"), 403, ""},
      {std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1:9999\r\n\r\n"), 403, ""},
      {std::string("GET / HTTP/1.1\r\n\r\n"), 403, ""},
      {std::string("POST /api/run HTTP/1.1\r\n") + kHost + "Content-Length: 2\r\n\r\n{}", 403, ""},
      {std::string("POST /api/run HTTP/1.1\r\n") + kHost + "X-Vantle-Token: 0123\r\nContent-Length: 2\r\n\r\n{}", 403, ""},
      {std::string("POST /api/run HTTP/1.1\r\n") + kHost + "Origin: http://evil.example\r\n" + token +
           "Content-Length: 2\r\n\r\n{}",
       403, ""},
      // With the token the run handler answers (here: no program found).
      {std::string("POST /api/run HTTP/1.1\r\n") + kHost + token + "Content-Length: 8388609\r\n\r\n{}", 200,
       R"({"ok":false,"error":"Invalid JSON request body"})"},
      {std::string("POST /api/run HTTP/1.1\r\n") + kHost + token + "Content-Length: 10\r\n\r\n{}", 400,
       R"({"error":"incomplete body"})"},
      // Where a run stands in the queue: with the token only.
      {std::string("POST /api/queue HTTP/1.1\r\n") + kHost + "Content-Length: 15\r\n\r\n{\"run_id\":\"zz\"}", 403, ""},
      {std::string("POST /api/queue HTTP/1.1\r\n") + kHost + token + "Content-Length: 15\r\n\r\n{\"run_id\":\"zz\"}", 200,
       R"({"state":"unknown"})"},
      {std::string("GET /api/queue HTTP/1.1\r\n") + kHost + "\r\n", 404, R"({"error":"not found"})"},
  };
  for (const auto& c : cases) {
    // Names the failing row by the start of its request, as all rows share the same assertions.
    SCOPED_TRACE(c.request.substr(0, 60));
    Response r = answer(c.request);
    EXPECT_EQ(r.status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The browser's own icon request gets the page's emblem, not a 404.
  Response icon = answer(std::string("GET /favicon.ico HTTP/1.1\r\n") + kHost + "\r\n");
  EXPECT_EQ(icon.content_type, "image/svg+xml");
  EXPECT_EQ(icon.body.substr(0, 4), "<svg");
  // A server without a token refuses every run.
  VantleConfig no_token;
  // The header is present with an empty value, which would equal the empty configured token. The
  // Host is valid, so the 403 comes from the token check.
  EXPECT_EQ(answer(std::string("POST /api/run HTTP/1.1\r\n") + kHost + "X-Vantle-Token: \r\n\r\n", no_token).status,
            403);
}

TEST(Respond, HeaderBlockByteForByte) {
  Response r{404, "application/json; charset=utf-8", R"({"error":"not found"})"};
  // Compared as one string, so a change in the order, spelling or spacing of any header shows up.
  // The length 21 is the size of the JSON error body.
  EXPECT_EQ(response_bytes(r, "http://127.0.0.1:8080"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 21\r\n"
            "Cache-Control: no-store\r\nAccess-Control-Allow-Origin: http://127.0.0.1:8080\r\n"
            "Access-Control-Allow-Headers: Content-Type\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
            "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
            "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
            "Connection: close\r\n\r\n{\"error\":\"not found\"}");
  struct Case {
    int status;
    const char* line;
  };
  for (const Case& c : {Case{204, "HTTP/1.1 204 No Content\r\n"}, Case{400, "HTTP/1.1 400 Bad Request\r\n"},
                        Case{403, "HTTP/1.1 403 Forbidden\r\n"}, Case{200, "HTTP/1.1 200 OK\r\n"}}) {
    std::string bytes = response_bytes(Response{c.status, "text/plain", ""}, "x");
    // Keeps the line feed, so the line ending is compared as well.
    EXPECT_EQ(bytes.substr(0, bytes.find('\n') + 1), c.line);
  }
}

// What handle_connection answers on one end of a socket pair while `client`
// writes to the other, with a short request deadline.
std::string serve_pair(const std::function<void(int)>& client, int deadline_ms, long& elapsed_ms) {
  // The server thread gets fds[0] and handle_connection closes it; fds[1] stays with this
  // function, which closes it at the end.
  int fds[2];
  // The function returns a value, so a fatal gtest assertion cannot be used here.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  auto config = std::make_shared<VantleConfig>(config_with_token());
  config->request_deadline_ms = deadline_ms;
  auto start = std::chrono::steady_clock::now();
  std::thread server([fd = fds[0], config] { handle_connection(fd, config); });
  // The client writes in its own thread so that the reply can be read, and its end timed, while it
  // is still sending.
  std::thread writer([&] { client(fds[1]); });
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fds[1], buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  // Taken when the server's side ends and before the joins, so the time the client thread needs to
  // finish is not counted.
  elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  server.join();
  ::shutdown(fds[1], SHUT_RDWR);
  // The descriptor is closed only after the writer has ended; otherwise the writer could use a
  // number that already belongs to something else.
  writer.join();
  ::close(fds[1]);
  return reply;
}

TEST(HandleConnection, ARequestHasOneDeadlineForItsHeadAndBody) {
  // A byte every 20 ms never lets a per-read time-out expire; the deadline
  // for the whole request ends it all the same.
  auto trickle = [](std::string at_once, std::string slowly) {
    // Copies both strings, since the returned function runs after the parameters of trickle are
    // gone.
    return [at_once, slowly](int fd) {
      ::send(fd, at_once.data(), at_once.size(), MSG_NOSIGNAL);
      for (char c : slowly) {
        // Sending fails once the server has closed its end, which stops the trickle early.
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 5000);  // then silence until the server closes
    };
  };
  struct Case {
    std::string at_once, slowly;
    std::string status_line;  // "" for no response at all
  };
  // Both slow parts outlast the 300 ms by far: 234 bytes at 20 ms each take over 4 seconds, 117
  // bytes over 2. The second request has no Host header and still gets 400, because an incomplete
  // body is answered before the Host check.
  const Case cases[] = {
      // A slow head: closed without a response.
      {"GET /api/info HTTP/1.1\r\n", "Host: 127.0.0.1:0\r\nX-Padding: " + std::string(200, 'p') + "\r\n\r\n", ""},
      // A quick head and a slow body: the body is incomplete at the deadline.
      {"POST /api/run HTTP/1.1\r\nContent-Length: 500\r\n\r\n", "{\"action\":\"check\"" + std::string(100, ' '),
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at_once);
    long ms = 0;
    std::string reply = serve_pair(trickle(c.at_once, c.slowly), 300, ms);
    // For an empty reply find gives npos, and the whole empty string is compared.
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status_line);
    // The bounds leave slack around the 300 ms deadline; the upper one lies below the time either
    // trickle would need to finish.
    EXPECT_GE(ms, 280);
    EXPECT_LT(ms, 1500);
  }
  // A request sent at once is answered well within the deadline.
  long ms = 0;
  std::string reply = serve_pair(
      [](int fd) {
        std::string r = "GET /app.css HTTP/1.1\r\nHost: 127.0.0.1:0\r\n\r\n";
        ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
      },
      300, ms);
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 200 OK");
  // The time runs to the end of the stream, so the server must also have closed the connection
  // without waiting for its deadline.
  EXPECT_LT(ms, 280);
}

TEST(HandleConnection, ARunWhoseClientLeavesIsEnded) {
  const std::string pid_file = (testing::scratch_dir() / "left.pid").string();
  // A file left by an earlier run would end the wait below at once and yield a stale process
  // number.
  std::filesystem::remove(pid_file);
  auto config = std::make_shared<VantleConfig>(config_with_token());
  // The number is written to a temporary file and then renamed, so the test cannot read a
  // half-written one. exec keeps the process number, which makes the recorded one that of the
  // sleep.
  config->program_path = testing::write_script("left-kivo", "echo $$ > " + pid_file + ".tmp\nmv " + pid_file + ".tmp " +
                                                                pid_file + "\nexec sleep 30\n");
  config->found = true;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::thread server([fd = fds[0], config] { handle_connection(fd, config); });
  const std::string body = R"({"action":"check"})";
  const std::string request = "POST /api/run HTTP/1.1\r\nHost: 127.0.0.1:0\r\nX-Vantle-Token: " + config->token +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fds[1], request.data(), request.size(), MSG_NOSIGNAL);
  // Waits at most 500 times 10 ms, about 5 seconds, for the script to start. Closing the socket
  // earlier would not show that a running program is ended.
  for (int i = 0; i < 500 && !std::filesystem::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(pid_file);
  pid_t child = 0;
  in >> child;
  // A failed read leaves 0 or less, and kill with such a number would address a process group
  // instead of the child.
  ASSERT_GT(child, 0);
  auto start = std::chrono::steady_clock::now();
  ::close(fds[1]);  // the page is reloaded or closed
  server.join();
  // The script would sleep for 30 seconds, so a quick return means the run was cut short by the
  // closed socket.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(), 1000);
  // Signal 0 only asks whether the process exists. A killed child that nobody had waited for would
  // still be found.
  EXPECT_NE(::kill(child, 0), 0);  // killed and reaped
}

TEST(ApiInfo, MembersInOrder) {
  VantleConfig c;
  c.program_path = "/opt/k/kivo";
  c.found = true;
  c.program_hash = std::string(64, 'b');
  c.version_text = "kivo 1.9.4 · build";
  std::string info = api_info(c);
  std::string head = R"({"vantle_version":"1.0.0","platform":"Linux x86_64","kivo_bin_name":"kivo",)"
                     R"("kivo_path":"/opt/k/kivo","kivo_found":true,"kivo_bin_sha256":")" +
                     std::string(64, 'b') + R"(","timestamp_utc":")";
  EXPECT_EQ(info.substr(0, head.size()), head);
  // Steps over the 20 characters of the timestamp, which differ from run to run, and compares
  // everything after them.
  EXPECT_EQ(info.substr(head.size() + 20), R"(","kivo_version":"kivo 1.9.4 · build"})");
}

TEST(ApiCases, TwelveCasesInOrderWithTheirMembers) {
  // Parsing first shows that the hand-built text is well-formed JSON; the order of members is
  // checked on the raw text further down.
  auto v = parse_json(api_cases());
  ASSERT_TRUE(v);
  const JsonValue* cases = v->find("cases");
  ASSERT_TRUE(cases && cases->is_array());
  ASSERT_EQ(cases->items.size(), 12u);
  // The order of this list is part of the check: the case at index i must carry the id at index i.
  const char* ids[] = {"pipeline-hydraulics", "hot-oil-70km", "waterhammer-transient", "soil-thermal-96h",
                       "pump-station-control", "ieee14-acpf", "robertson-stiff", "pendulum-index3",
                       "emt-rlc-fault-switching", "emt-lvrt-converter-dae", "hybrid-buck-switching-dae",
                       "illcond-high-rx-feeder-steady"};
  for (size_t i = 0; i < 12; ++i) {
    const JsonValue& c = cases->items[i];
    EXPECT_EQ(get_string(c, "id"), ids[i]);
    // Each filename is its id with ".kivo" added, so renaming a case means changing both.
    EXPECT_EQ(get_string(c, "filename"), std::string(ids[i]) + ".kivo");
  }
  std::string text = api_cases();
  EXPECT_EQ(text.substr(0, 10), R"({"cases":[)");
  // Member order of one case object.
  size_t first = text.find(R"({"id":"pipeline-hydraulics","filename":"pipeline-hydraulics.kivo","title":)");
  // The opening {"cases":[ takes 10 characters, so the first object starts right behind the
  // bracket.
  EXPECT_EQ(first, 10u);
  // Looks for one unbroken stretch of text, which fixes the order from mode to source and the
  // empty and zero defaults along with it.
  size_t modes = text.find(R"("mode":"solve","default_tspan":"","default_steps":0,"badge":"稳态 solve",)"
                           R"("default_plot_vars":["newt_qp.dP_MPa","nonnewt.dP_MPa","newt_qp.v","nonnewt.v"],"source":")");
  EXPECT_NE(modes, std::string::npos);
}

}  // namespace
}  // namespace kivo_vantle
