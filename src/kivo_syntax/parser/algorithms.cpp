// Symbolic execution of algorithm statements over expression texts, with
// constant folding, loop unrolling and branch merging into ifelse texts.
#include "kivo_syntax/parser/algorithms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <utility>
#include <vector>

#include "kivo_core/text.hpp"
#include "kivo_syntax/expr.hpp"
#include "kivo_syntax/parser/common.hpp"

namespace kivo_syntax::parser::algorithms {

namespace {

using kivo_core::err;
using kivo_core::Ok;

// ---------------------------------------------------------------------------
// Substitution

// Words the expression parser reads as keywords, never as names.
bool reserved_word(std::string_view w) {
  // Without this check a variable called `in` or `or` would turn the keyword itself into a
  // parenthesised value and break the expression. The comparison is exact, so `Not` counts as an
  // ordinary name here.
  return w == "not" || w == "if" || w == "then" || w == "elseif" || w == "else" || w == "and" ||
         w == "or" || w == "for" || w == "in";
}

// One name of the text to replace: its byte range and the value.
struct Hit {
  size_t at;
  size_t len;
  // Borrowed from the environment, so the hits have to be used up before the variable is set
  // again.
  const std::string* value;
};

// The names of `text` that stand for variables of `env`, in text order.
// Embedded `@{…}` texts are lexed in turn from a work list; their tokens view
// the same buffer, so every offset is one into `text`. A text that does not
// lex contributes nothing.
std::vector<Hit> find_hits(std::string_view text, const Environment& env) {
  std::vector<Hit> hits;
  if (env.empty()) return hits;
  std::vector<std::string_view> pending{text};
  bool nested = false;
  while (!pending.empty()) {
    const std::string_view part = pending.back();
    pending.pop_back();
    auto toks = expr::lex(part);
    // Skipping applies to one part: when an embedded text does not lex, names outside it are still
    // replaced.
    if (!toks.ok()) continue;
    const std::vector<expr::Tok>& ts = *toks;
    for (size_t i = 0; i < ts.size(); ++i) {
      const expr::Tok& t = ts[i];
      if (t.kind == expr::Tok::Kind::Embedded) {
        // The inner text is lexed after the current part is finished, so hits can be found out of
        // text order.
        pending.push_back(t.text);
        nested = true;
        continue;
      }
      if (t.kind != expr::Tok::Kind::Path) continue;
      // A dotted path arrives as one token, so a variable `x` does not touch `p.x`.
      if (t.text.find('.') != std::string_view::npos || reserved_word(t.text)) continue;
      // The check looks at the next token, so blanks do not matter: `sin ( a )` keeps `sin` and
      // replaces `a`.
      if (i + 1 < ts.size() && ts[i + 1].kind == expr::Tok::Kind::LParen) continue;
      // A name right after `for` is being bound, so it has to stay a name; a value in parentheses
      // could not stand there.
      if (i > 0 && ts[i - 1].is_word("for")) continue;
      if (const std::string* v = env.find(t.text))
        hits.push_back({static_cast<size_t>(t.text.data() - text.data()), t.text.size(), v});
    }
  }
  // In `@{x + 1} + x` the outer `x` at offset 11 is found before the embedded one at offset 2.
  // `apply_hits` needs them ascending.
  if (nested) {
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.at < b.at; });
  }
  return hits;
}

size_t substituted_size(std::string_view text, const std::vector<Hit>& hits) {
  size_t n = text.size();
  // A value shorter than its name makes this term wrap around, but the unsigned sum still comes
  // out right: replacing `count` by `7` adds 1 + 2 - 5, a net loss of 2.
  for (const Hit& h : hits) n += h.value->size() + 2 - h.len;
  return n;
}

// Expects hits in ascending order without overlap, since each one first copies the gap after the
// previous name. Inserted values are not scanned again, so a value that mentions another variable
// keeps that name.
std::string apply_hits(std::string_view text, const std::vector<Hit>& hits) {
  std::string out;
  out.reserve(substituted_size(text, hits));
  size_t from = 0;
  for (const Hit& h : hits) {
    out.append(text.substr(from, h.at - from));
    // The parentheses keep the value one operand: with a = `x+1`, `a*2` becomes `(x+1)*2` and not
    // `x+1*2`.
    out += '(';
    out += *h.value;
    out += ')';
    from = h.at + h.len;
  }
  out.append(text.substr(from));
  return out;
}

