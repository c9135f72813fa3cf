// Run handler: request members, private run folder, child run and reply.
#include "run.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "json.hpp"
#include "output.hpp"
#include "process.hpp"

namespace kivo_vantle {

namespace {

// Goes into the run folder's name together with the process id. Atomic because several runs may
// take a number at once.
std::atomic<uint64_t> g_run_counter{1};

// The places for runs: at most kMaxConcurrentRuns run, the others wait in
// the order they came. A waiting run whose client has gone leaves the line.
class RunQueue {
 public:
  // Owned by the caller; the queue keeps only its address, so a ticket must stay alive and in
  // place while it is listed. The address identifies it in the lists, and the id serves state()
  // alone, so empty or repeated ids do not disturb the order.
  struct Ticket {
    std::string id;
    bool running = false;
  };

  // False when the client went away before a place was free.
  bool enter(Ticket& ticket, const std::function<bool()>& client_gone) {
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_.push_back(&ticket);
    // Both conditions are needed: a free place alone would let a late arrival overtake the front
    // of the line.
    while (!(waiting_.front() == &ticket && running_.size() < static_cast<size_t>(kMaxConcurrentRuns))) {
      // Nothing signals the condition variable when a client leaves, so the wait ends at least
      // every 50 ms to ask. The lock is held again while client_gone runs, so that callback must
      // not call back into the queue.
      cv_.wait_for(lock, std::chrono::milliseconds(50));
      if (client_gone && client_gone()) {
        // The ticket is about to go out of scope in the caller, so its pointer has to leave the
        // list first. If it was at the front, the wake-up lets the next ticket move on without
        // waiting out its 50 ms.
        waiting_.remove(&ticket);
        cv_.notify_all();
        return false;
      }
    }
    waiting_.pop_front();
    ticket.running = true;
    running_.push_back(&ticket);
    cv_.notify_all();  // the next in line may have a place too
    return true;
  }

  void leave(Ticket& ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    running_.remove(&ticket);
    cv_.notify_all();
  }

  // Reports where a run stands without changing anything. The count of tickets passed before the
  // match is the number ahead, so the third in line gets "ahead":2. An empty id is answered as
  // unknown at once, because it would otherwise match any run that came without one.
  std::string state(std::string_view id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!id.empty()) {
      size_t ahead = 0;
      for (const Ticket* t : waiting_) {
        if (t->id == id) {
          return "{\"state\":\"waiting\",\"ahead\":" + std::to_string(ahead) +
                 ",\"running\":" + std::to_string(running_.size()) + "}";
        }
        ++ahead;
      }
      for (const Ticket* t : running_) {
        if (t->id == id) return "{\"state\":\"running\"}";
      }
    }
    return "{\"state\":\"unknown\"}";
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::list<Ticket*> waiting_;
  std::list<Ticket*> running_;
};

RunQueue g_queue;

// Gives the place back on every way out of handle_run. It may be built before the ticket has
// entered: if enter() returned false, running is still false and nothing is released. Copying is
// disabled so that one place has one owner.
struct RunSlot {
  explicit RunSlot(RunQueue::Ticket& ticket) : ticket_(ticket) {}
  ~RunSlot() {
    if (ticket_.running) g_queue.leave(ticket_);
  }
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;

 private:
  RunQueue::Ticket& ticket_;
};

constexpr const char* kNotFoundText =
    "未找到 kivo 可执行文件，请将 kivo.exe / kivo 放置于 kivo-vantle 同级目录或设置 KIVO_BIN。";

// Clamps before the cast, because converting a double outside the range of uint64_t is undefined.
// NaN becomes the lower bound. With bounds 2 and 120, 30.9 gives 30, -5 gives 2 and 1e300 gives
// 120. The bounds themselves must not be negative.
uint64_t clamp_trunc(double v, double lo, double hi) {
  if (std::isnan(v)) return static_cast<uint64_t>(lo);
  v = std::trunc(v);
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return static_cast<uint64_t>(v);
}

// write() may take only part of the data, so the loop advances by what was taken and repeats after
// an interrupting signal. Empty data succeeds without a write. A return of 0 counts as failure but
// need not set errno, which the caller allows for.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void remove_folder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // does not follow links; a failure is ignored
}

// Short reply for runs refused or failed before a child was started, hence the fixed duration of
// 0.
std::string fixed_failure(int exit_code, const std::string& stderr_text) {
  return "{\"ok\":false,\"exit_code\":" + std::to_string(exit_code) + ",\"duration_ms\":0,\"stderr\":" +
         json_string(stderr_text) + "}";
}

}  // namespace

