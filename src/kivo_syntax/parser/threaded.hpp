// Reading a section of many like children on several threads, each record
// in place: the model receives exactly what reading them one by one gives.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "kivo_core/result.hpp"
#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/huge_pages.hpp"
#include "kivo_syntax/parser/errors.hpp"
#include "kivo_syntax/xml/tree.hpp"

namespace kivo_syntax::parser::threaded {

// The least children worth a thread of their own.
inline constexpr size_t kLeastPerThread = 512;

// The processors, at most 8.
inline unsigned default_threads() { return std::min(8u, std::thread::hardware_concurrency()); }

// The next element at or after `n` among its siblings.
inline std::optional<xml::Node> element_from(std::optional<xml::Node> n) {
  while (n && !n->is_element()) n = n->next_sibling();
  return n;
}

// The element children of a section, counted by one walk that also keeps
// every kLeastPerThread-th of them, from the first on, so that the chunks
// of a threaded read start without another walk.
struct Children {
  size_t count = 0;
  std::vector<xml::Node> marks;
};

inline Children element_children(xml::Node section) {
  Children out;
  for (auto c = element_from(section.first_child()); c; c = element_from(c->next_sibling()), ++out.count) {
    if (out.count % kLeastPerThread == 0) out.marks.push_back(*c);
  }
  return out;
}

// Reads `kids` into `out[0..kids.count)` with read(child, record), each
// record in place, on up to `threads` threads, one contiguous chunk each.
// The calling thread reads the first chunk under the expression scope it
// has installed; each other thread installs one of its own. `kept`
// receives how many records come before the first failure in document
// order, which is returned (or rethrown); the records from there on are to
// be dropped.
template <class Rec, class Read>
kivo_core::Result<void, ParseError> read_in_place(const Children& kids, std::span<Rec> out, size_t threads,
                                                  const Read& read, size_t& kept) {
  struct Chunk {
    size_t failed_at = std::numeric_limits<size_t>::max();
    std::optional<ParseError> error;
    std::exception_ptr thrown;
  };
  const size_t count = kids.count;
  const size_t k = std::max<size_t>(1, std::min(threads, count / kLeastPerThread));
  // Chunks are whole runs between marks.
  const size_t per_marks = (kids.marks.size() + k - 1) / k;
  const size_t per = per_marks * kLeastPerThread;
  std::vector<xml::Node> starts;
  for (size_t m = 0; m < kids.marks.size(); m += per_marks) starts.push_back(kids.marks[m]);
  std::vector<Chunk> chunks(starts.size());
  // The lowest position of a failure seen so far: a chunk past it stops
  // early, since nothing it gives will be used.
  std::atomic<size_t> failed{std::numeric_limits<size_t>::max()};
  const auto run = [&](size_t chunk) {
    Chunk& result = chunks[chunk];
    try {
      const size_t begin = chunk * per;
      const size_t end = std::min(count, begin + per);
      std::optional<xml::Node> c = starts[chunk];
      for (size_t at = begin; at < end; ++at, c = element_from(c->next_sibling())) {
        if (failed.load(std::memory_order_relaxed) < at) return;
        auto r = read(*c, out[at]);
        if (!r.ok()) {
          result.failed_at = at;
          result.error = std::move(r).error();
          size_t seen = failed.load(std::memory_order_relaxed);
          while (at < seen && !failed.compare_exchange_weak(seen, at, std::memory_order_relaxed)) {
          }
          return;
        }
      }
    } catch (...) {
      result.failed_at = chunk * per;
      result.thrown = std::current_exception();
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(chunks.size() - 1);
  size_t spawned = 1;
  try {
    for (; spawned < chunks.size(); ++spawned) {
      workers.emplace_back([&, chunk = spawned] {
        try {
          const expr::SharedNodes scope;
          run(chunk);
        } catch (...) {
          chunks[chunk].thrown = std::current_exception();
        }
      });
    }
  } catch (const std::system_error&) {
    // No thread to be had: the chunks from `spawned` on are read here.
  }
  run(0);
  for (size_t c = spawned; c < chunks.size(); ++c) run(c);
  for (std::thread& w : workers) w.join();

  kept = count;
  for (Chunk& c : chunks) {
    if (c.thrown) {
      kept = c.failed_at;
      std::rethrow_exception(c.thrown);
    }
    if (c.error) {
      kept = c.failed_at;
      return kivo_core::err(std::move(*c.error));
    }
  }
  return {};
}

// Appends the records of `kids` to `list` as read_in_place reads them, and
// on failure keeps only those before the first failure.
template <class Rec, class Read>
kivo_core::Result<void, ParseError> append_in_place(const Children& kids, std::vector<Rec>& list, size_t threads,
                                                    const Read& read) {
  // Every record is made first, then filled in place by its chunk's thread.
  // The fresh block's pages are entered side by side first: making a large
  // section's records on this thread alone would take every fault there.
  const size_t base = list.size();
  make_room_huge(list, base + kids.count);
  kivo_core::enter_pages(list.data() + base, kids.count * sizeof(Rec), static_cast<unsigned>(threads));
  list.resize(base + kids.count);
  size_t kept = 0;
  try {
    auto r = read_in_place(kids, std::span(list).subspan(base), threads, read, kept);
    list.resize(base + kept);
    return r;
  } catch (...) {
    list.resize(base + kept);
    throw;
  }
}

}  // namespace kivo_syntax::parser::threaded