// ---------------------------------------------------------------------------
// Reading a `for` range

// A signed 64-bit decimal: optional sign, then ASCII digits only.
std::optional<int64_t> read_i64(std::string_view s) {
  // `std::from_chars` accepts a minus sign but no plus sign, so the plus is removed by hand. The
  // check that follows stops `+-5` from being read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow is reported through `ec` and trailing text through `ptr`, so `9223372036854775808`
  // and `3x` both give nothing instead of a clipped or partial number.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Both bounds are inclusive and may be inverted; the caller decides what an inverted range means.
struct Range {
  int64_t lower;
  int64_t upper;
};

// Splits at the first colon, so a second one lands in the upper bound and makes it unreadable:
// `1:2:3` gives nothing. Blanks around either bound are trimmed.
std::optional<Range> read_range(std::string_view range) {
  const size_t colon = range.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto lo = read_i64(common::trim(range.substr(0, colon)));
  const auto hi = read_i64(common::trim(range.substr(colon + 1)));
  if (!lo || !hi) return std::nullopt;
  return Range{*lo, *hi};
}

// ---------------------------------------------------------------------------
// The executor

bool parses_constant(std::string_view text, double& value) {
  // Text that does not parse counts as not constant. It is carried along and, if it reaches the
  // result, reported when the finished body is parsed. `value` is written on success only.
  auto parsed = expr::parse(text);
  if (!parsed.ok()) return false;
  const std::optional<double> v = eval_const_alg_expr(*parsed);
  if (!v) return false;
  value = *v;
  return true;
}

// A constant condition selects the then-branch unless it is exactly 0
// (not-a-number counts as true).
bool truthy(double v) { return v != 0.0; }

// Runs statements on a stack of frames instead of recursive calls. `run` steps the top frame; a
// step advances it, pops it, or pushes work that has to finish first, after which the frame below
// resumes. Environments are addressed by index: 0 is the caller's own, later ones are branch
// copies. The step and text counters last for the whole object, so all loops draw on the same
// budgets.
class Executor {
 public:
  // Keeps references to both arguments, so they have to outlive the object; results are written
  // straight into them.
  Executor(Environment& root, std::optional<std::string>& ret) : ret_(ret) {
    envs_.push_back(&root);
  }

  Result<void, AlgorithmError> run(Node list);

 private:
  // One suspended statement or child list. Which members carry meaning depends on `kind`; the
  // others keep their defaults.
  struct Frame {
    enum class Kind : uint8_t { List, For, While, If };
    Kind kind = Kind::List;
    size_t env = 0;  // index into envs_
    // List: the parent whose children run; otherwise the statement itself.
    Node node;
    // List: the next child to look at.
    std::optional<Node> cursor;
    // List: children named `else` are not statements of an `if`.
    bool skip_else = false;
    // For: the variable, the next value and the rounds left.
    std::string var;
    int64_t next = 0;
    uint64_t left = 0;
    // While: bodies still allowed.
    uint32_t runs_left = 0;
    // If (condition not constant): the condition text, the `else` child
    // and how far the two branches have got.
    std::string cond;
    std::optional<Node> else_node;
    // 0: then-branch not started; 1: else-branch not started; 2: merge as soon as this frame is on
    // top again.
    uint8_t phase = 0;
  };

  Environment& env(size_t i) { return *envs_[i]; }
  // Pushing may move `frames_` to new storage, so a reference to a frame held by the caller is
  // dead after this call.
  void push_list(Node parent, size_t env_index, bool skip_else) {
    Frame f;
    f.kind = Frame::Kind::List;
    f.env = env_index;
    f.node = parent;
    f.cursor = parent.first_child();
    f.skip_else = skip_else;
    frames_.push_back(std::move(f));
  }
  // Returns the index of the copy. A finished `if` has pushed two copies, and `merge` removes them
  // in reverse order.
  size_t push_copy(size_t of) {
    owned_.push_back(env(of));
    envs_.push_back(&owned_.back());
    return envs_.size() - 1;
  }
  void pop_copy() {
    envs_.pop_back();
    owned_.pop_back();
  }

  // Takes the element name as written, so `<For>` is reported as `For`, although statements are
  // matched on the normalised name.
  static AlgorithmError refuse(Node stmt, std::string why) {
    return AlgorithmError{
        std::move(why), AlgorithmError::At{std::string(stmt.local_name()), common::span_of(stmt)}};
  }
  Result<void, AlgorithmError> spend_steps(Node at, uint64_t n);
  Result<void, AlgorithmError> spend_text(Node at, uint64_t n);
  Result<std::string, AlgorithmError> subst(Node at, size_t env_index, std::string_view text);
  Result<void, AlgorithmError> statement(Node stmt, size_t env_index);
  Result<void, AlgorithmError> step_list(size_t i);
  Result<void, AlgorithmError> step_for(size_t i);
  Result<void, AlgorithmError> step_while(size_t i);
  Result<void, AlgorithmError> step_if(size_t i);
  Result<void, AlgorithmError> merge(size_t i);

  // Doubles as the stop signal: `run` ends once it holds a value.
  std::optional<std::string>& ret_;
  std::vector<Frame> frames_;
  std::vector<Environment*> envs_;
  // Copies for branches; a deque keeps their addresses while it grows.
  std::deque<Environment> owned_;
  // The conditions of the `if` statements with a non-constant condition
  // whose branches are running, innermost last.
  std::vector<std::string> branch_conds_;
  uint64_t steps_ = 0;
  uint64_t text_bytes_ = 0;
};

Result<void, AlgorithmError> Executor::spend_steps(Node at, uint64_t n) {
  // Reaching exactly `max_unrolled_steps` still passes; one step more is refused.
  steps_ += n;
  if (steps_ > max_unrolled_steps) {
    return err(refuse(
        at, fmt::format("unrolling the algorithm takes more than {} steps (statements, loop rounds "
                        "and branch copies; nested loops multiply); algorithms lower to a pure "
                        "expression at parse time, so the unrolled work must stay small",
                        max_unrolled_steps)));
  }
  return Ok{};
}

Result<std::string, AlgorithmError> Executor::subst(Node at, size_t env_index,
                                                    std::string_view text) {
  const std::vector<Hit> hits = find_hits(text, env(env_index));
  // The size is charged before the string is built, so an over-budget text is refused without
  // being allocated. With y = `(x)` and `y*y` in a loop the length n becomes 2 * (n + 2) + 1 each
  // round: 3, 11, 27, 59 and so on.
  KIVO_TRY(spend_text(at, substituted_size(text, hits)));
  return apply_hits(text, hits);
}

Result<void, AlgorithmError> Executor::spend_text(Node at, uint64_t n) {
  // Counts bytes built, not bytes kept: a value that is folded or overwritten later stays charged.
  text_bytes_ += n;
  if (text_bytes_ > max_unrolled_text_bytes) {
    return err(refuse(
        at, fmt::format("unrolling the algorithm builds more than {} bytes of expression text "
                        "(every use of a variable inserts its whole value); algorithms lower to a "
                        "pure expression at parse time, so the unrolled text must stay small",
                        max_unrolled_text_bytes)));
  }
  return Ok{};
}

Result<void, AlgorithmError> Executor::statement(Node stmt, size_t e) {
  std::string scratch;
  const std::string_view kind = stmt.norm_name();
  if (kind == "assign") {
    const std::string_view name = common::attr_or(stmt, "name", "");
    // An assignment without a name is dropped before its value is looked at, so it costs no text
    // budget.
    if (name.empty()) return Ok{};
    // Substitution comes before the name is set, so `n = n+1` reads the old `n`.
    KIVO_TRY_ASSIGN(std::string v, subst(stmt, e, common::attr_or(stmt, "value", "")));
    double x = 0.0;
    // Folding keeps counters short: with i = 0, `i+1` becomes `(0)+1` and is stored as `1`, not as
    // a text that grows every round. Infinite and not-a-number results keep their text, so `1/0`
    // stays `1/0`.
    if (v.size() < max_fold_bytes && parses_constant(v, x) && std::isfinite(x))
      v = folded_number_text(x);
    env(e).set(name, std::move(v));
    return Ok{};
  }
  if (kind == "return") {
    KIVO_TRY_ASSIGN(std::string v, subst(stmt, e, common::attr_or(stmt, "value", "")));
    // An `if` with a constant condition adds nothing to `branch_conds_`, so a return under `i ==
    // 3` in an unrolled loop is accepted.
    if (!branch_conds_.empty()) {
      // Both branches share one return slot, so the first return met would
      // decide the result whatever the condition.
      return err(refuse(
          stmt, fmt::format("a `<return>` inside an `<if>` whose condition `{}` is not constant "
                            "cannot be lowered (the first `<return>` met would fix the result "
                            "whatever the condition); assign the output in each branch instead "
                            "and end the algorithm without `<return>`",
                            one_line_excerpt(branch_conds_.back()))));
    }
    ret_ = std::move(v);
    return Ok{};
  }
  if (kind == "if") {
    KIVO_TRY_ASSIGN(std::string c, subst(stmt, e, common::attr_or(stmt, "condition", "")));
    std::optional<Node> else_node;
    // The first `else` child is the one that counts; the then-list skips further ones, so they do
    // not run.
    for (std::optional<Node> k = stmt.first_child(); k; k = k->next_sibling()) {
      if (k->is_element() && k->norm_name() == "else") {
        else_node = k;
        break;
      }
    }
    double v = 0.0;
    // A constant condition needs no copies and no merge: the chosen branch runs directly on the
    // current environment. False without an `else` does nothing.
    if (parses_constant(c, v)) {
      if (truthy(v))
        push_list(stmt, e, true);
      else if (else_node)
        push_list(*else_node, e, false);
      return Ok{};
    }
    // Not constant, which includes a condition that does not parse. The frame starts at phase 0
    // and `step_if` takes it through both branches.
    Frame f;
    f.kind = Frame::Kind::If;
    f.env = e;
    f.node = stmt;
    f.cond = std::move(c);
    f.else_node = else_node;
    frames_.push_back(std::move(f));
    return Ok{};
  }
  if (kind == "for") {
    const std::string_view var = common::attr_or(stmt, "var", "");
    const std::string_view range = common::attr_or(stmt, "range", "");
    // The range is read as written, without substitution, so `1:n` is refused even when `n` holds
    // a number.
    const std::optional<Range> r = read_range(range);
    if (!r) {
      return err(refuse(
          stmt, fmt::format("range={} is not `lower:upper` with two whole numbers (e.g. `1:10`); "
                            "a loop whose range cannot be read is refused rather than dropped "
                            "with its body",
                            common::quoted(range))));
    }
    if (var.empty()) {
      return err(refuse(stmt,
                        "has no `var`: the loop variable must be named (a loop without one "
                        "is refused rather than dropped with its body)"));
    }
    // Has to come before the subtraction, where 3:1 would wrap to a huge span. The loop variable
    // is not set in this case.
    if (r->upper < r->lower) return Ok{};
    // upper >= lower, so the difference fits in 64 unsigned bits.
    const uint64_t span = static_cast<uint64_t>(r->upper) - static_cast<uint64_t>(r->lower);
    // `span` is one less than the number of rounds: 0:10000 has span 10000 and runs 10001 times,
    // while 0:10001 is refused. Refusing here also keeps `span + 1` from wrapping to 0 for the
    // full 64-bit range.
    if (span >= max_for_iterations) {
      return err(refuse(
          stmt, fmt::format("range={} runs over the unroll limit of {} iterations (upper minus "
                            "lower must stay below {}); algorithms lower to a pure expression, so "
                            "loops are unrolled at parse time",
                            common::quoted(range), max_for_iterations, max_for_iterations)));
    }
    Frame f;
    f.kind = Frame::Kind::For;
    f.env = e;
    f.node = stmt;
    f.var = std::string(var);
    f.next = r->lower;
    f.left = span + 1;
    frames_.push_back(std::move(f));
    return Ok{};
  }
  if (kind == "while") {
    Frame f;
    f.kind = Frame::Kind::While;
    f.env = e;
    f.node = stmt;
    // A `while` inside another loop gets a full allowance each time it is reached; the shared step
    // budget limits the total.
    f.runs_left = max_while_iterations;
    frames_.push_back(std::move(f));
    return Ok{};
  }
  // Other kinds, a stray `else` included, are not statements.
  return Ok{};
}

Result<void, AlgorithmError> Executor::step_list(size_t i) {
  std::string scratch;
  std::optional<Node> k = frames_[i].cursor;
  // Every node looked at costs a step, so bodies full of comments or
  // skipped elements are bounded too.
  uint64_t looked = 0;
  while (k && (!k->is_element() ||
               (frames_[i].skip_else && k->norm_name() == "else"))) {
    ++looked;
    k = k->next_sibling();
  }
  // Charged to the statement found, or to the parent when the list has run out. Three non-element
  // nodes before a statement cost 4 steps together with it; running out with nothing skipped costs
  // 0.
  KIVO_TRY(spend_steps(k ? *k : frames_[i].node, looked + (k ? 1 : 0)));
  if (!k) {
    frames_.pop_back();
    return Ok{};
  }
  // The cursor moves on before the statement runs, because the statement may push frames and the
  // list resumes from here afterwards.
  frames_[i].cursor = k->next_sibling();
  return statement(*k, frames_[i].env);
}

Result<void, AlgorithmError> Executor::step_for(size_t i) {
  Frame& f = frames_[i];
  if (f.left == 0) {
    frames_.pop_back();
    return Ok{};
  }
  const int64_t value = f.next;
  // The counter moves on only while rounds are left, so it never passes
  // the upper bound (which may be the largest 64-bit value).
  if (--f.left > 0) ++f.next;
  KIVO_TRY(spend_steps(f.node, 1));
  std::string text = fmt::format("{}", value);
  KIVO_TRY(spend_text(f.node, text.size()));
  // Set anew each round from the frame's own counter, so a body that assigns the loop variable
  // does not change the number of rounds. After the loop the variable keeps its last value.
  env(f.env).set(f.var, std::move(text));
  // Copied out of the frame because `push_list` may reallocate `frames_` and leave `f` dangling.
  const Node node = f.node;
  const size_t e = f.env;
  push_list(node, e, false);
  return Ok{};
}

Result<void, AlgorithmError> Executor::step_while(size_t i) {
  const Node node = frames_[i].node;
  const size_t e = frames_[i].env;
  KIVO_TRY(spend_steps(node, 1));
  // The condition is substituted again before every round, so it sees what the body has assigned.
  KIVO_TRY_ASSIGN(std::string full, subst(node, e, common::attr_or(node, "condition", "")));
  const std::string_view c = common::trim(full);
  // Plain literals are recognised without parsing. A variable's value arrives in parentheses, such
  // as `(0)`, and takes the constant path below.
  if (c == "0" || c == "0.0" || c == "false") {
    frames_.pop_back();
    return Ok{};
  }
  double v = 0.0;
  if (!parses_constant(c, v)) {
    return err(AlgorithmError{
        fmt::format("algorithm `while` is not statically unrollable (condition `{}`); algorithms "
                    "lower to a pure expression and runtime loops are not supported — the loop "
                    "body was NOT applied",
                    c),
        std::nullopt});
  }
  if (!truthy(v)) {
    frames_.pop_back();
    return Ok{};
  }
  // Checked after the condition, so a loop whose condition turns false after exactly 1024 bodies
  // succeeds; the 1025th true condition is the error.
  if (frames_[i].runs_left == 0) {
    return err(AlgorithmError{
        fmt::format("algorithm `while` exceeded maximum static unroll limit ({} iterations) — "
                    "condition `{}` did not terminate",
                    max_while_iterations, common::attr_or(node, "condition", "")),
        std::nullopt});
  }
  --frames_[i].runs_left;
  push_list(node, e, false);
  return Ok{};
}

// Entered three times for a finished `if`. The list pushed by one phase lies above this frame, so
// the next phase starts once that branch is done.
Result<void, AlgorithmError> Executor::step_if(size_t i) {
  const Node node = frames_[i].node;
  const size_t base = frames_[i].env;
  switch (frames_[i].phase) {
    case 0: {
      // Then-branch on a copy of the environment.
      KIVO_TRY(spend_steps(node, env(base).size()));
      // Stays in place until `merge`, so it covers both branches and everything nested in them.
      branch_conds_.push_back(frames_[i].cond);
      frames_[i].phase = 1;
      const size_t t = push_copy(base);
      push_list(node, t, true);
      return Ok{};
    }
    case 1: {
      // Else-branch on a second copy; without `else` it stays a plain copy.
      KIVO_TRY(spend_steps(node, env(base).size()));
      frames_[i].phase = 2;
      // Copied from the base environment, which the then-branch did not touch, so both branches
      // start from the same values.
      const size_t el = push_copy(base);
      if (const std::optional<Node> else_node = frames_[i].else_node)
        push_list(*else_node, el, false);
      return Ok{};
    }
    default:
      return merge(i);
  }
}

// Folds the two branch copies back into the environment the `if` started from. Nested `if`
// statements have already removed their own copies, so the last two entries belong to this one.
Result<void, AlgorithmError> Executor::merge(size_t i) {
  const Node node = frames_[i].node;
  const std::string& c = frames_[i].cond;
  Environment& base = env(frames_[i].env);
  const Environment& then_env = env(envs_.size() - 2);
  const Environment& else_env = env(envs_.size() - 1);
  KIVO_TRY(spend_steps(node, then_env.size() + else_env.size()));

  // One variable: base is its value before the `if`, or its own name.
  auto join = [&](const std::string& name, const Environment::Value* t_val,
                  const Environment::Value* e_val) -> Result<void, AlgorithmError> {
    const Environment::Value* b_val = base.find_shared(name);
    // Compares pointers, not texts: a value that neither branch replaced is still the same shared
    // object and is skipped unread.
    if (b_val && t_val && e_val && *t_val == *b_val && *e_val == *b_val) return Ok{};
    // A variable first set in one branch has no earlier value: z = 3 in the then-branch alone
    // gives `ifelse(c, 3, z)`.
    const std::string& b = b_val ? **b_val : name;
    const std::string& t = t_val ? **t_val : b;
    const std::string& el = e_val ? **e_val : b;
    // Equal texts need no condition. At least one of the two pointers is set, because `join` is
    // called for names found in a branch copy.
    if (t == el) {
      if (t_val)
        base.set_shared(name, *t_val);
      else
        base.set_shared(name, *e_val);
      return Ok{};
    }
    // 12 is the length of `ifelse(`, two `, ` and `)`: 7 + 2 + 2 + 1.
    KIVO_TRY(spend_text(node, c.size() + t.size() + el.size() + 12));
    base.set(name, fmt::format("ifelse({}, {}, {})", c, t, el));
    return Ok{};
  };
  // Names of the then-copy come first, then those found in the else-copy alone, so each name is
  // joined once. `base` is a separate map, so writing to it does not disturb the iteration.
  for (const auto& [name, t_val] : then_env.entries())
    KIVO_TRY(join(name, &t_val, else_env.find_shared(name)));
  for (const auto& [name, e_val] : else_env.entries()) {
    if (!then_env.find_shared(name)) KIVO_TRY(join(name, nullptr, &e_val));
  }
  // `then_env`, `else_env` and `c` refer to what is removed here, so the removal comes after their
  // last use.
  pop_copy();
  pop_copy();
  branch_conds_.pop_back();
  frames_.pop_back();
  return Ok{};
}

Result<void, AlgorithmError> Executor::run(Node list) {
  if (ret_) return Ok{};
  push_list(list, 0, false);
  // A return leaves the remaining frames behind; they go away with the executor.
  while (!frames_.empty() && !ret_) {
    // An index and not a reference, since the step functions may push frames.
    const size_t i = frames_.size() - 1;
    switch (frames_[i].kind) {
      case Frame::Kind::List:
        KIVO_TRY(step_list(i));
        break;
      case Frame::Kind::For:
        KIVO_TRY(step_for(i));
        break;
      case Frame::Kind::While:
        KIVO_TRY(step_while(i));
        break;
      case Frame::Kind::If:
        KIVO_TRY(step_if(i));
        break;
    }
  }
  return Ok{};
}

// A white-space character (Unicode White_Space) at byte i, or 0.
size_t white_space_len(std::string_view s, size_t i) {
  const kivo_core::text::CodePoint cp = kivo_core::text::decode_utf8(s, i);
  if (!cp.valid) return 0;
  const char32_t c = cp.cp;
  const bool ws = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
                  (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
                  c == 0x205F || c == 0x3000;
  return ws ? cp.len : 0;
}

}  // namespace

// Stores a new string instead of changing the old one, so environment copies that share the old
// value keep it.
void Environment::set(std::string_view name, std::string value) {
  set_shared(name, std::make_shared<const std::string>(std::move(value)));
}

void Environment::set_shared(std::string_view name, Value value) {
  // The map compares transparently, so the lookup works on the view and a key string is built for
  // a new name only.
  auto it = map_.find(name);
  if (it == map_.end())
    map_.emplace(std::string(name), std::move(value));
  else
    it->second = std::move(value);
}

const std::string* Environment::find(std::string_view name) const {
  const Value* v = find_shared(name);
  return v ? v->get() : nullptr;
}

// Hands out the shared pointer itself, which lets `merge` compare identity and pass a value on
// without copying its text.
const Environment::Value* Environment::find_shared(std::string_view name) const {
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : &it->second;
}

Result<void, AlgorithmError> exec_algorithm(Node list, Environment& env,
                                            std::optional<std::string>& return_slot) {
  // A new executor per call means fresh step and text budgets.
  Executor ex(env, return_slot);
  return ex.run(list);
}

Result<Expr, AlgorithmError> compile_algorithm(Node algorithm,
                                               std::span<const std::string> input_names,
                                               std::span<const std::string> output_names) {
  Environment env;
  // An input maps to its own name, so `x*2` lowers to `(x)*2`.
  for (const std::string& in : input_names) env.set(in, in);
  std::optional<std::string> ret;
  KIVO_TRY(exec_algorithm(algorithm, env, ret));
  std::string body;
  // A returned text wins over the output even when it is empty, and an empty body is then reported
  // as no result.
  if (ret) {
    body = std::move(*ret);
  } else if (!output_names.empty()) {
    if (const std::string* v = env.find(output_names.front())) body = *v;
  }
  if (body.empty())
    return err(
        AlgorithmError{"algorithm has no `<return>` and no output assignment", std::nullopt});
  auto parsed = expr::parse(body);
  if (!parsed.ok()) {
    return err(AlgorithmError{
        fmt::format("algorithm lowered body: {}", expr::to_text(parsed.error())), std::nullopt});
  }
  return std::move(parsed).value();
}

std::string subst_idents(std::string_view text, const Environment& env) {
  return apply_hits(text, find_hits(text, env));
}

std::optional<double> eval_const_alg_expr(const Expr& root) {
  using kivo_core::surface_expr::Kind;
  namespace se = kivo_core::surface_expr;
  // Post-order walk on an explicit stack: `stage` counts the operands
  // already pushed; their values collect on `vals`.
  struct Item {
    const Expr* e;
    uint32_t stage;
  };
  // For `1 + 2*3` the walk collects 1, 2 and 3, replaces 2 and 3 by 6, then 1 and 6 by 7.
  std::vector<Item> work{{&root, 0}};
  std::vector<double> vals;
  // Null means there is no k-th operand, which tells the walk that the node can now be computed.
  auto operands = [](const Expr& e, size_t k) -> const Expr* {
    switch (e.kind()) {
      case Kind::Neg:
        return k == 0 ? &e.get_if<se::Neg>()->operand : nullptr;
      case Kind::Add:
        return k == 0 ? &e.get_if<se::Add>()->left : k == 1 ? &e.get_if<se::Add>()->right : nullptr;
      case Kind::Sub:
        return k == 0 ? &e.get_if<se::Sub>()->left : k == 1 ? &e.get_if<se::Sub>()->right : nullptr;
      case Kind::Mul:
        return k == 0 ? &e.get_if<se::Mul>()->left : k == 1 ? &e.get_if<se::Mul>()->right : nullptr;
      case Kind::Div:
        return k == 0 ? &e.get_if<se::Div>()->left : k == 1 ? &e.get_if<se::Div>()->right : nullptr;
      case Kind::Pow:
        return k == 0 ? &e.get_if<se::Pow>()->left : k == 1 ? &e.get_if<se::Pow>()->right : nullptr;
      case Kind::Call: {
        const auto& args = e.get_if<se::Call>()->args;
        return k < args.size() ? &args[k] : nullptr;
      }
      default:
        return nullptr;
    }
  };
  while (!work.empty()) {
    const size_t top = work.size() - 1;
    // Refers to the tree and not to `work`, so it stays valid when `work` grows.
    const Expr& e = *work[top].e;
    const uint32_t stage = work[top].stage;
    switch (e.kind()) {
      case Kind::Num:
        vals.push_back(e.get_if<se::Num>()->value);
        work.pop_back();
        continue;
      case Kind::Bool:
        vals.push_back(e.get_if<se::Bool>()->value ? 1.0 : 0.0);
        work.pop_back();
        continue;
      case Kind::IfElse: {
        const se::IfElse& n = *e.get_if<se::IfElse>();
        if (stage == 0) {
          work[top].stage = 1;
          work.push_back({&n.cond, 0});
        } else if (stage == 1) {
          // Only the chosen branch has to be constant.
          const double c = vals.back();
          vals.pop_back();
          work[top].stage = 2;
          work.push_back({truthy(c) ? &n.then_value : &n.else_value, 0});
        } else {
          // The chosen branch's value is already on `vals` and serves as the value of the whole
          // `ifelse`.
          work.pop_back();
        }
        continue;
      }
      case Kind::Neg:
      case Kind::Add:
      case Kind::Sub:
      case Kind::Mul:
      case Kind::Div:
      case Kind::Pow:
      case Kind::Call:
        break;
      default:
        return std::nullopt;
    }
    if (stage == 0 && e.kind() == Kind::Call) {
      const se::Call& c = *e.get_if<se::Call>();
      const std::string& f = c.name;
      const size_t n = c.args.size();
      // Checked before an argument is visited. It also fixes the argument count at 1 or 2, on
      // which the computation below relies.
      const bool known =
          (n == 1 && (f == "!" || f == "not" || f == "abs" || f == "floor" || f == "ceil")) ||
          (n == 2 && (f == "<" || f == ">" || f == "<=" || f == ">=" || f == "==" || f == "eq" ||
                      f == "!=" || f == "ne" || f == "&&" || f == "and" || f == "||" || f == "or" ||
                      f == "min" || f == "max"));
      if (!known) return std::nullopt;
    }
    if (const Expr* next = operands(e, stage)) {
      work[top].stage = stage + 1;
      work.push_back({next, 0});
      continue;
    }
    // Every operand is on `vals`.
    double r = 0.0;
    if (e.kind() == Kind::Neg) {
      r = -vals.back();
      vals.pop_back();
    } else if (e.kind() == Kind::Call) {
      const std::string& f = e.get_if<se::Call>()->name;
      // `stage` now equals the number of arguments.
      if (stage == 1) {
        const double a = vals.back();
        vals.pop_back();
        if (f == "!" || f == "not")
          r = a == 0.0 ? 1.0 : 0.0;
        else if (f == "abs")
          r = std::fabs(a);
        else if (f == "floor")
          r = std::floor(a);
        else
          r = std::ceil(a);
      } else {
        // The right operand was pushed last, so it comes off first. Both are already evaluated, so
        // `and` and `or` do not short-circuit: `0 and x` is not constant.
        const double b = vals.back();
        vals.pop_back();
        const double a = vals.back();
        vals.pop_back();
        // Comparisons with not-a-number are false, so they give 0 and `!=`
        // gives 1; fmin and fmax pass over a not-a-number operand.
        if (f == "<")
          r = a < b;
        else if (f == ">")
          r = a > b;
        else if (f == "<=")
          r = a <= b;
        else if (f == ">=")
          r = a >= b;
        else if (f == "==" || f == "eq")
          r = a == b;
        else if (f == "!=" || f == "ne")
          r = a != b;
        else if (f == "&&" || f == "and")
          r = truthy(a) && truthy(b);
        else if (f == "||" || f == "or")
          r = truthy(a) || truthy(b);
        else if (f == "min")
          r = std::fmin(a, b);
        else
          r = std::fmax(a, b);
      }
    } else {
      const double b = vals.back();
      vals.pop_back();
      const double a = vals.back();
      vals.pop_back();
      switch (e.kind()) {
        case Kind::Add:
          r = a + b;
          break;
        case Kind::Sub:
          r = a - b;
          break;
        case Kind::Mul:
          r = a * b;
          break;
        case Kind::Div:
          r = a / b;
          break;
        default:
          r = std::pow(a, b);
          break;
      }
    }
    vals.push_back(r);
    work.pop_back();
  }
  return vals.back();
}

std::string folded_number_text(double x) {
  // Whole doubles below 1e15 are exact and fit the integer type, so the cast loses nothing.
  // Not-a-number fails the first comparison and takes the general form.
  if (std::fabs(x) < 1e15 && std::trunc(x) == x) {
    // -0.0 converts to the integer 0.
    return fmt::format("{}", static_cast<int64_t>(x));
  }
  return kivo_core::text::debug_number(x);
}

std::string one_line_excerpt(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t chars = 0;
  size_t cut = std::string::npos;  // byte length of the first 60 characters
  size_t i = 0;
  while (i < text.size()) {
    // The inner loop swallows the whole run, which then counts as one character.
    if (size_t w = white_space_len(text, i)) {
      while (w) {
        i += w;
        w = i < text.size() ? white_space_len(text, i) : 0;
      }
      out += ' ';
    } else {
      const size_t len = kivo_core::text::decode_utf8(text, i).len;
      out.append(text.substr(i, len));
      i += len;
    }
    // The mark is a byte length taken after a whole character: 60 characters of 3 bytes give 180,
    // so the cut splits none. It is applied only if a 61st character turns up.
    if (++chars == 60) cut = out.size();
  }
  if (chars >= 61) {
    out.resize(cut);
    out += "…";
  }
  return out;
}

}  // namespace kivo_syntax::parser::algorithms
