// Reader of a model's `equations` sections. `if` blocks and guarded clauses
// are lowered here into plain equations with IfElse right-hand sides, so
// later stages only see equations, equation loops and case blocks.
#include "kivo_syntax/parser/model_equations.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kivo_core/sink.hpp"
#include "kivo_core/span.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_core/text.hpp"
#include "kivo_syntax/ast/equation.hpp"
#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/parser/common.hpp"
#include "kivo_syntax/parser/within.hpp"

namespace kivo_syntax::parser::model {

namespace {

using common::attr;
using common::name_is;
using common::norm_eq;
using common::span_of;
using common::trim;
using kivo_core::err;
using kivo_core::Span;
using kivo_core::surface_expr::Expr;

ParseError expr_error(std::string message) {
  return ParseError(ParseError::Expr{std::move(message)});
}

std::string span_debug(Span s) { return kivo_core::span::debug_text(s); }

// The first element child of `parent` whose name compares equal to `name`.
std::optional<Node> first_child_named(Node parent, std::string_view name) {
  for (std::optional<Node> c = parent.first_child(); c; c = c->next_sibling()) {
    if (c->is_element() && name_is(*c, name)) return c;
  }
  return std::nullopt;
}

std::optional<Node> first_element_child(Node parent) {
  for (std::optional<Node> c = parent.first_child(); c; c = c->next_sibling()) {
    if (c->is_element()) return c;
  }
  return std::nullopt;
}

std::optional<Node> next_element_sibling(Node node) {
  for (std::optional<Node> c = node.next_sibling(); c; c = c->next_sibling()) {
    if (c->is_element()) return c;
  }
  return std::nullopt;
}

// Characters with the Unicode White_Space property (the set `trim` removes).
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The words of `s` (runs between white space) joined with single blanks.
std::string join_words(std::string_view s) {
  std::string out;
  size_t word_start = std::string_view::npos;
  const auto flush = [&](size_t end) {
    if (word_start == std::string_view::npos) return;
    if (!out.empty()) out += ' ';
    out.append(s.substr(word_start, end - word_start));
    word_start = std::string_view::npos;
  };
  for (size_t i = 0; i < s.size();) {
    const kivo_core::text::CodePoint cp = kivo_core::text::decode_utf8(s, i);
    if (cp.valid && is_white_space(cp.cp)) {
      flush(i);
    } else if (word_start == std::string_view::npos) {
      word_start = i;
    }
    i += cp.len;
  }
  flush(s.size());
  return out;
}

// Appends every `equation` child of `container`, read by collect_equation;
// children with an empty text add nothing.
Result<void, ParseError> collect_equations_of(Node container, std::vector<ast::Equation>& out) {
  for (std::optional<Node> c = first_element_child(container); c; c = next_element_sibling(*c)) {
    if (!name_is(*c, "equation")) continue;
    KIVO_TRY_ASSIGN(std::optional<ast::Equation> eq, common::collect_equation(*c, std::nullopt));
    if (eq) out.push_back(std::move(*eq));
  }
  return {};
}

// Walk 1: one `for` loop. The body is read before the attributes are
// checked, so an unreadable body equation is reported first.
Result<void, ParseError> read_loop(Node loop, ast::Model& model) {
  const Node container = first_child_named(loop, "body").value_or(loop);
  ast::EqFor out;
  KIVO_TRY(collect_equations_of(container, out.body));
  out.span = span_of(loop);
  const std::optional<std::string_view> var = attr(loop, "var");
  if (!var) {
    return err(ParseError(ParseError::MissingAttr{
        "<equations> <for>", "var",
        "equation loops must name the iteration variable (`var=\"i\" in=\"1..3\"`)", out.span}));
  }
  const std::optional<std::string_view> range = attr(loop, "in");
  if (!range) {
    return err(ParseError(ParseError::MissingAttr{
        "<equations> <for>", "in",
        "equation loops must declare their range (`var=\"i\" in=\"1..3\"` or an ordered-set name)",
        out.span}));
  }
  out.var = std::string(*var);
  out.range = std::string(*range);
  model.eq_loops.push_back(std::move(out));
  return {};
}

// Walk 2: one `case` block; only its `branch` children count.
Result<void, ParseError> read_case(Node block, ast::Model& model) {
  ast::Case out;
  for (std::optional<Node> b = first_element_child(block); b; b = next_element_sibling(*b)) {
    if (!name_is(*b, "branch")) continue;
    ast::CaseBranch branch;
    KIVO_TRY(collect_equations_of(*b, branch.equations));
    branch.value = std::string(common::attr_or(*b, "value", "0"));
    branch.span = span_of(*b);
    out.branches.push_back(std::move(branch));
  }
  out.on = std::string(common::attr_or(block, "on", ""));
  out.span = span_of(block);
  model.cases.push_back(std::move(out));
  return {};
}

// The one equation of the `then` or `else` branch of an `if` block.
Result<ast::Equation, ParseError> read_if_branch(Node block, std::string_view name,
                                                 const std::string& block_span) {
  const std::optional<Node> branch = first_child_named(block, name);
  if (!branch) {
    return err(expr_error(fmt::format("<if> (span {}) is missing <{}>", block_span, name)));
  }
  const std::string branch_span = span_debug(span_of(*branch));
  const std::optional<Node> element = first_child_named(*branch, "equation");
  if (!element) {
    return err(expr_error(
        fmt::format("<if> <{}> (span {}) has no <equation>", name, branch_span)));
  }
  KIVO_TRY_ASSIGN(std::optional<ast::Equation> eq,
                  common::collect_equation(*element, std::nullopt));
  if (!eq) {
    return err(expr_error(
        fmt::format("<if> <{}> (span {}) equation is empty", name, branch_span)));
  }
  return std::move(*eq);
}

// Walk 3: one `if` block as lhs = IfElse(condition, then rhs, else rhs).
// The checks run in a fixed order: condition text, then branch, else
// branch, matching sides, and only then the condition's syntax.
Result<void, ParseError> read_if(Node block, ast::Model& model) {
  const Span span = span_of(block);
  const std::string block_span = span_debug(span);
  std::string condition;
  if (const std::optional<Node> c = first_child_named(block, "condition")) {
    condition = common::text(*c);
  }
  if (condition.empty()) {
    return err(expr_error(fmt::format("<if> (span {}) has an empty <condition>", block_span)));
  }
  KIVO_TRY_ASSIGN(ast::Equation then_eq, read_if_branch(block, "then", block_span));
  KIVO_TRY_ASSIGN(ast::Equation else_eq, read_if_branch(block, "else", block_span));
  if (!(then_eq.lhs == else_eq.lhs)) {
    return err(expr_error(fmt::format(
        "<if> (span {}): branch lhs mismatch — then=`{}`, else=`{}`; both branches must "
        "assign the same lhs",
        block_span, then_eq.lhs, else_eq.lhs)));
  }
  auto cond = expr::parse(condition);
  if (!cond.ok()) {
    return err(expr_error(
        fmt::format("invalid <if> condition: {}", expr::to_text(cond.error()))));
  }
  model.equations.push_back(ast::Equation{
      .desc = {},
      .domain = std::nullopt,
      .scope = std::nullopt,
      .lhs = std::move(then_eq.lhs),
      .rhs = Expr::if_else(std::move(cond).value(), std::move(then_eq.rhs),
                           std::move(else_eq.rhs)),
      .span = span});
  return {};
}

// One plain `equation` element, or several joined by continuation. Texts
// view the XML tree unless they had to be built. The description, domain
// and span are those of the first element, read from it when the clause is
// turned into equations, so that a window of clauses stays small.
struct Clause {
  std::string_view view;  // the text, when not built
  // The text, when built (MathML words, joined clauses): held apart, as
  // few clauses have one.
  std::unique_ptr<std::string> built;
  Node element;

