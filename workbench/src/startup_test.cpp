// Options, the lookup and probe of `kivo`, and the program run as a user
// runs it: usage, listening line, bind failure and requests over a socket.
#include "startup.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "json.hpp"
#include "test_support.hpp"

namespace kivo_vantle {
namespace {

using testing::scratch_dir;
using testing::write_script;

TEST(Options, WordsLeftToRight) {
  struct Case {
    std::vector<std::string> words;
    uint16_t port;
    bool no_browser, help;
    std::optional<std::string> kivo;
  };
  const Case cases[] = {
      {{}, 0, false, false, std::nullopt},
      {{"--port", "8080"}, 8080, false, false, std::nullopt},
      {{"--port", "abc"}, 0, false, false, std::nullopt},
      {{"--port", "-1"}, 0, false, false, std::nullopt},
      {{"--port", "70000"}, 0, false, false, std::nullopt},
      {{"--port", "65535", "--port", "1"}, 1, false, false, std::nullopt},
      {{"--port"}, 0, false, false, std::nullopt},
      {{"--port", "--help"}, 0, false, false, std::nullopt},
      {{"--no-browser", "--kivo", "/x", "extra"}, 0, true, false, "/x"},
      {{"--port", "9", "-h"}, 9, false, true, std::nullopt},
      {{"--help", "--port", "9"}, 0, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    Options o = parse_options(c.words);
    SCOPED_TRACE(c.words.empty() ? "" : c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.no_browser, c.no_browser);
    EXPECT_EQ(o.help, c.help);
    EXPECT_EQ(o.kivo, c.kivo);
  }
}

TEST(LocateCli, StepsInOrderOnlyRegularFiles) {
  auto dir = scratch_dir() / "locate";
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  std::filesystem::create_directories(dir / "self");
  std::filesystem::create_directories(dir / "folder" / "kivo");  // a folder named kivo never matches
  for (auto sub : {"a", "b", "self"}) std::ofstream(dir / sub / "kivo") << "x";
  std::ofstream(dir / "explicit") << "x";
  const std::string a = (dir / "a").string(), b = (dir / "b").string();
  struct Case {
    LocateInputs in;
    std::string path;
    bool found;
  };
  const Case cases[] = {
      {{(dir / "explicit").string(), a + "/kivo", (dir / "self").string(), b}, (dir / "explicit").string(), true},
      {{(dir / "missing").string(), a + "/kivo", (dir / "self").string(), b}, a + "/kivo", true},
      {{std::nullopt, (dir / "folder" / "kivo").string(), (dir / "self").string(), b}, (dir / "self" / "kivo").string(), true},
      {{dir.string(), std::nullopt, std::nullopt, ":relative:" + (dir / "folder").string() + "::" + b + ":" + a},
       b + "/kivo", true},
      {{std::nullopt, std::nullopt, std::nullopt, "a:b:"}, "kivo", false},
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, "kivo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [path, found] = locate_cli(c.in);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(found, c.found);
  }
}

TEST(ProbeCli, VersionTextAndHash) {
  struct Case {
    std::string body, version;
  };
  const Case cases[] = {
      {"echo '  kivo 1.9.4  '\n", "kivo 1.9.4"},
      {"echo 'only on stderr' >&2\n", "only on stderr"},
      {"exit 3\n", ""},
      {"sleep 20\n", "执行失败: timed out after 1 s"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string path = write_script("probe-" + std::to_string(i++), c.body);
    VantleConfig v = probe_cli(path, true, 1);
    EXPECT_EQ(v.version_text, c.version);
    EXPECT_EQ(v.program_hash, sha256_hex("#!/bin/sh\n" + c.body));
  }
  VantleConfig none = probe_cli("kivo", false);
  EXPECT_EQ(none.version_text, "未检测到 kivo 内核");
  EXPECT_EQ(none.program_hash, "");
  std::string not_exec = write_script("probe-noexec", "echo x\n");
  ::chmod(not_exec.c_str(), 0600);
  EXPECT_EQ(probe_cli(not_exec, true).version_text, "执行失败: Permission denied");
  EXPECT_EQ(random_token().size(), 32u);
  EXPECT_NE(random_token(), random_token());
}

TEST(RedirectFile, PrivateAndForwarding) {
  auto file = write_redirect_file("http://127.0.0.1:1/#t=abc");
  ASSERT_TRUE(file);
  struct stat st;
  ASSERT_EQ(::stat(file->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(*file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("url=http://127.0.0.1:1/#t=abc\""), std::string::npos);
  std::filesystem::remove_all(std::filesystem::path(*file).parent_path());
}

// The workbench program as a child, its standard output on a pipe.
struct Vantle {
  pid_t pid = -1;
  FILE* out = nullptr;
  int err_fd = -1;

  explicit Vantle(std::vector<std::string> args, std::vector<std::string> env_extra = {}) {
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out_pipe[1], 1);
      ::dup2(err_pipe[1], 2);
      for (const auto& e : env_extra) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv{const_cast<char*>(VANTLE_BIN)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(VANTLE_BIN, argv.data());
      ::_exit(99);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out = ::fdopen(out_pipe[0], "r");
    err_fd = err_pipe[0];
  }
  std::string line() {
    char buf[512];
    return std::fgets(buf, sizeof buf, out) ? buf : "";
  }
  std::string rest_of_stderr() {
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = ::read(err_fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
  int wait_exit() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Vantle() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out) std::fclose(out);
    if (err_fd >= 0) ::close(err_fd);
  }
};

std::string http(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "<no connection>";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

TEST(Program, UsageText) {
  Vantle v({"--no-browser", "--help"});
  EXPECT_EQ(v.line(), "Torvane KIVO Vantle v1.0.0\n");
  EXPECT_EQ(v.line(), "Usage: kivo-vantle [--port <port>] [--no-browser] [--kivo <path>]\n");
  EXPECT_EQ(v.line(), "");
  EXPECT_EQ(v.wait_exit(), 0);
}

TEST(Program, ServesOverLoopbackWithItsToken) {
  std::string fake = write_script("served-kivo", "echo 'kivo 1.9.4'\n");
  Vantle v({"--no-browser", "--port", "abc", "--kivo", fake}, {"PATH=/nonexistent"});
  std::string listening = v.line();
  const std::string prefix = "Torvane KIVO Vantle listening on http://127.0.0.1:";
  ASSERT_EQ(listening.substr(0, prefix.size()), prefix) << listening;
  size_t hash = listening.find("/#t=");
  ASSERT_NE(hash, std::string::npos);
  uint16_t port = static_cast<uint16_t>(std::stoi(listening.substr(prefix.size(), hash - prefix.size())));
  std::string token = listening.substr(hash + 4);
  token.pop_back();  // the line feed
  EXPECT_EQ(token.size(), 32u);
  EXPECT_NE(port, 0);

  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::string info = http(port, "GET /api/info HTTP/1.1\r\n" + host + "\r\n");
  std::string body = info.substr(info.find("\r\n\r\n") + 4);
  auto parsed = parse_json(body);
  ASSERT_TRUE(parsed) << info;
  EXPECT_EQ(get_string(*parsed, "kivo_path"), fake);
  EXPECT_EQ(get_string(*parsed, "kivo_version"), "kivo 1.9.4");
  EXPECT_NE(info.find("Access-Control-Allow-Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n"),
            std::string::npos);

  const std::string run = R"({"action":"check","source":"x"})";
  std::string refused = http(port, "POST /api/run HTTP/1.1\r\n" + host + "Content-Length: " +
                                       std::to_string(run.size()) + "\r\n\r\n" + run);
  EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(refused.substr(refused.size() - 4), "\r\n\r\n");  // empty body
  std::string ran = http(port, "POST /api/run HTTP/1.1\r\n" + host + "X-Vantle-Token: " + token +
                                   "\r\nContent-Length: " + std::to_string(run.size()) + "\r\n\r\n" + run);
  EXPECT_NE(ran.find("\"ok\":true,\"action\":\"check\""), std::string::npos) << ran;

  EXPECT_EQ(http(port, "GET\r\n\r\n"), "");  // closed without a response
  // The same port again: the bind failure line and exit status 1.
  Vantle second({"--no-browser", "--port", std::to_string(port), "--kivo", fake});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.rest_of_stderr(), "Failed to bind 127.0.0.1:" + std::to_string(port) + ": Address already in use\n");
}

TEST(Program, BrowserGetsAPrivateRedirectFileAndIdleConnectionsMakeRoom) {
  // The browser is started with the path of a private page; the token is in
  // the page, never on the command line.
  const std::string seen = (scratch_dir() / "browser.log").string();
  std::filesystem::remove(seen);
  std::string browser = write_script("fake-browser", "echo \"$@\" > " + seen + ".args\nstat -c %a \"$1\" > " + seen +
                                                         ".mode\ncat \"$1\" > " + seen + "\n");
  std::string fake = write_script("served-kivo-2", "echo v\n");
  Vantle v({"--kivo", fake}, {"BROWSER=" + browser});
  std::string listening = v.line();
  size_t hash = listening.find("/#t=");
  ASSERT_NE(hash, std::string::npos) << listening;
  std::string address = listening.substr(listening.find("http://"));
  address.pop_back();
  std::string token = address.substr(address.find("#t=") + 3);
  for (int i = 0; i < 1000 && !std::filesystem::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream page(seen), args(seen + ".args"), mode(seen + ".mode");
  std::string page_text((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
  std::string args_text((std::istreambuf_iterator<char>(args)), std::istreambuf_iterator<char>());
  std::string mode_text((std::istreambuf_iterator<char>(mode)), std::istreambuf_iterator<char>());
  EXPECT_NE(page_text.find("url=" + address + "\""), std::string::npos) << page_text;
  EXPECT_EQ(args_text.find(token), std::string::npos) << args_text;
  EXPECT_EQ(mode_text, "600\n");

  // The page's first load has come through the redirect page: it is gone,
  // its folder too.
  const std::string redirect_path = args_text.substr(0, args_text.find('\n'));
  ASSERT_TRUE(std::filesystem::exists(redirect_path)) << redirect_path;
  uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(17, address.find('/', 17) - 17)));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::string page_reply = http(port, "GET / HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(page_reply.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_FALSE(std::filesystem::exists(redirect_path));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(redirect_path).parent_path()));

  // With every place taken by idle connections, a new one is served: the
  // longest-waiting idle one is closed to make room.
  auto connect_one = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  };
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(connect_one());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string info = http(port, "GET /api/info HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(info.substr(0, 15), "HTTP/1.1 200 OK");
  char byte;
  EXPECT_EQ(::recv(idle.front(), &byte, 1, 0), 0);  // the oldest: closed by the server, not timed out
  for (int fd : idle) ::close(fd);
}

TEST(Program, TricklingClientsDoNotKeepThePageFromRunning) {
  // 64 clients each sending a byte every 100 ms (each read well inside any
  // per-read time-out), and 300 more idle ones: the page still loads and
  // its run is answered.
  std::string fake = write_script("trickle-kivo", "echo 'kivo 1'\n");
  Vantle v({"--no-browser", "--kivo", fake});
  std::string listening = v.line();
  size_t hash = listening.find("/#t=");
  ASSERT_NE(hash, std::string::npos) << listening;
  const size_t port_at = listening.find("127.0.0.1:") + 10;
  uint16_t port = static_cast<uint16_t>(std::stoi(listening.substr(port_at, hash - port_at)));
  std::string token = listening.substr(hash + 4);
  token.pop_back();
  const std::string own = "http://127.0.0.1:" + std::to_string(port);

  std::atomic<bool> stop{false};
  std::vector<std::thread> tricklers;
  for (int i = 0; i < 64; ++i) {
    tricklers.emplace_back([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string slow = "POST /api/run HTTP/1.1\r\nX-Slow: " + std::string(1000, 's');
        for (size_t k = 0; k < slow.size() && !stop; ++k) {
          if (::send(fd, &slow[k], 1, MSG_NOSIGNAL) != 1) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
      ::close(fd);
    });
  }
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto start = std::chrono::steady_clock::now();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::string page = http(port, "GET / HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(page.substr(0, 15), "HTTP/1.1 200 OK");
  // The page's own headers: no sniffing, no referrer, its own origin only.
  EXPECT_NE(page.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_NE(page.find("\r\nReferrer-Policy: no-referrer\r\n"), std::string::npos);
  EXPECT_NE(page.find("\r\nContent-Security-Policy: default-src 'self';"), std::string::npos);
  EXPECT_NE(page.find("frame-ancestors 'none'\r\n"), std::string::npos);
  const std::string run = R"({"action":"check","source":"x"})";
  std::string ran = http(port, "POST /api/run HTTP/1.1\r\n" + host + "Origin: " + own + "\r\nX-Vantle-Token: " + token +
                                   "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(run.size()) +
                                   "\r\n\r\n" + run);
  EXPECT_NE(ran.find("\"ok\":true,\"action\":\"check\""), std::string::npos) << ran.substr(0, 200);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(), 2000);
  stop = true;
  for (auto& t : tricklers) t.join();
  for (int fd : idle) ::close(fd);
}

TEST(Program, NothingFoundStillServes) {
  Vantle v({"--no-browser", "--kivo", "/nonexistent/kivo"}, {"PATH=/nonexistent", "KIVO_BIN=/nonexistent"});
  std::string listening = v.line();
  const std::string prefix = "Torvane KIVO Vantle listening on http://127.0.0.1:";
  ASSERT_EQ(listening.substr(0, prefix.size()), prefix);
  uint16_t port = static_cast<uint16_t>(std::stoi(listening.substr(prefix.size())));
  std::string info = http(port, "GET /api/info HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
  auto parsed = parse_json(info.substr(info.find("\r\n\r\n") + 4));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(get_string(*parsed, "kivo_version"), "未检测到 kivo 内核");
  EXPECT_EQ(get_string(*parsed, "kivo_bin_sha256"), "");
  EXPECT_EQ(get_string(*parsed, "kivo_path"), "kivo");
  EXPECT_FALSE(parsed->find("kivo_found")->boolean);
}

}  // namespace
}  // namespace kivo_vantle
