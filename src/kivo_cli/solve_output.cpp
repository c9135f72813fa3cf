// Text and JSON forms of a steady solve, and the number forms they share.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kivo_cli/banner.hpp"
#include "kivo_cli/cmd_solve.hpp"
#include "kivo_cli/json_out.hpp"
#include "kivo_core/num_format.hpp"
#include "kivo_numeric/par.hpp"

namespace kivo::cmd_solve {

namespace {

// Rows per block of the parallel formatting; from two blocks' rows on, the
// rows are formatted over blocks on worker threads.
constexpr size_t kBlockRows = 1024;
constexpr size_t kParRowsMin = 2 * kBlockRows;
// Workers at the most, and blocks held at once per worker (formatted and
// not yet handed out): the text held at once stays a few MB long.
constexpr size_t kMaxWorkers = 8;
constexpr size_t kHeldPerWorker = 2;
// Room reserved per row of a block: a path of a few components, no unit and
// a number of up to 17 digits fit in it.
constexpr size_t kRowRoom = 72;

// The JSON form of one row (without a separating comma), appended to `out`.
void append_value_row(std::string& out, const Flat& flat, const VarInfo& unknown, double value) {
  out += R"({"path":)";
  json_out::append_string(out, flat.symbols.dotted(unknown.sym));
  out += R"(,"unit":)";
  if (const auto unit = flat.declared_dim(unknown.sym)) {
    json_out::append_string(out, *unit);
  } else {
    out += "null";
  }
  out += R"(,"value":)";
  json_out::append_number(out, value);
  out += '}';
}

// Formats blocks 0..blocks-1 with format(block, text) on `workers` threads
// and hands each block's text to take(text) on the calling thread, in block
// order, as soon as it and every block before it are done: the output is
// written while the later blocks are still formatted. A block is begun only
// when fewer than `held` blocks wait to be handed out, so at most that many
// texts are held at once. A failure of format or take stops the work; every
// worker is joined and the first failure is raised again.
template <class Format, class Take>
void format_blocks_in_order(size_t blocks, size_t workers, size_t held, Format&& format, Take&& take) {
  struct Slot {
    std::string text;
    bool ready = false;
  };
  std::vector<Slot> slots(held);
  std::mutex mutex;
  std::condition_variable block_ready, room_free;
  size_t next = 0;   // the next block to begin
  size_t taken = 0;  // the blocks handed out
  bool stop = false;
  std::exception_ptr failure;
  const auto fail = [&](std::exception_ptr e) {
    {
      const std::lock_guard lock(mutex);
      if (!failure) failure = std::move(e);
      stop = true;
    }
    block_ready.notify_all();
    room_free.notify_all();
  };
  auto work = [&] {
    for (;;) {
      size_t block = 0;
      {
        std::unique_lock lock(mutex);
        room_free.wait(lock, [&] { return stop || next >= blocks || next < taken + held; });
        if (stop || next >= blocks) return;
        block = next++;
      }
      std::string text;
      try {
        format(block, text);
      } catch (...) {
        fail(std::current_exception());
        return;
      }
      {
        const std::lock_guard lock(mutex);
        slots[block % held].text = std::move(text);
        slots[block % held].ready = true;
      }
      block_ready.notify_one();
    }
  };
  std::vector<pthread_t> threads(workers);
  for (pthread_t& t : threads) {
    t = kivo_numeric::par::detail::start_worker(
        [](void* body) -> void* {
          (*static_cast<decltype(work)*>(body))();
          return nullptr;
        },
        &work);
  }
  for (size_t block = 0; block < blocks; ++block) {
    Slot& slot = slots[block % held];
    std::string text;
    {
      std::unique_lock lock(mutex);
      block_ready.wait(lock, [&] { return stop || slot.ready; });
      if (stop) break;
      text = std::move(slot.text);
      slot.ready = false;
      ++taken;
    }
    room_free.notify_all();
    try {
      take(text);
    } catch (...) {
      fail(std::current_exception());
      break;
    }
  }
  for (pthread_t t : threads) kivo_numeric::par::detail::join_worker(t);
  if (failure) std::rethrow_exception(failure);
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string sci_signed(double v, int digits) {
  std::string body = kivo_core::sci(v, digits);
  if (std::isnan(v) || std::signbit(v)) return body;
  return "+" + body;
}

double duration_ms(double seconds) { return std::round(seconds * 1e6) / 1000.0; }

std::string solve_text(const Flat& flat, std::span<const VarInfo> unknowns, std::span<const double> values,
                       std::string_view system, bool full, bool summary) {
  std::string out = "system: ";
  out += system;
  out += " (";
  out += std::to_string(unknowns.size());
  out += " unknowns)\n";
  if (summary) return out;
  const size_t n = std::min(unknowns.size(), values.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string name = flat.symbols.dotted(unknowns[i].sym);
    out += "  ";
    out += name;
    const size_t width = char_count(name);
    if (width < 24) out.append(24 - width, ' ');
    out += ' ';
    out += full ? kivo_core::sci_shortest(values[i]) : kivo_core::sci(values[i], 10);
    out += '\n';
  }
  return out;
}

void write_solve_json(const Flat& flat, std::span<const VarInfo> unknowns, std::span<const double> values,
                      std::string_view system, const SolveMeta& meta, const std::string& doc_hash,
                      const std::function<void(std::string_view)>& out, size_t piece_bytes) {
  using nlohmann::json;
  const size_t n = std::min(unknowns.size(), values.size());
  // The coverage in the head needs the units of every row before the rows.
  size_t known = 0;
  for (size_t i = 0; i < n; ++i)
    if (flat.declared_dim(unknowns[i].sym)) ++known;
  auto optional_number = [](const std::optional<double>& v) { return v ? json_out::number(*v) : json(nullptr); };
  json m = json::object();
  m["converged"] = true;
  m["docHash"] = doc_hash;
  m["durationMs"] = duration_ms(meta.seconds);
  m["engineVersion"] = std::string(ENGINE_VERSION);
  m["iterations"] = meta.iterations ? json(*meta.iterations) : json(nullptr);
  m["method"] = std::string(meta.method);
  m["parallel_mode"] = "serial";
  m["residual"] = optional_number(meta.residual);
  m["residualTolerance"] = optional_number(meta.tolerance);
  m["threads"] = meta.threads;
  m["unitCoverage"] = {{"complete", known == unknowns.size()}, {"known", known}, {"total", unknowns.size()}};
  // The members in ascending order, as the document writer puts them; the
  // rows are written as text in pieces of about `piece_bytes`, so no tree
  // of the whole result is built and no copy of the whole text is held.
  std::string piece = R"({"apiVersion":"kivo.solve/v1","meta":)" + json_out::dump(m) + R"(,"system":)";
  json_out::append_string(piece, system);
  piece += R"(,"unknowns":)";
  piece += std::to_string(unknowns.size());
  piece += R"(,"values":[)";
  // Blocks of rows are formatted on worker threads and handed out in order
  // while the later ones are formatted; a short list, or a run on one
  // thread, is formatted here.
  const size_t blocks = (n + kBlockRows - 1) / kBlockRows;
  const size_t workers =
      n < kParRowsMin ? 1 : std::min(kivo_numeric::par::default_threads(blocks), kMaxWorkers);
  if (workers <= 1) {
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) piece += ',';
      append_value_row(piece, flat, unknowns[i], values[i]);
      if (piece.size() >= piece_bytes) {
        out(piece);
        piece.clear();
      }
    }
  } else {
    format_blocks_in_order(
        blocks, workers, workers * kHeldPerWorker,
        [&](size_t block, std::string& text) {
          const size_t from = block * kBlockRows, to = std::min(n, from + kBlockRows);
          text.reserve((to - from) * kRowRoom);
          for (size_t i = from; i < to; ++i) {
            if (i > 0) text += ',';
            append_value_row(text, flat, unknowns[i], values[i]);
          }
        },
        [&](const std::string& text) {
          piece += text;
          if (piece.size() >= piece_bytes) {
            out(piece);
            piece.clear();
          }
        });
  }
  piece += "]}";
  out(piece);
}

std::string solve_json(const Flat& flat, std::span<const VarInfo> unknowns, std::span<const double> values,
                       std::string_view system, const SolveMeta& meta, const std::string& doc_hash) {
  std::string text;
  write_solve_json(flat, unknowns, values, system, meta, doc_hash, [&](std::string_view p) { text.append(p); });
  return text;
}

}  // namespace kivo::cmd_solve