  std::string_view text() const { return built ? std::string_view(*built) : view; }
};

// The clause text of an `equation` element: a non-blank `raw` attribute,
// else the element's own text, else the text of its MathML markup. The
// result never has white space at either end.
void read_clause_text(Node element, Clause& c) {
  if (const std::optional<std::string_view> raw = attr(element, "raw")) {
    const std::string_view t = trim(*raw);
    if (!t.empty()) {
      c.view = t;
      return;
    }
  }
  c.view = common::text_view(element);
  if (!c.view.empty()) return;
  std::string buffer;
  collect_mathml_text(element, buffer);
  c.built = std::make_unique<std::string>(join_words(buffer));
}

Clause read_clause(Node element) {
  Clause c;
  read_clause_text(element, c);
  c.element = element;
  return c;
}

// What an equation takes from the first element of its clause.
struct ClauseHead {
  std::string_view desc;
  std::optional<std::string_view> domain;
  Span span;
};

ClauseHead read_head(Node element) {
  ClauseHead h;
  if (const auto d = attr(element, "description")) {
    h.desc = *d;
  } else if (const auto d2 = attr(element, "desc")) {
    h.desc = *d2;
  }
  if (const auto d = attr(element, "domain")) {
    const std::string_view t = trim(*d);
    if (!t.empty()) h.domain = t;
  }
  h.span = span_of(element);
  return h;
}

bool is_continuation_char(char c) {
  return c == '*' || c == '+' || c == '-' || c == '.' || c == '/';
}

// Joins clauses whose text ends with an operator with the clauses that
// follow, handing each joined clause on as soon as it is complete, so that
// a section of a million equations never holds their clauses at once.
// Clause texts carry no surrounding white space, so the last significant
// character of the accumulator is the last character of the last non-empty
// text appended; tracking it keeps the join linear even across long runs of
// empty clauses.
class ClauseJoiner {
 public:
  // Takes the next clause; `done` receives the clause this one completes.
  template <class Done>
  Result<void, ParseError> add(Clause c, Done&& done) {
    const std::string_view text = c.text();
    if (!acc_.text().empty()) {
      if (!acc_.built) acc_.built = std::make_unique<std::string>(acc_.view);
      *acc_.built += ' ';
      *acc_.built += text;
      if (!text.empty()) last_ = text.back();
    } else {
      last_ = text.empty() ? '\0' : text.back();
      acc_ = std::move(c);
    }
    if (is_continuation_char(last_)) return {};
    Clause complete = std::move(acc_);
    acc_ = Clause{};
    last_ = '\0';
    return done(complete);
  }

