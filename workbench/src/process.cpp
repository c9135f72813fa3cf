// posix_spawn, pipes, polling and process-group kills for the run handler.
#include "process.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "json.hpp"

extern char** environ;

namespace kivo_vantle {

ChildCommand cli_command(const std::string& program) { return ChildCommand{program, {}, {}}; }

Drained drain_pipe(int fd, size_t keep, int stop_fd) {
  Drained d;
  if (fd < 0) return d;
  std::string bytes;
  char buf[65536];
  bool stopping = false;
  size_t after_stop = 0;  // bytes read since the stop: a writer still busy cannot keep us here
  while (true) {
    if (stopping && after_stop >= kPipeReadAfterStop) break;
    if (stop_fd >= 0 && !stopping) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int p = ::poll(fds, 2, -1);
      if (p < 0 && errno == EINTR) continue;
      if (p < 0) break;
      if (fds[1].revents & POLLIN) {
        // Take what is already in the pipe, then end without waiting for
        // writers that may never close it.
        stopping = true;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    d.total_bytes += static_cast<uint64_t>(n);
    if (stopping) after_stop += static_cast<size_t>(n);
    if (bytes.size() < keep) {
      size_t take = std::min(static_cast<size_t>(n), keep - bytes.size());
      // Grow by doubling, but never past the keep limit.
      if (bytes.size() + take > bytes.capacity()) {
        bytes.reserve(std::min(keep, std::max(bytes.capacity() * 2, bytes.size() + take)));
      }
      bytes.append(buf, take);
    }
  }
  ::close(fd);
  d.dropped_bytes = d.total_bytes - bytes.size();
  d.text = decode_utf8_lossy(std::move(bytes));
  return d;
}

namespace {

struct SpawnParts {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnParts() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnParts() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

int exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

}  // namespace

ProcessResult run_process(const ChildCommand& command, int limit_seconds,
                          const std::function<bool()>& should_stop) {
  using Clock = std::chrono::steady_clock;
  ProcessResult r;
  const auto start = Clock::now();
  auto elapsed_ms = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    r.spawn_errno = errno;
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    r.duration_ms = elapsed_ms();
    return r;
  }

  SpawnParts parts;
  posix_spawn_file_actions_addopen(&parts.actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 onto 1 and 2 clears close-on-exec there; every other descriptor of
  // the workbench is close-on-exec and so never reaches the child.
  posix_spawn_file_actions_adddup2(&parts.actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&parts.actions, err_pipe[1], 2);
  sigset_t no_signals, defaults;
  sigemptyset(&no_signals);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&parts.attr, &no_signals);
  posix_spawnattr_setsigdefault(&parts.attr, &defaults);
  if (!command.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&parts.actions, command.working_dir.c_str());
  }
  posix_spawnattr_setpgroup(&parts.attr, 0);
  posix_spawnattr_setflags(&parts.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, command.program.c_str(), &parts.actions, &parts.attr, argv.data(), environ);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    r.spawn_errno = rc;
    r.duration_ms = elapsed_ms();
    return r;
  }
  r.started = true;

  int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  Drained out, err;
  std::mutex done_mutex;
  std::condition_variable done_cv;
  int readers_done = 0;
  auto reader = [&](Drained& into, int fd, size_t keep) {
    into = drain_pipe(fd, keep, stop_fd);
    std::lock_guard<std::mutex> lock(done_mutex);
    ++readers_done;
    done_cv.notify_all();
  };
  std::thread out_reader([&] { reader(out, out_pipe[0], kStdoutKeep); });
  std::thread err_reader([&] { reader(err, err_pipe[0], kStderrKeep); });

  while (true) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    // WNOWAIT leaves the child a zombie, so its process-group id cannot be
    // reused before the group has been killed below.
    int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (w != 0 && errno == EINTR) continue;
    if (w != 0) {
      r.exit_code = -1;
      break;
    }
    if (info.si_pid == pid) {
      r.exit_code = exit_code_of(info);
      break;
    }
    if (elapsed_ms() / 1000 >= static_cast<uint64_t>(limit_seconds)) {
      ::kill(-pid, SIGKILL);
      r.timed_out = true;
      r.exit_code = 124;
      break;
    }
    if (should_stop && should_stop()) {
      ::kill(-pid, SIGKILL);
      r.stopped = true;
      r.exit_code = 124;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(12));
  }
  r.duration_ms = elapsed_ms();
  // Whatever the child left running in its group would hold the pipes open
  // and keep the readers from ever finishing: end it too, then reap.
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  {
    // A process that left the group (a new session) may hold the pipes for
    // as long as it likes: after a short grace the readers stop waiting.
    std::unique_lock<std::mutex> lock(done_mutex);
    done_cv.wait_for(lock, std::chrono::milliseconds(kPipeGraceMs), [&] { return readers_done == 2; });
  }
  if (stop_fd >= 0) {
    uint64_t one = 1;
    while (::write(stop_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  out_reader.join();
  err_reader.join();
  if (stop_fd >= 0) ::close(stop_fd);
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

}  // namespace kivo_vantle
