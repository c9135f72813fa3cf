// Readers of a model's declaration sections. The role a declaration gets is
// decided by its section; the declaration itself is read by the type reader.
#include "kivo_syntax/parser/model_decls.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/parser/types.hpp"

namespace kivo_syntax::parser::model {

namespace {

using kivo_core::err;

// The next element at or after `n` among its siblings.
std::optional<Node> element_from(std::optional<Node> n) {
  while (n && !n->is_element()) n = n->next_sibling();
  return n;
}

// Calls visit(child) for every element child of `section` in document
// order, stopping at the first failure.
template <class F>
Result<void, ParseError> each_element(Node section, F&& visit) {
  for (auto c = element_from(section.first_child()); c; c = element_from(c->next_sibling())) {
    KIVO_TRY(visit(*c));
  }
  return {};
}

// Makes room for a declaration per element child of `section`.
void reserve_for(Node section, std::vector<ast::VarDecl>& out) {
  size_t n = 0;
  for (auto c = element_from(section.first_child()); c; c = element_from(c->next_sibling())) ++n;
  common::reserve_more(out, n);
}

Result<void, ParseError> push_decl(Node element, ast::Role role, std::vector<ast::VarDecl>& out) {
  // Read in place: a declaration record is large, and a section may hold a million.
  auto read = types::read_vardecl_into(element, role, {}, out.emplace_back());
  if (!read.ok()) out.pop_back();
  return read;
}

}  // namespace

Result<void, ParseError> read_parameters(Node section, ast::Model& model) {
  reserve_for(section, model.parameters);
  return each_element(section, [&](Node child) {
    return push_decl(child, ast::Role::Parameter, model.parameters);
  });
}

namespace {

// One child of a `variables` section: a `variable` read into `d`, anything
// else refused.
Result<void, ParseError> read_variable(Node section, Node child, ast::VarDecl& d) {
  const std::string_view n = child.norm_name();
  if (n == "variable") return types::read_vardecl_into(child, ast::Role::Algebraic, {}, d);
  const kivo_core::Span s = common::span_of(section);
  const kivo_core::Span c = common::span_of(child);
  std::string message =
      fmt::format("`<variables>` at {}:{} may contain only <variable>; found `<{}` at {}:{}",
                  s.start, s.end, child.local_name(), c.start, c.end);
  if (n == "discrete") {
    message +=
        "; the canonical `<discrete>` container is a **sibling** of `<variables>` (after "
        "`</variables>`, before `</modelType>`) and the only source of the Discrete role";
  }
  return err(ParseError(ParseError::Unsupported{std::move(message)}));
}

// The least declarations worth a thread of their own.
constexpr size_t kLeastDeclsPerThread = 512;

// What one chunk of a threaded read leaves: the position of its first
// failure among the section's children, and that failure.
struct DeclChunk {
  size_t failed_at = std::numeric_limits<size_t>::max();
  std::optional<ParseError> error;
  std::exception_ptr thrown;
};

// Reads `count` element children into `out[0..count)`, each in place, on
// up to `threads` threads, one contiguous chunk each. `marks` holds every
// kLeastDeclsPerThread-th of the children, from the first on, so the chunks
// start without another walk over them. The calling thread reads the first
// chunk under the expression scope it has installed; each other thread
// installs one of its own. `failed` holds the lowest position of a failure
// seen so far: a chunk past it stops early. `kept` receives how many
// records come before the first failure in document order, which is
// returned (or rethrown); the records from there on are to be dropped.
template <class Read>
Result<void, ParseError> read_decls_threaded(std::span<const Node> marks, size_t count,
                                             std::span<ast::VarDecl> out, size_t threads, const Read& read,
                                             size_t& kept) {
  const size_t k = std::max<size_t>(1, std::min(threads, count / kLeastDeclsPerThread));
  // Chunks are whole runs between marks.
  const size_t per_marks = (marks.size() + k - 1) / k;
  const size_t per = per_marks * kLeastDeclsPerThread;
  std::vector<Node> starts;
  for (size_t m = 0; m < marks.size(); m += per_marks) starts.push_back(marks[m]);
  std::vector<DeclChunk> chunks(starts.size());
  std::atomic<size_t> failed{std::numeric_limits<size_t>::max()};
  const auto run = [&](size_t chunk) {
    DeclChunk& result = chunks[chunk];
    try {
      const size_t begin = chunk * per;
      const size_t end = std::min(count, begin + per);
      std::optional<Node> c = starts[chunk];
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
  for (DeclChunk& c : chunks) {
    if (c.thrown) {
      kept = c.failed_at;
      std::rethrow_exception(c.thrown);
    }
    if (c.error) {
      kept = c.failed_at;
      return err(std::move(*c.error));
    }
  }
  return {};
}

}  // namespace

Result<void, ParseError> read_variables(Node section, ast::Model& model, unsigned threads) {
  size_t count = 0;
  std::vector<Node> marks;
  for (auto c = element_from(section.first_child()); c; c = element_from(c->next_sibling()), ++count) {
    if (count % kLeastDeclsPerThread == 0) marks.push_back(*c);
  }
  if (count < parallel_decls_min || threads <= 1) {
    common::reserve_more(model.variables, count);
    return each_element(section, [&](Node child) -> Result<void, ParseError> {
      auto read = read_variable(section, child, model.variables.emplace_back());
      if (!read.ok()) model.variables.pop_back();
      return read;
    });
  }
  // Every record is made first, then filled in place by its chunk's thread.
  const size_t base = model.variables.size();
  model.variables.resize(base + count);
  size_t kept = 0;
  const auto read = [&section](Node child, ast::VarDecl& d) { return read_variable(section, child, d); };
  const auto trim_to_kept = [&] { model.variables.resize(base + kept); };
  try {
    auto r = read_decls_threaded(marks, count, std::span(model.variables).subspan(base), threads, read, kept);
    trim_to_kept();
    return r;
  } catch (...) {
    trim_to_kept();
    throw;
  }
}

Result<void, ParseError> read_variables(Node section, ast::Model& model) {
  return read_variables(section, model, std::min(8u, std::thread::hardware_concurrency()));
}

Result<void, ParseError> read_discrete(Node section, ast::Model& model) {
  std::string scratch;
  size_t read = 0;
  const kivo_core::Span s = common::span_of(section);
  KIVO_TRY(each_element(section, [&](Node child) -> Result<void, ParseError> {
    if (child.norm_name() != "variable") {
      const kivo_core::Span c = common::span_of(child);
      return err(ParseError(ParseError::Unsupported{
          fmt::format("<discrete> at {}:{} may contain only <variable>; found `<{}>` at {}:{}",
                      s.start, s.end, child.local_name(), c.start, c.end)}));
    }
    ++read;
    return push_decl(child, ast::Role::Discrete, model.variables);
  }));
  if (read == 0) {
    return err(ParseError(ParseError::Unsupported{fmt::format(
        "<discrete> at {}:{} is empty — must contain at least one <variable>", s.start, s.end)}));
  }
  return {};
}

}  // namespace kivo_syntax::parser::model