  // Hands on the clause still open at the end, unless its text is empty.
  template <class Done>
  Result<void, ParseError> finish(Done&& done) {
    if (acc_.text().empty()) return {};
    Clause complete = std::move(acc_);
    acc_ = Clause{};
    return done(complete);
  }

 private:
  Clause acc_;
  char last_ = '\0';
};

// The trimmed, non-empty segments of `text` between `;` at bracket depth 0
// (round and square brackets count); one empty segment when none is left.
std::vector<std::string_view> split_segments(std::string_view text) {
  std::vector<std::string_view> segments;
  int64_t depth = 0;
  size_t start = 0;
  const auto cut = [&](size_t end) {
    const std::string_view segment = trim(text.substr(start, end - start));
    if (!segment.empty()) segments.push_back(segment);
  };
  // `;`, brackets and their counterparts are ASCII and never occur inside a
  // multi-byte UTF-8 sequence, so the scan can go byte by byte.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      --depth;
    } else if (c == ';' && depth == 0) {
      cut(i);
      start = i + 1;
    }
  }
  cut(text.size());
  if (segments.empty()) segments.emplace_back();
  return segments;
}

// Where the clauses of the calling thread go: equations into the model,
// dropped inequalities onto the diagnostics sink and into the model's notes.
struct ModelOut {
  ast::Model& model;