// Reduces a name to ASCII letters, digits, '-', '.' and '_', so no slash is left and the result is
// a single path component. "../a b.txt" becomes ".._a_b.txt.kivo". The extension test is
// case-sensitive, so "M.KIVO" gains a second ending, and an empty name becomes ".kivo".
std::string sanitize_filename(const std::optional<std::string>& name) {
  const std::string& raw = name ? *name : std::string("model.kivo");
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
      out += keep ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One '_' for the whole encoded character.
    out += '_';
    // Skips the continuation bytes (10xxxxxx) that follow. A stray continuation byte is handled
    // the same way and also yields one '_' with those after it.
    ++i;
    while (i < raw.size() && (static_cast<unsigned char>(raw[i]) & 0xC0) == 0x80) ++i;
  }
  static constexpr std::string_view kExt = ".kivo";
  if (out.size() < kExt.size() || out.compare(out.size() - kExt.size(), kExt.size(), kExt) != 0) out += kExt;
  return out;
}

// The total may exceed the text when bytes were dropped during capture; the note is then added
// even if the text fits the limit. A total below the text's own length is raised to it. The note
// comes on top of the limit, so the result can be longer than it.
std::string truncate_output(std::string_view text, size_t limit, uint64_t total_bytes) {
  if (total_bytes < text.size()) total_bytes = text.size();
  if (text.size() <= limit && total_bytes == text.size()) return std::string(text);
  // A cut inside a UTF-8 character moves back to its first byte. With limit 4 and "abc" followed
  // by a three-byte character, byte 4 is a continuation byte, so the cut becomes 3 and "abc"
  // remains.
  size_t cut = std::min(limit, text.size());
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\n... [output truncated: " + std::to_string(total_bytes) +
         " total bytes]";
}

std::string truncate_output(std::string_view text, size_t limit) {
  return truncate_output(text, limit, text.size());
}

// Looks in stderr before stdout and returns the code without its brackets. Only the first "[KIVO-"
// of each text is tried; if no ']' follows it, the search moves on to the other text.
std::optional<std::string> find_error_code(std::string_view err, std::string_view out) {
  for (std::string_view text : {err, out}) {
    size_t open = text.find("[KIVO-");
    if (open == std::string_view::npos) continue;
    size_t close = text.find(']', open);
    if (close == std::string_view::npos) continue;
    return std::string(text.substr(open + 1, close - open - 1));
  }
  return std::nullopt;
}

RunRequest read_run_request(const JsonValue& object) {
  RunRequest r;
  r.action = get_string(object, "action").value_or("check");
  r.filename = get_string(object, "filename");
  r.source = get_string(object, "source").value_or("");
  // trim() returns a view into the temporary string, so the copy must be made within this same
  // expression.
  r.tspan = std::string(trim(get_string(object, "tspan").value_or("")));
  // Zero, which negative values also become, means that no --steps argument is passed. A count
  // above kMaxSteps is not lowered here; handle_run refuses it for simulate.
  r.steps = clamp_trunc(get_number(object, "steps").value_or(100), 0, 4294967295.0);
  r.timeout_sec = static_cast<int>(clamp_trunc(get_number(object, "timeout_sec").value_or(30), 2, 120));
  std::string id = get_string(object, "run_id").value_or("");
  // An id that is too long is dropped, not shortened, since a shortened one could match another
  // run. Such a run still executes but cannot be looked up in the queue.
  if (id.size() <= kMaxRunIdBytes) r.run_id = std::move(id);
  return r;
}

std::string run_queue_state(std::string_view run_id) { return g_queue.state(run_id); }

// A request without run_id is still answered, with the state "unknown".
std::string handle_queue(std::string_view body) {
  auto request = parse_json(body);
  if (!request || !request->is_object()) return "{\"ok\":false,\"error\":\"Invalid JSON request body\"}";
  return run_queue_state(get_string(*request, "run_id").value_or(""));
}

// Refusals that need no child come first, then the wait for a place, then the private folder, the
// child and the reply. Once the folder exists, each return has to remove it, while the place is
// released by the slot.
std::string handle_run(std::string_view body, const VantleConfig& config,
                       const std::function<bool()>& client_gone) {
  auto request = parse_json(body);
  if (!request || !request->is_object()) return "{\"ok\":false,\"error\":\"Invalid JSON request body\"}";

  const RunRequest req = read_run_request(*request);
  const std::string& action = req.action;
  const std::string& source = req.source;
  const std::string& tspan = req.tspan;
  const uint64_t steps = req.steps;
  const int limit = req.timeout_sec;
  const std::string input_sha = sha256_hex(source);
  const std::string timestamp = utc_timestamp();

  // 127 is the code shells give for a command that was not found.
  if (!config.found) {
    return "{\"ok\":false,\"exit_code\":127,\"duration_ms\":0,\"command\":\"\",\"stdout\":\"\",\"stderr\":" +
           json_string(kNotFoundText) + ",\"kivo_bin_sha256\":" + json_string(config.program_hash) +
           ",\"input_sha256\":" + json_string(input_sha) + ",\"timestamp_utc\":" + json_string(timestamp) + "}";
  }

  if (action == "simulate" && steps > kMaxSteps) {
    // Each step is a row of output: an unbounded count would only end at the
    // output cap, with the result lost.
    return fixed_failure(1, "Steps " + std::to_string(steps) + " exceed the limit of " + std::to_string(kMaxSteps));
  }

  const std::string file = sanitize_filename(req.filename);
  RunQueue::Ticket ticket{req.run_id};
  // Declared after the ticket so that it is destroyed first, while the ticket it refers to still
  // exists.
  RunSlot slot(ticket);
  if (!g_queue.enter(ticket, client_gone)) return "{\"ok\":false,\"error\":\"client gone\"}";
  const uint64_t run_number = g_run_counter.fetch_add(1);
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string dir_template = (tmp / ("tovn-kivo-vantle-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(run_number) + "-XXXXXX"))
                                 .string();
  // mkdtemp replaces the X characters in place, so the string holds the real folder name only
  // after this call. The folder is created with access for its owner alone.
  if (::mkdtemp(dir_template.data()) == nullptr) {
    return fixed_failure(1, std::string("Failed to create temp dir: ") + std::strerror(errno));
  }
  const std::string dir = dir_template;
  const std::string model_path = dir + "/" + file;
  {
    // O_EXCL makes the open fail if the name already exists. O_CLOEXEC matters because another run
    // may start its child while this file is open, and that child would inherit the descriptor.
    int fd = ::open(model_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int write_errno = 0;
    if (fd < 0) {
      write_errno = errno;
    } else {
      // The EIO stands in when write_all failed without an errno, since a 0 here would read as
      // success.
      if (!write_all(fd, source)) write_errno = errno ? errno : EIO;
      // Some write errors surface only at close, so its result counts too, but it does not replace
      // an earlier error.
      if (::close(fd) != 0 && write_errno == 0) write_errno = errno;
    }
    if (write_errno != 0) {
      remove_folder(dir);
      return fixed_failure(1, std::string("Failed to write temp model: ") + std::strerror(write_errno));
    }
  }

  ChildCommand command = cli_command(config.program_path);
  // Relative inputs and outputs of the document stay inside the run's folder.
  command.working_dir = dir;
  // The command as shown to the user: it has the bare file name instead of the temporary path and
  // leaves out --json. It is never executed; the child gets command.args.
  std::string display;
  if (action == "check") {
    command.args = {"check", model_path};
    display = std::string(kBinName) + " check " + file;
  } else if (action == "solve") {
    command.args = {"solve", model_path, "--json"};
    display = std::string(kBinName) + " solve " + file;
  } else if (action == "simulate") {
    command.args = {"simulate", model_path};
    display = std::string(kBinName) + " simulate " + file;
    if (!tspan.empty()) {
      // There is no shell in between, so a time span containing spaces still reaches the child as
      // one argument.
      command.args.insert(command.args.end(), {"--tspan", tspan});
      display += " --tspan " + tspan;
    }
    if (steps != 0) {
      command.args.insert(command.args.end(), {"--steps", std::to_string(steps)});
      display += " --steps " + std::to_string(steps);
    }
    command.args.push_back("--json");
  } else {
    // The action is first checked here, after the folder and model were made, so they must be
    // removed before returning.
    remove_folder(dir);
    return "{\"ok\":false,\"exit_code\":1,\"stderr\":\"Unsupported action\"}";
  }

  // The same callback that guards the queue now ends the child: if the client goes, the process
  // group is killed and exit_code is 124, so the reply has ok=false without a timeout note.
  ProcessResult result = run_process(command, limit, client_gone);
  // A failed start leaves exit_code at -1 and both outputs empty, so putting the reason into
  // stderr lets the normal reply below carry it.
  if (!result.started) {
    result.err.text = "Failed to spawn " + config.program_path + ": " + std::strerror(result.spawn_errno);
  }
  remove_folder(dir);

  const std::string& out = result.out.text;
  const std::string& err = result.err.text;
  // Built from the decoded text, not from total_bytes, because replacing invalid UTF-8 can change
  // the length. With nothing dropped the total equals the text's size, and truncate_output adds no
  // note to a text within the limit.
  const uint64_t out_total = out.size() + result.out.dropped_bytes;
  const uint64_t err_total = err.size() + result.err.dropped_bytes;
  auto code = find_error_code(err, out);
  // Output past the capture cap is lost: what was kept is no result, and the
  // run failed whatever the child's exit code.
  const bool output_cut = result.out.dropped_bytes > 0;

  std::string check_summary = "null", solve_meta = "null", steady_vars = "[]", series = "null";
  std::string reply_stdout;
  bool parsed = false;
  if (output_cut) {
    // nothing is parsed from a cut output
  } else if (action == "check") {
    // Read whatever the exit code, so a check that ended with an error can still report its
    // counts. Solve and simulate results are taken only from a child that ended with 0.
    check_summary = parse_check_summary(out);
  } else if (action == "solve" && result.exit_code == 0 && !result.timed_out) {
    if (auto p = parse_solve_output(out)) {
      solve_meta = std::move(p->solve_meta);
      steady_vars = std::move(p->steady_vars);
      reply_stdout = std::move(p->readable);
      parsed = true;
    }
  } else if (action == "simulate" && result.exit_code == 0 && !result.timed_out) {
    if (auto p = parse_simulate_output(out)) {
      series = std::move(p->series);
      reply_stdout = std::move(p->readable);
      parsed = true;
    } else {
      // parsed stays false here, so the table itself is also returned as stdout, next to the
      // series read from it.
      series = series_from_table(out);
    }
  }
  // Covers every case without a readable text: check, failed runs, unreadable JSON and cut output,
  // where the kept beginning is still shown.
  if (!parsed) reply_stdout = truncate_output(out, kReplyStdoutLimit, out_total);

  std::string reply_stderr;
  if (output_cut) {
    reply_stderr = "[output truncated] Standard output exceeded " + std::to_string(kStdoutKeep >> 20) +
                   " MiB (" + std::to_string(out_total) + " bytes); the result is incomplete and was not read.\n";
  }
  reply_stderr += truncate_output(err, kReplyStderrLimit, err_total);
  if (result.timed_out) {
    reply_stderr += "\n[timeout] Process exceeded " + std::to_string(limit) + "s limit and was terminated.";
  }

  const bool ok = result.exit_code == 0 && !result.timed_out && !output_cut;
  std::string reply = "{\"ok\":";
  reply += ok ? "true" : "false";
  reply += ",\"action\":" + json_string(action);
  reply += ",\"exit_code\":" + std::to_string(result.exit_code);
  reply += ",\"duration_ms\":" + std::to_string(result.duration_ms);
  reply += ",\"timed_out\":";
  reply += result.timed_out ? "true" : "false";
  reply += ",\"command\":" + json_string(display);
  reply += ",\"stdout\":" + json_string(reply_stdout);
  reply += ",\"stderr\":" + json_string(reply_stderr);
  reply += ",\"kivo_bin_sha256\":" + json_string(config.program_hash);
  reply += ",\"input_sha256\":" + json_string(input_sha);
  reply += ",\"timestamp_utc\":" + json_string(timestamp);
  reply += ",\"error_code\":" + (code ? json_string(*code) : std::string("null"));
  // These four values are already JSON text and go in unquoted; passing them through json_string
  // would turn the objects into strings.
  reply += ",\"check_summary\":" + check_summary;
  reply += ",\"solve_meta\":" + solve_meta;
  reply += ",\"steady_vars\":" + steady_vars;
  reply += ",\"series\":" + series;
  reply += ",\"output_truncated\":";
  reply += output_cut ? "true" : "false";
  reply += "}";
  return reply;
}

}  // namespace kivo_vantle
