// The expression text parser: a hand-written lexer and a precedence-climbing
// parser that turn attribute values and equation lines into surface trees.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "kivo_core/result.hpp"
#include "kivo_core/surface_expr.hpp"

namespace kivo_syntax::expr {

using kivo_core::Result;
using kivo_core::surface_expr::Expr;

// Why a text is not an expression. One payload text serves every variant
// that carries one.
struct ExprError {
  enum class Kind : uint8_t {
    Empty,
    Unbalanced,
    BadChar,
    Trailing,
    DoubleUnderscore,
    Expected,
    DerivativeSpelling,
    TooDeep,
  };
  Kind kind = Kind::Empty;
  // BadChar: the character (the UTF-8 bytes of one code point); Trailing:
  // the whole input without surrounding white space; DoubleUnderscore: the
  // offending name segment; Expected: the fixed text of what was expected;
  // DerivativeSpelling: `found`, the spelling used ("D" or "der").
  std::string text;
  // TooDeep: the nesting depth at which reading stopped.
  uint32_t depth = 0;

  static ExprError empty() { return {Kind::Empty, {}}; }
  static ExprError unbalanced() { return {Kind::Unbalanced, {}}; }
  static ExprError too_deep(uint32_t depth) { return {Kind::TooDeep, {}, depth}; }
  static ExprError bad_char(std::string_view utf8_char) {
    return {Kind::BadChar, std::string(utf8_char)};
  }
  static ExprError trailing(std::string input) { return {Kind::Trailing, std::move(input)}; }
  static ExprError double_underscore(std::string segment) {
    return {Kind::DoubleUnderscore, std::move(segment)};
  }
  static ExprError expected(std::string what) { return {Kind::Expected, std::move(what)}; }
  static ExprError derivative_spelling(std::string found) {
    return {Kind::DerivativeSpelling, std::move(found)};
  }

  friend bool operator==(const ExprError&, const ExprError&) = default;
};

// The one-line message, e.g. "unexpected character '='".
std::string to_text(const ExprError& e);
// The debug form, e.g. `BadChar('=')` or `DerivativeSpelling { found: "der" }`.
std::string debug_text(const ExprError& e);

// One token. Texts view the parsed input, which must outlive the tokens.
struct Tok {
  enum class Kind : uint8_t {
    Number,      // value
    Imaginary,   // value, the number before the `im` suffix
    Text,        // text: the literal's characters without quotes
    Path,        // text: the dotted name as written; segments() splits it
    Op,          // op: one of * + - / ^ ;
    Compare,     // text: "==", "!=", "<=", ">=", "<" or ">"
    AndAnd,      // &&
    OrOr,        // ||
    Question,    // ?
    Embedded,    // text: the braced text of the at-sign form, without braces
    Colon,       // :
    LParen,      // (
    RParen,      // )
    LBracket,    // [
    RBracket,    // ]
    FieldSuffix, // text: the name of `.name` right after `)` or `]`
    LBrace,      // {
    RBrace,      // }
    Comma,       // ,
  };
  Kind kind;
  char op = 0;
  double value = 0.0;
  std::string_view text;

  // Path: the segments of the name, split at ".".
  kivo_core::Segments segments() const;
  // Path of exactly one segment equal to `word` (case-sensitive).
  bool is_word(std::string_view word) const;
};

// The tokens of a whole text, or the first lexing failure.
Result<std::vector<Tok>, ExprError> lex(std::string_view text);

// Nesting beyond this many levels of operands (parentheses, brackets,
// braces, call arguments, unary minus, `^` chains, if-expressions, embedded
// texts) fails with ExprError::Unbalanced: the parser recurses for nesting
// and must not run out of stack on user text. A level costs under 1 KiB of
// stack in optimised builds and up to 4 KiB in unoptimised sanitizer builds,
// so the deepest accepted text needs at most 1 MiB, or 4 MiB there.
// Chains of `+ - * /`, comparisons, `and`, `or`, `not` and the else-part of
// `?:` do not nest and have no limit.
inline constexpr uint32_t max_nesting_depth = 1000;

// The parser state over one token list: the tokens and the index of the
// next. After a failure the parser holds that failure and is not reused.
class Parser {
 public:
  // `depth`: nesting levels already used by an enclosing parse (the text of
  // an embedded form is parsed by a parser of its own).
  explicit Parser(std::span<const Tok> toks, uint32_t depth = 0) : toks_(toks), depth_(depth) {}

  // An expression whose binary operators bind at least as tight as
  // min_power (0 admits everything).
  Result<Expr, ExprError> expr(uint8_t min_power);
  // One operand.
  Result<Expr, ExprError> primary();
  // Consumes the one-segment name `kw`, else fails with Expected(kw).
  Result<void, ExprError> expect_kw(std::string_view kw);

  bool at_end() const { return pos_ >= toks_.size(); }
  size_t pos() const { return pos_; }

 private:
  struct Pending;
  // The recursive core reports failure through failed_/error_ and returns
  // a placeholder, which keeps every stack frame of the recursion small.
  Expr expr_in(uint8_t min_power);
  Expr right_operand(uint8_t min_power);
  Expr primary_in();
  bool keyword(std::string_view kw);
  Expr fail(ExprError e);
  Result<Expr, ExprError> finish(Expr e);

  bool peek_is(Tok::Kind k) const { return !at_end() && toks_[pos_].kind == k; }
  Expr operand(std::vector<Pending>& pending, uint8_t& min_power);
  Expr fold_pending(std::vector<Pending>& pending, Expr left);
  Expr field_node(Expr base, std::string_view name);
  Expr compare_rest(Expr left, std::string_view op);
  bool ternary_then(std::vector<Pending>& pending, Expr cond);
  Expr index_suffix(Expr base);
  Expr call_rest(const Tok& name);
  Expr rows(Expr first, Tok::Kind close);
  Expr brace_form();
  Expr if_form();
  Expr embedded(std::string_view text);
  Expr not_form();
  Expr fail_spelling(std::string_view found);
  Expr leaf_node(const Tok& t);

  std::span<const Tok> toks_;
  size_t pos_ = 0;
  uint32_t depth_ = 0;
  bool failed_ = false;
  ExprError error_;
};

// While one lives, every parse on its thread builds each distinct subtree
// once: a node equal to one already built by a parse under the same scope
// shares it (nodes are immutable, so sharing is invisible to readers), and a
// text parsed again gives the tree of its first parse. A document reader
// installs one for the whole document, whose equations name the same few
// variables over and over. Scopes nest; the innermost one is used.
class SharedNodes {
 public:
  SharedNodes();
  ~SharedNodes();
  SharedNodes(const SharedNodes&) = delete;
  SharedNodes& operator=(const SharedNodes&) = delete;

  struct Tables;

 private:
  std::unique_ptr<Tables> tables_;
  Tables* previous_;
};

// Frees the emptied tables that a closed scope left on the calling thread
// for its next scope (a thread's own are freed when it ends).
void release_spare_tables();

// One expression.
Result<Expr, ExprError> parse(std::string_view text);

// An equation line: the left and right side, split at the first `=` outside
// round and square brackets that is not part of "==", "<=", ">=" or "!=";
// a trailing quoted description is dropped.
Result<std::pair<Expr, Expr>, ExprError> parse_equation(std::string_view text);

}  // namespace kivo_syntax::expr

// Writes the text form; format specifications are not supported.
template <>
struct fmt::formatter<kivo_syntax::expr::ExprError> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const kivo_syntax::expr::ExprError& e, Ctx& ctx) const {
    const std::string text = kivo_syntax::expr::to_text(e);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