  void equation(ast::Equation&& e) { model.equations.push_back(std::move(e)); }
  void skipped(std::string line, std::string note) {
    kivo_core::sink::line(line);
    model.skipped_clauses.push_back(std::move(note));
  }
};

// Turns one joined clause into equations: an optional guard before the
// first colon, then one equation per `;`-separated segment. `model_name`
// names the model in the texts of notes and errors.
template <class Out>
Result<void, ParseError> process_clause(const Clause& c, std::string_view model_name, Out& out) {
  const ClauseHead clause = read_head(c.element);
  const auto domain = [&clause]() -> std::optional<std::string> {
    if (!clause.domain) return std::nullopt;
    return std::string(*clause.domain);
  };
  if (c.text().empty()) {
    out.equation(ast::Equation{.desc = std::string(clause.desc),
                               .domain = domain(),
                               .scope = std::nullopt,
                               .lhs = Expr::num(0.0),
                               .rhs = Expr::num(0.0),
                               .span = clause.span});
    return {};
  }

  // A text before the colon that is no expression (it holds the `=` of the
  // equation, as with a `?:` on the right-hand side) leaves the colon alone.
  std::optional<Expr> guard;
  std::string_view rest = c.text();
  const size_t colon = rest.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view head = trim(rest.substr(0, colon));
    if (!head.empty()) {
      auto parsed = expr::parse(head);
      if (parsed.ok()) {
        guard = std::move(parsed).value();
        rest = trim(rest.substr(colon + 1));
      }
    }
  }

  // Most clauses hold one equation: no `;`, so no list to build.
  std::string_view single[1];
  std::vector<std::string_view> several;
  std::span<const std::string_view> segments;
  if (rest.find(';') == std::string_view::npos) {
    single[0] = trim(rest);
    segments = single;
  } else {
    several = split_segments(rest);
    segments = several;
  }
  for (const std::string_view segment : segments) {
    auto sides = expr::parse_equation(segment);
    if (sides.ok()) {
      auto [lhs, rhs] = std::move(sides).value();
      if (guard) rhs = Expr::if_else(*guard, std::move(rhs), lhs);
      out.equation(ast::Equation{.desc = std::string(clause.desc),
                                 .domain = domain(),
                                 .scope = std::nullopt,
                                 .lhs = std::move(lhs),
                                 .rhs = std::move(rhs),
                                 .span = clause.span});
      continue;
    }
    const expr::ExprError& e = sides.error();
    const std::string why = expr::to_text(e);
    if (e.kind == expr::ExprError::Kind::DerivativeSpelling) {
      return err(expr_error(
          fmt::format("model `{}`: <equations> conditional clause `{}` failed: {} (span {})",
                      model_name, segment, why, span_debug(clause.span))));
    }
    if (segment.find_first_of("<>") != std::string_view::npos) {
      // An inequality constraint is no residual: drop it, but never silently.
      out.skipped(
          fmt::format("kivo: equation `{}` skipped: {}", segment, why),
          fmt::format("model `{}`: <equations> conditional clause `{}` skipped: {} (span {})",
                      model_name, segment, why, span_debug(clause.span)));
      continue;
    }
    return err(expr_error(fmt::format(
        "model `{}`: <equation> clause `{}` failed to parse: {} (span {}) — a non-empty equation "
        "that is not an inequality constraint must not be silently skipped (a skipped clause "
        "drops a residual)",
        model_name, segment, why, span_debug(clause.span))));
  }
  return {};
}

// What the clauses of one chunk give, kept until the chunks before it are
// in: the equations, the dropped inequalities (warning line and note) and
// the first failure, after which the chunk reads nothing more.
struct ChunkOut {
  std::vector<ast::Equation> equations;
  std::vector<std::pair<std::string, std::string>> skips;
  std::optional<ParseError> error;
  std::exception_ptr thrown;

