// The unit-expression parser, on an explicit stack of open parentheses so that
// no unit text can exhaust the call stack; positions count code points.
#include "kivo_core/units/expr.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "kivo_core/num_text.hpp"

namespace kivo_core::units::expr {
namespace {

void take_children(UnitExpr& e, std::vector<UnitExprPtr>& out) {
  std::visit(
      [&](auto& alt) {
        using T = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<T, Product> || std::is_same_v<T, Quotient>) {
          if (alt.left) out.push_back(std::move(alt.left));
          if (alt.right) out.push_back(std::move(alt.right));
        } else if constexpr (std::is_same_v<T, Power>) {
          if (alt.base) out.push_back(std::move(alt.base));
        }
      },
      e.v);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }

UnitExprPtr node(UnitExpr::Variant v) { return std::make_shared<UnitExpr>(std::move(v)); }

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<UnitExpr, UnitParseError> run();

 private:
  struct Level {
    UnitExprPtr product;  // the terms joined so far, or null
    UnitExprPtr term;     // the factors of the current term so far, or null
    size_t open = 0;      // byte offset of the level's "(" (unused at the top)
  };

  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool at_end() const { return i_ >= s_.size(); }
  // Byte length of a product operator at the cursor, or 0.
  size_t product_op_len() const {
    if (at_end()) return 0;
    if (s_[i_] == '*' || s_[i_] == '.') return 1;
    if (s_.substr(i_, 2) == "\xC2\xB7") return 2;
    return 0;
  }

  // Code-point index of a byte offset. Requests come almost always in
  // increasing order, so a forward-moving cache keeps the count linear.
  size_t char_pos(size_t byte) {
    if (byte < cache_byte_) cache_byte_ = cache_char_ = 0;
    for (; cache_byte_ < byte; ++cache_byte_)
      if ((static_cast<unsigned char>(s_[cache_byte_]) & 0xC0) != 0x80) ++cache_char_;
    return cache_char_;
  }

  UnitParseError fail(ParseCode code, size_t byte) {
    return UnitParseError{code, std::string(s_), char_pos(byte)};
  }

  Result<UnitExprPtr, UnitParseError> number();
  UnitExprPtr name();
  Result<Ratio, UnitParseError> exponent();
  std::optional<int64_t> signed_int();

  std::string_view s_;
  size_t i_ = 0;
  size_t cache_byte_ = 0, cache_char_ = 0;
};

// Digits, at most one "." (only before the exponent mark and only when a
// digit follows), and one exponent mark after the first character followed
// by a digit or by a sign and a digit.
Result<UnitExprPtr, UnitParseError> Parser::number() {
  const size_t start = i_;
  size_t j = i_;
  bool dot = false, mark = false;
  auto digit_at = [&](size_t k) { return k < s_.size() && is_digit(s_[k]); };
  while (j < s_.size()) {
    char c = s_[j];
    if (is_digit(c)) {
      ++j;
    } else if (c == '.' && !dot && !mark && digit_at(j + 1)) {
      dot = true;
      ++j;
    } else if ((c == 'e' || c == 'E') && !mark && j > start) {
      if (digit_at(j + 1)) {
        j += 1;
      } else if (j + 1 < s_.size() && (s_[j + 1] == '+' || s_[j + 1] == '-') && digit_at(j + 2)) {
        j += 2;
      } else {
        break;
      }
      mark = true;
    } else {
      break;
    }
  }
  double v = 0.0;
  auto res = std::from_chars(s_.data() + start, s_.data() + j, v);
  // An out-of-range literal (1e999, 1e-999) would give a unit of infinite or
  // zero scale; it is refused like any other unreadable number.
  if (j == start || res.ec != std::errc() || res.ptr != s_.data() + j || !std::isfinite(v))
    return err(fail(ParseCode::BadChar, start));
  i_ = j;
  return node(Number{v, char_pos(start)});
}

UnitExprPtr Parser::name() {
  const size_t start = i_;
  while (i_ < s_.size() && is_name_char(s_[i_])) ++i_;
  return node(Name{std::string(s_.substr(start, i_ - start)), char_pos(start)});
}

