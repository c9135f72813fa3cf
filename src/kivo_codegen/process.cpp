// posix_spawnp with pipes; both pipes are drained together with poll so a
// compiler that writes much to one stream cannot block on the other.
#include "kivo_codegen/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace kivo_codegen::process {

namespace {

// Counts successful starts only; atomic so that concurrent runs do not lose a count.
std::atomic<uint64_t> g_started{0};

StartError start_error(int code) { return StartError{code, std::strerror(code)}; }

// Leaves -1 behind, so a second call does nothing and cannot close a descriptor that has since
// been given the same number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

uint64_t started_count() { return g_started.load(); }

kivo_core::Result<Finished, StartError> run(const std::string& program, const std::vector<std::string>& args,
                                            const std::vector<std::pair<std::string, std::string>>& env,
                                            std::optional<std::chrono::milliseconds> limit) {
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view kv(*e);
    bool replaced = false;
    // The '=' must follow the name directly: with k "PATH", "PATH=/bin" is replaced but
    // "PATHEXT=x" is kept. The size test comes first so that the index stays in range.
    for (const auto& [k, v] : env) replaced = replaced || (kv.size() > k.size() && kv.starts_with(k) && kv[k.size()] == '=');
    if (!replaced) env_text.emplace_back(kv);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete. Growing the vector moves its strings, and a
  // short string keeps its characters inside the object, so an earlier pointer would dangle.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps the original pipe ends out of the started program; the copies that dup2 makes
  // on 1 and 2 do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return kivo_core::err(start_error(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first, because the closes below may change errno.
    const int e = errno;
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    return kivo_core::err(start_error(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // A group of its own, so that a time limit stops the compiler's own
  // children (cc1, as, ld) with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid, which is why kill(-pid) reaches the
  // whole group.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno.
  const int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write ends have to be closed, or the reads below would never see the end of the
  // stream.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    return kivo_core::err(start_error(rc));
  }
  g_started.fetch_add(1);

  Finished done;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&done.out, &done.err};
  char buf[65536];
  int open_count = 2;
  using Clock = std::chrono::steady_clock;
  const bool limited = limit.has_value();
  const Clock::time_point deadline = Clock::now() + limit.value_or(std::chrono::milliseconds(0));
  while (open_count > 0) {
    // -1 lets poll block until a stream has something to report, for runs without a limit.
    int wait_ms = -1;
    if (limited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ::kill(-pid, SIGKILL);
        done.timed_out = true;
        break;
      }
      // Waits in steps of at most a second, which also fits an int: 2500 ms left become about
      // 1000, 1000 and 500.
      wait_ms = static_cast<int>(std::min<long long>(left, 1000));
    }
    if (::poll(fds, 2, wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, since the end of a stream can arrive as POLLHUP without POLLIN.
      // A finished stream has fd -1, which poll ignores.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  if (limited && !done.timed_out) {
    // Both streams closed: the program is ending, or it closed them and runs
    // on; it is given what is left of its time.
    while (true) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid || (w < 0 && errno != EINTR)) break;
      if (Clock::now() >= deadline) {
        ::kill(-pid, SIGKILL);
        done.timed_out = true;
        break;
      }
      ::usleep(10000);
    }
  }
  // A child that ended within its limit was already reaped above, so waiting again would fail.
  // This blocking wait is for runs without a limit and for children just killed.
  if (done.timed_out || !limited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Whatever the program left behind in its group goes with it.
  if (done.timed_out) ::kill(-pid, SIGKILL);
  // An exit status of 3 gives 3, and death by SIGKILL (9) gives 137. A program may also exit with
  // 137 itself; timed_out tells whether the limit was the cause.
  done.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return done;
}

}  // namespace kivo_codegen::process