  void equation(ast::Equation&& e) { equations.push_back(std::move(e)); }
  void skipped(std::string line, std::string note) {
    skips.emplace_back(std::move(line), std::move(note));
  }
  // Empties the chunk for the next window, keeping its room.
  void reset() {
    equations.clear();
    skips.clear();
    error.reset();
    thrown = nullptr;
  }
};

// Reads the clauses of chunk `index` into `out`. `failed` holds the lowest
// index of a chunk that has failed: a later chunk stops early, since
// nothing it gives will be used.
void read_chunk(std::span<const Clause> clauses, std::string_view model_name, size_t index,
                std::atomic<size_t>& failed, ChunkOut& out) {
  try {
    out.equations.reserve(clauses.size());
    for (const Clause& c : clauses) {
      if (failed.load(std::memory_order_relaxed) < index) return;
      auto r = process_clause(c, model_name, out);
      if (!r.ok()) {
        out.error = std::move(r).error();
        size_t seen = failed.load(std::memory_order_relaxed);
        while (index < seen && !failed.compare_exchange_weak(seen, index, std::memory_order_relaxed)) {
        }
        return;
      }
    }
  } catch (...) {
    out.thrown = std::current_exception();
  }
}

constexpr size_t kWindow = parallel_equations_window;
// The clauses of one chunk: few enough that the threads share a window's
// work evenly, enough to be worth handing out.
constexpr size_t kChunk = 128;

// Threads that read the clauses of one window at a time, chunk by chunk,
// while the calling thread gathers the clauses of the next window and puts
// the results of the window before into the model. A chunk is read under
// an expression scope of its own, so it shares nodes with its neighbouring
// equations, which name the same variables. The results go into the model
// chunk by chunk, in document order, exactly as reading the clauses one by
// one would have put them: the warning lines of dropped inequalities on the
// calling thread, and nothing after the first failure, which is returned
// (or rethrown).
class WindowReader {
 public:
  WindowReader(ast::Model& model, size_t threads) : model_(model) {
    workers_.reserve(threads);
    try {
      for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No more threads to be had: the calling thread reads what is left.
    }
  }

