// Start-up, program lookup, version probe, browser launch and accept loop.
#include "startup.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "json.hpp"
#include "output.hpp"
#include "process.hpp"
#include "server.hpp"

extern char** environ;

namespace kivo_vantle {

uint16_t parse_port(const std::string& text) {
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  unsigned value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size() || value > 65535) return 0;
  return static_cast<uint16_t>(value);
}

Options parse_options(const std::vector<std::string>& words) {
  Options o;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--port" || w == "--kivo") {
      if (i + 1 >= words.size()) break;  // a last word that wants a value is ignored
      const std::string& value = words[++i];
      if (w == "--port") {
        o.port = parse_port(value);
      } else {
        o.kivo = value;
      }
    } else if (w == "--no-browser") {
      o.no_browser = true;
    } else if (w == "--help" || w == "-h") {
      o.help = true;
      return o;
    }
  }
  return o;
}

std::string usage_text() {
  return std::string("Torvane KIVO Vantle v") + kVantleVersion +
         "\nUsage: kivo-vantle [--port <port>] [--no-browser] [--kivo <path>]\n";
}

namespace {

bool is_regular_file(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> self_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path().string();
}

}  // namespace

std::pair<std::string, bool> locate_cli(const LocateInputs& in) {
  if (in.explicit_path && is_regular_file(*in.explicit_path)) return {*in.explicit_path, true};
  if (in.kivo_bin && is_regular_file(*in.kivo_bin)) return {*in.kivo_bin, true};
  if (in.self_dir) {
    std::string beside = (std::filesystem::path(*in.self_dir) / kBinName).string();
    if (is_regular_file(beside)) return {beside, true};
  }
  if (in.path_env) {
    std::string_view rest = *in.path_env;
    while (true) {
      size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      // Empty and relative entries would make the lookup depend on the
      // current folder: skipped.
      if (!entry.empty() && entry[0] == '/') {
        std::string candidate = (std::filesystem::path(std::string(entry)) / kBinName).string();
        if (is_regular_file(candidate)) return {candidate, true};
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return {kBinName, false};
}

std::pair<std::string, bool> locate_cli(const std::optional<std::string>& explicit_path) {
  return locate_cli(LocateInputs{explicit_path, env("KIVO_BIN"), self_dir(), env("PATH")});
}

VantleConfig probe_cli(const std::string& path, bool found, int version_limit_seconds) {
  VantleConfig c;
  c.program_path = path;
  c.found = found;
  if (!found) {
    c.version_text = "未检测到 kivo 内核";
    return c;
  }
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad()) c.program_hash = sha256_hex(bytes);
    }
  }
  ChildCommand command = cli_command(path);
  command.args = {"--version"};
  ProcessResult r = run_process(command, version_limit_seconds);
  if (!r.started) {
    c.version_text = std::string("执行失败: ") + std::strerror(r.spawn_errno);
  } else if (r.timed_out) {
    c.version_text = "执行失败: timed out after " + std::to_string(version_limit_seconds) + " s";
  } else {
    std::string_view out = trim(r.out.text);
    c.version_text = std::string(out.empty() ? trim(r.err.text) : out);
  }
  return c;
}

std::string random_token() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();  // no randomness: no safe token can be made
    got += static_cast<size_t>(n);
  }
  std::string hex;
  char buf[3];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return hex;
}

std::optional<std::string> write_redirect_file(const std::string& address) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string dir = (tmp / "tovn-kivo-vantle-open-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return std::nullopt;
  std::string file = dir + "/open.html";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  std::string page = "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0;url=" +
                     address + "\"><script>location.replace(" + json_string(address) + ");</script>";
  bool ok = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
  ::close(fd);
  if (!ok) return std::nullopt;
  return file;
}

namespace {
std::mutex g_redirect_mutex;
std::string g_redirect_file;
}  // namespace

void remember_redirect_file(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(g_redirect_mutex);
    g_redirect_file = path;
  }
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(kRedirectFileLifetimeSeconds));
    remove_redirect_file();
  }).detach();
}

void remove_redirect_file() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_redirect_mutex);
    path.swap(g_redirect_file);
  }
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::filesystem::remove(std::filesystem::path(path).parent_path(), ec);
}

void launch_browser(const std::string& address) {
  auto file = write_redirect_file(address);
  if (!file) return;
  remember_redirect_file(*file);
  std::string program = "xdg-open";
  if (auto b = env("BROWSER"); b && !b->empty()) program = b->substr(0, b->find(':'));
  std::vector<char*> argv = {program.data(), file->data(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
  // Reaped in the background; the browser is neither waited for nor watched.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

void bind_failed(uint16_t port, const std::string& error) {
  std::fprintf(stderr, "Failed to bind 127.0.0.1:%u: %s\n", static_cast<unsigned>(port), error.c_str());
  std::fflush(stderr);
  std::exit(1);
}

void accept_loop(int listener, SharedConfig config) {
  while (true) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "Accept error: %s\n", std::strerror(errno));
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (!admit_connection(fd)) {
      ::close(fd);
      continue;
    }
    try {
      std::thread([fd, config] { handle_connection(fd, config); }).detach();
    } catch (const std::system_error&) {
      drop_connection(fd);
    }
  }
}

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  Options options = parse_options(words);
  if (options.help) {
    std::fputs(usage_text().c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  auto [path, found] = locate_cli(options.kivo);
  VantleConfig config = probe_cli(path, found);
  config.token = random_token();
  SharedConfig shared = std::make_shared<const VantleConfig>(std::move(config));

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) bind_failed(options.port, std::strerror(errno));
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0) {
    bind_failed(options.port, std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);
  const std::string address = page_address(port) + "/#t=" + shared->token;
  std::printf("Torvane KIVO Vantle listening on %s\n", address.c_str());
  std::fflush(stdout);
  if (!options.no_browser) launch_browser(address);
  accept_loop(listener, shared);
}

}  // namespace kivo_vantle