std::optional<int64_t> Parser::signed_int() {
  bool negative = false;
  if (peek() == '+' || peek() == '-') {
    negative = peek() == '-';
    ++i_;
  }
  if (!is_digit(peek())) return std::nullopt;
  int64_t v = 0;
  bool too_big = false;
  while (is_digit(peek())) {
    if (!too_big) v = v * 10 + (peek() - '0');
    if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1) too_big = true;
    ++i_;
  }
  if (too_big) return std::nullopt;
  v = negative ? -v : v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return v;
}

// The cursor is on "^". Either a parenthesised integer ratio "(a/b)" or an
// exact decimal, with an optional sign in front of both.
Result<Ratio, UnitParseError> Parser::exponent() {
  const size_t caret = i_++;
  bool negative = false;
  if (peek() == '+' || peek() == '-') {
    negative = peek() == '-';
    ++i_;
  }
  const size_t start = i_;
  Ratio r;
  if (peek() == '(') {
    ++i_;
    auto a = signed_int();
    if (!a || peek() != '/') return err(fail(ParseCode::BadExponent, start));
    ++i_;
    auto b = signed_int();
    if (!b || *b == 0 || peek() != ')') return err(fail(ParseCode::BadExponent, start));
    ++i_;
    auto q = Ratio::checked_create(*a, *b);
    if (!q) return err(fail(ParseCode::BadExponent, start));
    r = *q;
  } else {
    size_t j = i_;
    bool dot = false, digit = false;
    while (j < s_.size()) {
      if (is_digit(s_[j])) {
        digit = true;
      } else if (s_[j] == '.' && !dot) {
        dot = true;
      } else {
        break;
      }
      ++j;
    }
    if (!digit) return err(fail(ParseCode::BadExponent, caret));
    if (s_[j - 1] == '.') return err(fail(ParseCode::BadExponent, j - 1));
    auto q = Ratio::from_decimal(s_.substr(i_, j - i_));
    if (!q) return err(fail(ParseCode::BadExponent, start));
    r = *q;
    i_ = j;
  }
  if (negative) {
    auto q = r.checked_neg();
    if (!q) return err(fail(ParseCode::BadExponent, start));
    r = *q;
  }
  return r;
}

// expression := term { (* | . | ·) term }; term := factor { / factor };
// factor := primary { ^ exponent }; primary := ( expression ) | number | name.
// Each open parenthesis is one Level; closing it turns the level's product
// into a primary of the level below.

Result<UnitExpr, UnitParseError> Parser::run() {
  if (s_.empty() || s_ == "-" || s_ == "1") return UnitExpr(One{});
  std::vector<Level> levels(1);
  for (;;) {
    // A primary is expected.
    UnitExprPtr factor;
    char c = peek();
    if (c == '(') {
      levels.push_back(Level{nullptr, nullptr, i_});
      ++i_;
      continue;
    }
    if (!at_end() && (is_digit(c) || c == '.')) {
      KIVO_TRY_ASSIGN(factor, number());
    } else if (!at_end() && (is_letter(c) || c == '_')) {
      factor = name();
    } else if (at_end() || c == ')') {
      return err(fail(ParseCode::MissingOperand, i_));
    } else {
      return err(fail(ParseCode::BadChar, i_));
    }

    // Completed factors fold into the current level; a ")" completes a whole
    // level, whose product is again a primary that may take exponents.
    for (;;) {
      while (peek() == '^' && !at_end()) {
        KIVO_TRY_ASSIGN(Ratio e, exponent());
        factor = node(Power{std::move(factor), e});
      }
      Level& cur = levels.back();
      cur.term = cur.term ? node(Quotient{std::move(cur.term), std::move(factor)})
                          : std::move(factor);
      if (peek() == '/' && !at_end()) {
        ++i_;
        break;
      }
      cur.product = cur.product ? node(Product{std::move(cur.product), std::move(cur.term)})
                                : std::move(cur.term);
      cur.term = nullptr;
      if (size_t len = product_op_len()) {
        i_ += len;
        break;
      }
      if (levels.size() > 1) {
        if (peek() != ')' || at_end()) return err(fail(ParseCode::UnbalancedParen, cur.open));
        ++i_;
        factor = std::move(cur.product);
        levels.pop_back();
        continue;
      }
      // Nodes are shared and immutable: the root is copied out, sharing its
      // children.
      if (at_end()) return UnitExpr(*cur.product);
      char left = peek();
      const bool operand_start =
          left == '(' || left == '.' || left == '_' || is_digit(left) || is_letter(left);
      return err(fail(operand_start ? ParseCode::MissingOperator : ParseCode::BadChar, i_));
    }
  }
}

}  // namespace