  // Stops the threads; a chunk being read when the reader is left early
  // (by an exception or a failure) stops soon after.
  ~WindowReader() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
      failed_.store(0, std::memory_order_relaxed);
    }
    wake_.notify_all();
    for (std::thread& w : workers_) w.join();
  }

  WindowReader(const WindowReader&) = delete;
  WindowReader& operator=(const WindowReader&) = delete;

  // Hands the threads the clauses of `window`, which stay untouched until
  // wait() returns. No window is being read.
  void start(std::span<const Clause> window) {
    const size_t n = (window.size() + kChunk - 1) / kChunk;
    std::vector<ChunkOut>& chunks = sets_[reading_];
    if (chunks.size() < n) chunks.resize(n);
    {
      const std::lock_guard lock(mutex_);
      window_ = window;
      chunks_ = chunks.data();
      count_ = n;
      next_ = 0;
      done_ = 0;
      failed_.store(std::numeric_limits<size_t>::max(), std::memory_order_relaxed);
      ++generation_;
    }
    wake_.notify_all();
  }

  // Reads the chunks of the window being read that no thread has taken
  // yet and waits for the others; their results are then the ones merge()
  // puts into the model, and another window may start.
  void wait() {
    read_chunks(generation_);
    {
      std::unique_lock lock(mutex_);
      finished_.wait(lock, [this] { return done_ == count_; });
    }
    read_count_ = count_;
    reading_ ^= 1;
  }

  // Puts the results of the window waited for last into the model.
  Result<void, ParseError> merge() {
    std::vector<ChunkOut>& chunks = sets_[reading_ ^ 1];
    const size_t n = read_count_;
    read_count_ = 0;
    const auto reset_all = [&] {
      for (size_t i = 0; i < n; ++i) chunks[i].reset();
    };
    for (size_t i = 0; i < n; ++i) {
      ChunkOut& c = chunks[i];
      if (c.thrown) {
        const std::exception_ptr thrown = c.thrown;
        reset_all();
        std::rethrow_exception(thrown);
      }
      for (auto& [line, note] : c.skips) {
        kivo_core::sink::line(line);
        model_.skipped_clauses.push_back(std::move(note));
      }
      model_.equations.insert(model_.equations.end(), std::make_move_iterator(c.equations.begin()),
                              std::make_move_iterator(c.equations.end()));
      if (c.error) {
        ParseError e = std::move(*c.error);
        reset_all();
        return err(std::move(e));
      }
    }
    reset_all();
    return {};
  }

 private:
  // Takes chunks of window `generation` until none is left. A thread of the
  // reader installs a scope of its own for each; so does the calling
  // thread, leaving the scope it has installed as it was.
  void read_chunks(uint64_t generation) {
    const std::string_view model_name = model_.name;
    for (;;) {
      size_t i = 0;
      std::span<const Clause> part;
      ChunkOut* out = nullptr;
      {
        const std::lock_guard lock(mutex_);
        if (stop_ || generation_ != generation || next_ >= count_) return;
        i = next_++;
        const size_t start = i * kChunk;
        part = window_.subspan(start, std::min(kChunk, window_.size() - start));
        out = chunks_ + i;
      }
      try {
        const expr::SharedNodes scope;
        read_chunk(part, model_name, i, failed_, *out);
      } catch (...) {
        out->thrown = std::current_exception();
      }
      bool last = false;
      {
        const std::lock_guard lock(mutex_);
        last = ++done_ == count_;
      }
      if (last) finished_.notify_one();
    }
  }

  void work() {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
      }
      read_chunks(seen);
    }
  }

  ast::Model& model_;
  std::vector<std::thread> workers_;
  // The results of two windows: the one being read and the one waited for
  // last, which merge() puts into the model meanwhile.
  std::vector<ChunkOut> sets_[2];
  size_t reading_ = 0;     // the set of the window being read
  size_t read_count_ = 0;  // the chunks of the window waited for last
  std::span<const Clause> window_;
  ChunkOut* chunks_ = nullptr;  // of the window being read
  size_t count_ = 0;
  size_t next_ = 0;
  std::atomic<size_t> failed_{std::numeric_limits<size_t>::max()};
  size_t done_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
};

}  // namespace

void collect_mathml_text(Node node, std::string& buffer) {
  const auto own_text = [&buffer](Node n) {
    std::string_view t;
    bool has = false;
    switch (n.kind()) {
      case xml::NodeKind::Element:
        if (const std::optional<Node> first = n.first_child();
            first && first->kind() == xml::NodeKind::Text) {
          t = first->content();
          has = true;
        }
        break;
      case xml::NodeKind::Text:
      case xml::NodeKind::Comment:
        t = n.content();
        has = true;
        break;
      default:
        break;
    }
    if (has) {
      buffer.append(t);
      buffer += ' ';
    }
  };
  if (!node.valid()) return;
  own_text(node);
  // Pre-order walk: the stack holds the next element to visit on each open
  // level; popping one pushes its next sibling, then its first child.
  std::vector<Node> stack;
  if (const std::optional<Node> c = first_element_child(node)) stack.push_back(*c);
  while (!stack.empty()) {
    const Node n = stack.back();
    stack.pop_back();
    own_text(n);
    if (const std::optional<Node> s = next_element_sibling(n)) stack.push_back(*s);
    if (const std::optional<Node> c = first_element_child(n)) stack.push_back(*c);
  }
}

Result<void, ParseError> read_equations(Node section, ast::Model& model, unsigned threads) {
  // One walk counts the children by kind; they are then read kind by kind,
  // each kind in document order, by walking the children again (a section
  // of a million equations keeps no list of them beside its records).
  enum class Child : uint8_t { Loop, Case, If, Within, Equation, Other };
  const auto kind_of = [](Node c) {
    const std::string_view name = c.norm_name();
    if (name == "equation") return Child::Equation;
    if (name == "for") return Child::Loop;
    if (name == "case") return Child::Case;
    if (name == "if") return Child::If;
    if (name == "within") return Child::Within;
    return Child::Other;
  };
  size_t counts[6] = {};
  for (std::optional<Node> c = first_element_child(section); c; c = next_element_sibling(*c)) {
    ++counts[static_cast<size_t>(kind_of(*c))];
  }
  const auto each = [&](Child kind, auto&& read) -> Result<void, ParseError> {
    if (counts[static_cast<size_t>(kind)] == 0) return {};
    for (std::optional<Node> c = first_element_child(section); c; c = next_element_sibling(*c))
      if (kind_of(*c) == kind) KIVO_TRY(read(*c));
    return {};
  };

  KIVO_TRY(each(Child::Loop, [&](Node c) { return read_loop(c, model); }));
  KIVO_TRY(each(Child::Case, [&](Node c) { return read_case(c, model); }));
  KIVO_TRY(each(Child::If, [&](Node c) { return read_if(c, model); }));
  // `within` blocks append at once; plain equations wait until every block
  // of the section is in, so they come after them. Each clause is read,
  // joined and turned into equations in one go.
  KIVO_TRY(each(Child::Within, [&](Node c) { return within::push_within_block(c, model.equations); }));
  const size_t plain = counts[static_cast<size_t>(Child::Equation)];
  common::reserve_more(model.equations, plain);
  ClauseJoiner joiner;
  if (plain < parallel_equations_min || threads <= 1) {
    ModelOut out{model};
    const auto process = [&](const Clause& clause) { return process_clause(clause, model.name, out); };
    KIVO_TRY(each(Child::Equation, [&](Node c) { return joiner.add(read_clause(c), process); }));
    return joiner.finish(process);
  }
  // Many plain equations: the clauses are joined here, a window at a time,
  // and parsed on several threads while the next window is gathered.
  std::vector<Clause> filling;
  std::vector<Clause> read;
  filling.reserve(std::min(plain, kWindow));
  bool reading = false;
  // Declared after the clauses it reads, so that its threads stop before
  // those go when the section is left early.
  WindowReader reader(model, threads - 1);
  // Starts the window gathered in `filling` once the window before it is
  // read, then puts that one's results into the model while the threads
  // read on.
  const auto hand_on = [&]() -> Result<void, ParseError> {
    const bool waited = reading;
    if (reading) reader.wait();
    reading = false;
    std::swap(filling, read);
    filling.clear();
    if (!read.empty()) {
      reader.start(read);
      reading = true;
    }
    if (waited) return reader.merge();
    return {};
  };
  // The first windows are small, so that the threads start soon after the
  // section does; each is twice the one before, up to kWindow. Every window
  // is whole chunks.
  size_t window = std::min(kWindow, 8 * kChunk);
  const auto keep = [&](Clause& clause) -> Result<void, ParseError> {
    if (filling.capacity() == 0) filling.reserve(kWindow);
    filling.push_back(std::move(clause));
    if (filling.size() < window) return {};
    window = std::min(kWindow, 2 * window);
    return hand_on();
  };
  KIVO_TRY(each(Child::Equation, [&](Node c) { return joiner.add(read_clause(c), keep); }));
  KIVO_TRY(joiner.finish(keep));
  KIVO_TRY(hand_on());
  if (!reading) return {};
  reader.wait();
  return reader.merge();
}

Result<void, ParseError> read_equations(Node section, ast::Model& model) {
  return read_equations(section, model, std::min(8u, std::thread::hardware_concurrency()));
}

}  // namespace kivo_syntax::parser::model