UnitExpr::~UnitExpr() {
  std::vector<UnitExprPtr> doomed;
  take_children(*this, doomed);
  while (!doomed.empty()) {
    UnitExprPtr p = std::move(doomed.back());
    doomed.pop_back();
    // The sole owner may strip the node before it dies, so that its own
    // destructor finds no children. The node was created non-const.
    if (p.use_count() == 1) take_children(const_cast<UnitExpr&>(*p), doomed);
  }
}

size_t leftmost_pos(const UnitExpr& e) {
  const UnitExpr* cur = &e;
  for (;;) {
    if (auto* n = std::get_if<Number>(&cur->v)) return n->pos;
    if (auto* n = std::get_if<Name>(&cur->v)) return n->pos;
    if (auto* p = std::get_if<Product>(&cur->v)) {
      cur = p->left.get();
    } else if (auto* q = std::get_if<Quotient>(&cur->v)) {
      cur = q->left.get();
    } else if (auto* w = std::get_if<Power>(&cur->v)) {
      cur = w->base.get();
    } else {
      return 0;
    }
  }
}

std::string debug_text(const UnitExpr& root) {
  // Items are either a node to render or literal text to emit.
  struct Item {
    const UnitExpr* node;
    std::string text;
  };
  std::string out;
  std::vector<Item> stack;
  stack.push_back({&root, {}});
  while (!stack.empty()) {
    Item it = std::move(stack.back());
    stack.pop_back();
    if (!it.node) {
      out += it.text;
      continue;
    }
    std::visit(
        [&](const auto& alt) {
          using T = std::decay_t<decltype(alt)>;
          if constexpr (std::is_same_v<T, One>) {
            out += "One";
          } else if constexpr (std::is_same_v<T, Number>) {
            out += fmt::format("Number({}@{})", number_text(alt.value), alt.pos);
          } else if constexpr (std::is_same_v<T, Name>) {
            out += fmt::format("Name({}@{})", alt.text, alt.pos);
          } else if constexpr (std::is_same_v<T, Power>) {
            out += "Power(";
            stack.push_back({nullptr, fmt::format(", {})", to_text(alt.exponent))});
            stack.push_back({alt.base.get(), {}});
          } else {
            out += std::is_same_v<T, Product> ? "Product(" : "Quotient(";
            stack.push_back({nullptr, ")"});
            stack.push_back({alt.right.get(), {}});
            stack.push_back({nullptr, ", "});
            stack.push_back({alt.left.get(), {}});
          }
        },
        it.node->v);
  }
  return out;
}

std::string_view message(ParseCode code) {
  switch (code) {
    case ParseCode::UndefinedToken:
      return "unit name is not defined";
    case ParseCode::UnbalancedParen:
      return "unbalanced parenthesis";
    case ParseCode::BadChar:
      return "character is not part of the unit grammar";
    case ParseCode::MissingOperand:
      return "operator without an operand";
    case ParseCode::MissingOperator:
      return "two operands without an operator";
    case ParseCode::BadExponent:
      return "exponent after `^` must be an exact rational: an integer, a finite decimal (0.5), "
             "or a parenthesised integer ratio ((1/2)); this one is not exactly representable";
  }
  return "";
}

std::string to_text(const UnitParseError& e) {
  return fmt::format("{}\n  {}\n  {}^", message(e.code), e.text, std::string(e.pos, ' '));
}

Result<UnitExpr, UnitParseError> parse_unit_expr(std::string_view text) {
  return Parser(ratio::trim_white_space(text)).run();
}

}  // namespace kivo_core::units::expr
