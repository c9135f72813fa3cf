// Expression text parser: UTF-8 lexer, precedence-climbing parser, equation
// splitting and the error texts.
#include "kivo_syntax/expr.hpp"

#include "kivo_core/text.hpp"
#include "kivo_syntax/text_arena.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

namespace kivo_syntax::expr {

namespace {

using kivo_core::err;

// ---------------------------------------------------------------------------
// Characters

using kivo_core::text::CodePoint;

CodePoint decode_at(std::string_view s, size_t i) { return kivo_core::text::decode_utf8(s, i); }

struct Range {
  char32_t lo, hi;
};

bool in_ranges(char32_t c, std::span<const Range> ranges) {
  size_t lo = 0, hi = ranges.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (c < ranges[mid].lo) hi = mid;
    else if (c > ranges[mid].hi) lo = mid + 1;
    else return true;
  }
  return false;
}

// Alphabetic code points beyond ASCII, coarsely: the letters of the Latin,
// Greek, Cyrillic, Armenian, Hebrew, Arabic, Indic, Thai, Georgian, Hangul,
// kana and CJK blocks plus letterlike symbols. Symbols, punctuation and
// spaces in between (×, ÷, °, the no-break space) are left out. Sorted.
constexpr Range letter_ranges[] = {
    {0x00AA, 0x00AA},   {0x00B5, 0x00B5},   {0x00BA, 0x00BA},   {0x00C0, 0x00D6},
    {0x00D8, 0x00F6},   {0x00F8, 0x02C1},   {0x02C6, 0x02D1},   {0x02E0, 0x02E4},
    {0x02EC, 0x02EC},   {0x02EE, 0x02EE},   {0x0345, 0x0345},   {0x0370, 0x0374},
    {0x0376, 0x0377},   {0x037A, 0x037D},   {0x037F, 0x037F},   {0x0386, 0x0386},
    {0x0388, 0x038A},   {0x038C, 0x038C},   {0x038E, 0x03A1},   {0x03A3, 0x03F5},
    {0x03F7, 0x0481},   {0x048A, 0x052F},   {0x0531, 0x0556},   {0x0559, 0x0559},
    {0x0560, 0x0588},   {0x05D0, 0x05EA},   {0x05EF, 0x05F2},   {0x0620, 0x064A},
    {0x066E, 0x06D3},   {0x06D5, 0x06D5},   {0x06FA, 0x06FC},   {0x0710, 0x072F},
    {0x0780, 0x07A5},   {0x0904, 0x0939},   {0x093D, 0x093D},   {0x0950, 0x0950},
    {0x0958, 0x0961},   {0x0985, 0x09B9},   {0x0A05, 0x0A39},   {0x0A85, 0x0AB9},
    {0x0B05, 0x0B39},   {0x0B85, 0x0BB9},   {0x0C05, 0x0C39},   {0x0C85, 0x0CB9},
    {0x0D05, 0x0D3A},   {0x0E01, 0x0E30},   {0x0E32, 0x0E33},   {0x0E40, 0x0E46},
    {0x0E81, 0x0EB0},   {0x0F40, 0x0F6C},   {0x1000, 0x102A},   {0x10A0, 0x10FF},
    {0x1100, 0x1248},   {0x13A0, 0x13F5},   {0x1401, 0x166C},   {0x1780, 0x17B3},
    {0x1E00, 0x1F15},   {0x1F18, 0x1F1D},   {0x1F20, 0x1F45},   {0x1F48, 0x1F4D},
    {0x1F50, 0x1F57},   {0x1F59, 0x1F7D},   {0x1F80, 0x1FB4},   {0x1FB6, 0x1FBC},
    {0x1FC2, 0x1FC4},   {0x1FC6, 0x1FCC},   {0x1FD0, 0x1FD3},   {0x1FD6, 0x1FDB},
    {0x1FE0, 0x1FEC},   {0x1FF2, 0x1FF4},   {0x1FF6, 0x1FFC},   {0x2071, 0x2071},
    {0x207F, 0x207F},   {0x2090, 0x209C},   {0x2102, 0x2102},   {0x2107, 0x2107},
    {0x210A, 0x2113},   {0x2115, 0x2115},   {0x2119, 0x211D},   {0x2124, 0x2124},
    {0x2126, 0x2126},   {0x2128, 0x2128},   {0x212A, 0x212D},   {0x212F, 0x2139},
    {0x213C, 0x213F},   {0x2145, 0x2149},   {0x214E, 0x214E},   {0x2160, 0x2188},
    {0x2C00, 0x2CE4},   {0x2D00, 0x2D25},   {0x3005, 0x3007},   {0x3021, 0x3029},
    {0x3031, 0x3035},   {0x3038, 0x303C},   {0x3041, 0x3096},   {0x309D, 0x309F},
    {0x30A1, 0x30FA},   {0x30FC, 0x30FF},   {0x3105, 0x312F},   {0x3131, 0x318E},
    {0x31A0, 0x31BF},   {0x31F0, 0x31FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
    {0xA000, 0xA48C},   {0xA640, 0xA66E},   {0xA722, 0xA788},   {0xA78B, 0xA7FF},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFB00, 0xFB06},   {0xFF21, 0xFF3A},
    {0xFF41, 0xFF5A},   {0xFF66, 0xFFDC},   {0x10400, 0x1044F}, {0x1D400, 0x1D6C0},
    {0x1D6C2, 0x1D6DA}, {0x1D6DC, 0x1D6FA}, {0x1D6FC, 0x1D714}, {0x1D716, 0x1D734},
    {0x1D736, 0x1D74E}, {0x1D750, 0x1D76E}, {0x1D770, 0x1D788}, {0x1D78A, 0x1D7A8},
    {0x1D7AA, 0x1D7C2}, {0x1D7C4, 0x1D7CB}, {0x20000, 0x2FA1F}, {0x30000, 0x3134A},
};

// Numeric code points beyond ASCII (decimal digits of other scripts,
// superscripts, subscripts, fractions, Roman and circled numbers). Sorted.
constexpr Range numeric_ranges[] = {
    {0x00B2, 0x00B3},   {0x00B9, 0x00B9},   {0x00BC, 0x00BE},   {0x0660, 0x0669},
    {0x06F0, 0x06F9},   {0x07C0, 0x07C9},   {0x0966, 0x096F},   {0x09E6, 0x09EF},
    {0x0A66, 0x0A6F},   {0x0AE6, 0x0AEF},   {0x0B66, 0x0B6F},   {0x0BE6, 0x0BF2},
    {0x0C66, 0x0C6F},   {0x0CE6, 0x0CEF},   {0x0D66, 0x0D78},   {0x0E50, 0x0E59},
    {0x0ED0, 0x0ED9},   {0x0F20, 0x0F33},   {0x1040, 0x1049},   {0x17E0, 0x17E9},
    {0x1810, 0x1819},   {0x2070, 0x2070},   {0x2074, 0x2079},   {0x2080, 0x2089},
    {0x2150, 0x2189},   {0x2460, 0x249B},   {0x24EA, 0x24FF},   {0x2776, 0x2793},
    {0x3007, 0x3007},   {0x3021, 0x3029},   {0x3038, 0x303A},   {0x3192, 0x3195},
    {0x3220, 0x3229},   {0x3248, 0x324F},   {0x3251, 0x325F},   {0x3280, 0x3289},
    {0x32B1, 0x32BF},   {0xFF10, 0xFF19},   {0x1D7CE, 0x1D7FF},
};

constexpr bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

bool is_letter(char32_t c) {
  return c < 0x80 ? ascii_letter(static_cast<unsigned char>(c)) : in_ranges(c, letter_ranges);
}
bool is_numeric(char32_t c) {
  return c < 0x80 ? ascii_digit(static_cast<unsigned char>(c)) : in_ranges(c, numeric_ranges);
}

// The Unicode White_Space set.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Byte length of the name-segment character (letter, numeric or `_`) at byte
// k, or 0 when there is none.
size_t segment_char_len(std::string_view s, size_t k) {
  if (k >= s.size()) return 0;
  const auto b = static_cast<unsigned char>(s[k]);
  if (b < 0x80) return ascii_letter(b) || ascii_digit(b) || b == '_' ? 1 : 0;
  const CodePoint d = decode_at(s, k);
  return d.valid && (is_letter(d.cp) || is_numeric(d.cp)) ? d.len : 0;
}

// Whether a letter beyond ASCII starts at byte k.
bool starts_letter(std::string_view s, size_t k) {
  const CodePoint d = decode_at(s, k);
  return d.valid && is_letter(d.cp);
}

// Start of the last code point that ends at byte `end` (end > 0).
size_t last_char_start(std::string_view s, size_t end) {
  size_t k = end - 1;
  while (k > 0 && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  return k;
}

bool ends_with_space(std::string_view s) {
  if (s.empty()) return false;
  const size_t k = last_char_start(s, s.size());
  const CodePoint d = decode_at(s, k);
  return d.valid && k + d.len == s.size() && is_unicode_space(d.cp);
}

std::string_view trim_end(std::string_view s) {
  while (ends_with_space(s)) s.remove_suffix(s.size() - last_char_start(s, s.size()));
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_end(s);
  while (!s.empty()) {
    const CodePoint d = decode_at(s, 0);
    if (!d.valid || !is_unicode_space(d.cp)) break;
    s.remove_prefix(d.len);
  }
  return s;
}

// The decimal reading of a number token; false when the text is not one
// number (`1.2.3`). Magnitudes beyond the double range read as infinity or
// zero, as a decimal reader rounding to nearest does.
bool read_decimal(std::string_view text, double& out) {
  // Up to 15 digits with at most one point: the digits form an exact double
  // and so does the power of ten below them, and one division of exact
  // doubles rounds correctly, as a full decimal reader does.
  if (text.size() <= 16) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    uint64_t v = 0;
    size_t digits = 0;
    size_t point = std::string_view::npos;
    bool plain = true;
    for (const char c : text) {
      if (c >= '0' && c <= '9') {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        ++digits;
      } else if (c == '.' && point == std::string_view::npos) {
        point = digits;
      } else {
        plain = false;
        break;
      }
    }
    if (plain && digits > 0 && digits <= 15) {
      const size_t scale = point == std::string_view::npos ? 0 : digits - point;
      out = static_cast<double>(v) / kPow10[scale];
      return true;
    }
  }
  // A document writes the same long literal in equation after equation (a
  // grid's coefficient), so the last one read is remembered with its value.
  struct LastRead {
    std::array<char, 32> text;
    size_t size = 0;  // 0: none
    double value = 0.0;
  };
  thread_local LastRead last;
  if (last.size == text.size() && std::memcmp(last.text.data(), text.data(), text.size()) == 0) {
    out = last.value;
    return true;
  }
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  if (ptr != end) return false;
  if (ec == std::errc::result_out_of_range) {
    const std::string copy(text);
    out = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return false;
  }
  if (text.size() <= last.text.size()) {
    std::memcpy(last.text.data(), text.data(), text.size());
    last.size = text.size();
    last.value = out;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Error texts

std::string to_text(const ExprError& e) {
  using K = ExprError::Kind;
  switch (e.kind) {
    case K::Empty:
      return "empty expression";
    case K::Unbalanced:
      return "unbalanced parentheses";
    case K::BadChar:
      return fmt::format("unexpected character '{}'", e.text);
    case K::Trailing:
      return fmt::format("trailing input: {}", e.text);
    case K::DoubleUnderscore:
      return fmt::format(
          "`{}` uses `__`, which is an internal/wire join — write the dotted path instead (e.g. "
          "`a.b` for `a__b`)",
          e.text);
    case K::Expected:
      return fmt::format("expected `{}`", e.text);
    case K::DerivativeSpelling:
      return fmt::format(
          "`{}(…)` is not accepted — KIVO writes the time derivative as `{}(x)`", e.text, "Der");
    case K::TooDeep:
      return fmt::format(
          "expression nested too deeply: depth {} exceeds the nesting limit of {} levels (parentheses, brackets, "
          "unary signs, powers and calls each add one)",
          e.depth, max_nesting_depth);
  }
  return {};
}

std::string debug_text(const ExprError& e) {
  using K = ExprError::Kind;
  using kivo_core::surface_expr::debug_char;
  using kivo_core::surface_expr::debug_quoted;
  switch (e.kind) {
    case K::Empty:
      return "Empty";
    case K::Unbalanced:
      return "Unbalanced";
    case K::BadChar:
      return "BadChar(" + debug_char(e.text) + ")";
    case K::Trailing:
      return "Trailing(" + debug_quoted(e.text) + ")";
    case K::DoubleUnderscore:
      return "DoubleUnderscore(" + debug_quoted(e.text) + ")";
    case K::Expected:
      return "Expected(" + debug_quoted(e.text) + ")";
    case K::DerivativeSpelling:
      return "DerivativeSpelling { found: " + debug_quoted(e.text) + " }";
    case K::TooDeep:
      return "TooDeep(" + std::to_string(e.depth) + ")";
  }
  return {};
}

// ---------------------------------------------------------------------------
// Tokens

kivo_core::Segments Tok::segments() const {
  kivo_core::Segments out;
  // Nearly every name has one segment, which the list holds in place.
  if (std::memchr(text.data(), '.', text.size()) == nullptr) {
    out.emplace_back(text);
    return out;
  }
  out.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '.')) + 1);
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    out.emplace_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool Tok::is_word(std::string_view word) const { return kind == Kind::Path && text == word; }

namespace {

// Storage for the tokens of one text. A text of n bytes has at most n
// tokens (every token takes at least one byte of it), so the lexer writes
// through a plain pointer into a block reserved up front and never checks
// for room. The block is raw storage: tokens are created where they are
// written, and a Tok needs no destruction.
class TokBuffer {
 public:
  TokBuffer() = default;
  TokBuffer(const TokBuffer&) = delete;
  TokBuffer& operator=(const TokBuffer&) = delete;
  ~TokBuffer() { ::operator delete(data_); }

  // Room for `n` tokens; the tokens held so far are dropped.
  Tok* reserve(size_t n) {
    size_ = 0;
    if (n > capacity_) {
      ::operator delete(data_);
      data_ = nullptr;
      capacity_ = 0;
      data_ = static_cast<Tok*>(::operator new(n * sizeof(Tok)));
      capacity_ = n;
    }
    return data_;
  }
  void set_size(size_t n) { size_ = n; }
  std::span<const Tok> tokens() const { return {data_, size_}; }
  size_t capacity() const { return capacity_; }
  // Gives the block back when it is larger than `keep` tokens.
  void shrink(size_t keep) {
    if (capacity_ <= keep) return;
    ::operator delete(data_);
    data_ = nullptr;
    capacity_ = size_ = 0;
  }

 private:
  Tok* data_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// Byte classes of the lexer, one table lookup per byte.
enum : uint8_t { kLexSpace = 1, kLexWord = 2 };
constexpr std::array<uint8_t, 256> kLexBytes = [] {
  std::array<uint8_t, 256> t{};
  for (const char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[static_cast<unsigned char>(c)] = kLexSpace;
  // ASCII letters, digits and '_': the ASCII bytes of a name segment.
  for (int c = 0; c < 0x80; ++c)
    if (ascii_letter(static_cast<unsigned char>(c)) || ascii_digit(static_cast<unsigned char>(c)) || c == '_')
      t[static_cast<size_t>(c)] = kLexWord;
  return t;
}();

// The tokens of `s`, each handed to put(kind, op, value, text) in order;
// stops at the first lexing failure.
template <class Put>
Result<void, ExprError> lex_each(std::string_view s, Put&& put) {
  using K = Tok::Kind;
  const size_t n = s.size();
  size_t i = 0;
  auto next_is = [&](size_t k, char c) { return k < n && s[k] == c; };
  auto digit_at = [&](size_t k) { return k < n && ascii_digit(static_cast<unsigned char>(s[k])); };

  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kLexBytes[c] == kLexSpace) {
      ++i;
      continue;
    }

    if (ascii_digit(c) || (c == '.' && digit_at(i + 1))) {
      const size_t start = i;
      for (;;) {
        if (digit_at(i) || next_is(i, '.')) {
          ++i;
        } else if (next_is(i, 'e') || next_is(i, 'E')) {
          if (digit_at(i + 1)) i += 2;
          else if ((next_is(i + 1, '+') || next_is(i + 1, '-')) && digit_at(i + 2)) i += 3;
          else break;
        } else {
          break;
        }
      }
      double v = 0.0;
      if (!read_decimal(s.substr(start, i - start), v)) return err(ExprError::bad_char("0"));
      if (next_is(i, 'i') && next_is(i + 1, 'm') && segment_char_len(s, i + 2) == 0) {
        i += 2;
        put(K::Imaginary, 0, v, {});
      } else {
        put(K::Number, 0, v, {});
      }
      continue;
    }

    if (c == '_' || ascii_letter(c) || (c >= 0x80 && starts_letter(s, i))) {
      const size_t start = i;
      for (;;) {
        const size_t seg = i;
        bool double_underscore = false;
        for (;;) {
          if (i < n && static_cast<unsigned char>(s[i]) < 0x80) {
            const auto b = static_cast<unsigned char>(s[i]);
            if (kLexBytes[b] != kLexWord) break;
            if (b == '_') double_underscore = double_underscore || (i > seg && s[i - 1] == '_');
            ++i;
            continue;
          }
          const size_t len = segment_char_len(s, i);
          if (len == 0) break;
          i += len;
        }
        if (double_underscore)
          return err(ExprError::double_underscore(std::string(s.substr(seg, i - seg))));
        if (next_is(i, '.') && segment_char_len(s, i + 1) != 0) {
          ++i;
          continue;
        }
        break;
      }
      put(K::Path, 0, 0.0, std::string_view(s.data() + start, i - start));
      continue;
    }

    // `len` bytes at `i`, all within the text.
    auto simple = [&](K kind, size_t len) {
      put(kind, 0, 0.0, std::string_view(s.data() + i, len));
      i += len;
    };
    switch (c) {
      case '"': {
        const size_t close = s.find('"', i + 1);
        if (close == std::string_view::npos) return err(ExprError::unbalanced());
        put(K::Text, 0, 0.0, s.substr(i + 1, close - i - 1));
        i = close + 1;
        continue;
      }
      case '@': {
        const size_t open = s.find('{', i + 1);
        if (open == std::string_view::npos) return err(ExprError::bad_char("@"));
        size_t depth = 1;
        size_t k = open + 1;
        for (; k < n; ++k) {
          if (s[k] == '{') ++depth;
          else if (s[k] == '}' && --depth == 0) break;
        }
        if (k >= n) return err(ExprError::unbalanced());
        put(K::Embedded, 0, 0.0, s.substr(open + 1, k - open - 1));
        i = k + 1;
        continue;
      }
      case '(': simple(K::LParen, 1); continue;
      case '[': simple(K::LBracket, 1); continue;
      case '{': simple(K::LBrace, 1); continue;
      case '}': simple(K::RBrace, 1); continue;
      case ',': simple(K::Comma, 1); continue;
      case ':': simple(K::Colon, 1); continue;
      case '?': simple(K::Question, 1); continue;
      case '*':
      case '+':
      case '-':
      case '/':
      case '^':
      case ';':
        put(K::Op, static_cast<char>(c), 0.0, {});
        ++i;
        continue;
      case ')':
      case ']': {
        simple(c == ')' ? K::RParen : K::RBracket, 1);
        if (next_is(i, '.') && segment_char_len(s, i + 1) != 0) {
          size_t k = i + 1;
          while (size_t len = segment_char_len(s, k)) k += len;
          put(K::FieldSuffix, 0, 0.0, s.substr(i + 1, k - i - 1));
          i = k;
        }
        continue;
      }
      case '.':
        if (i + 1 < n) {
          const char o = s[i + 1];
          if (o == '*' || o == '+' || o == '-' || o == '/' || o == '^') {
            put(K::Op, o, 0.0, {});
            i += 2;
            continue;
          }
        }
        return err(ExprError::bad_char("."));
      case '=':
      case '!':
        if (next_is(i + 1, '=')) {
          simple(K::Compare, 2);
          continue;
        }
        return err(ExprError::bad_char(s.substr(i, 1)));
      case '<':
      case '>':
        simple(K::Compare, next_is(i + 1, '=') ? 2 : 1);
        continue;
      case '&':
      case '|':
        if (next_is(i + 1, static_cast<char>(c))) {
          simple(c == '&' ? K::AndAnd : K::OrOr, 2);
          continue;
        }
        return err(ExprError::bad_char(s.substr(i, 1)));
      default: {
        // Bytes that are no UTF-8 at all are reported as the replacement
        // character.
        const CodePoint d = decode_at(s, i);
        return err(ExprError::bad_char(d.valid ? s.substr(i, d.len) : "\xEF\xBF\xBD"));
      }
    }
  }
  return {};
}

// The tokens of `s` in `out` (its earlier tokens dropped), written through
// a plain pointer.
Result<void, ExprError> lex_into(std::string_view s, TokBuffer& out) {
  Tok* const first = out.reserve(s.size() + 1);
  Tok* at = first;
  auto r = lex_each(s, [&at](Tok::Kind kind, char op, double value, std::string_view text) {
    ::new (static_cast<void*>(at)) Tok{kind, op, value, text};
    ++at;
  });
  out.set_size(static_cast<size_t>(at - first));
  return r;
}

}  // namespace

Result<std::vector<Tok>, ExprError> lex(std::string_view s) {
  std::vector<Tok> toks;
  toks.reserve(s.size() / 3 + 1);
  KIVO_TRY(lex_each(s, [&toks](Tok::Kind kind, char op, double value, std::string_view text) {
    toks.push_back(Tok{kind, op, value, text});
  }));
  return toks;
}

// ---------------------------------------------------------------------------
// Parser

namespace {

Result<Expr, ExprError> parse_at(std::string_view text, uint32_t depth);

// Keeps the nesting count of a Parser in step with the recursion.
class DepthGuard {
 public:
  explicit DepthGuard(uint32_t& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  uint32_t& depth_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Shared nodes

namespace {

// Handles in blocks that never move, so adding one never copies the others
// (a document's table holds up to millions of nodes).
class NodeList {
 public:
  NodeList() = default;
  NodeList(const NodeList&) = delete;
  NodeList& operator=(const NodeList&) = delete;
  ~NodeList() {
    for (size_t i = 0; i < size_; ++i) slot(i).~Expr();
    for (Expr* b : blocks_) ::operator delete(b);
  }

  size_t size() const { return size_; }
  const Expr& operator[](size_t i) const { return blocks_[i >> kShift][i & (kBlock - 1)]; }
  // Drops every node and keeps the first block for the next ones.
  void clear() {
    for (size_t i = 0; i < size_; ++i) slot(i).~Expr();
    size_ = 0;
    for (size_t b = 1; b < blocks_.size(); ++b) ::operator delete(blocks_[b]);
    if (blocks_.size() > 1) blocks_.resize(1);
  }
  const Expr& push(Expr e) {
    if ((size_ & (kBlock - 1)) == 0 && (size_ >> kShift) == blocks_.size())
      blocks_.push_back(static_cast<Expr*>(::operator new(kBlock * sizeof(Expr))));
    Expr* at = &slot(size_);
    ::new (static_cast<void*>(at)) Expr(std::move(e));
    ++size_;
    return *at;
  }

 private:
  static constexpr size_t kShift = 12;
  static constexpr size_t kBlock = size_t{1} << kShift;
  Expr& slot(size_t i) { return blocks_[i >> kShift][i & (kBlock - 1)]; }
  std::vector<Expr*> blocks_;
  size_t size_ = 0;
};

}  // namespace

// An open-addressing table over the distinct nodes built under one scope.
// Slots hold a hash and the position of the node; a probe compares the node
// itself, so no key is stored apart from it.
struct SharedNodes::Tables {
  // Eight bytes a slot: the high half of the 64-bit hash places the entry
  // and skips most unequal ones.
  struct Slot {
    uint32_t hash = 0;
    uint32_t index_plus_one = 0;  // 0: free
  };
  static uint32_t short_hash(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

  // Doubles an open-addressing slot array (a power of two, at most three
  // quarters full), placing every used slot anew.
  static void grow(std::vector<Slot>& slots) {
    std::vector<Slot> old = std::move(slots);
    slots.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    const size_t mask = slots.size() - 1;
    for (const Slot& s : old) {
      if (s.index_plus_one == 0) continue;
      size_t i = s.hash & mask;
      while (slots[i].index_plus_one != 0) i = (i + 1) & mask;
      slots[i] = s;
    }
  }

  std::vector<Slot> slots;
  NodeList nodes;

  // Nodes built lately, and those of them not placed in the slots yet.
  // A node with a child built lately cannot be in the slots (its child did
  // not exist when they were filled), so it is looked for among the
  // unplaced ones only, and placed with them later: a batch of placements
  // waits for memory once instead of once per node.
  std::vector<const void*> young;
  struct Unplaced {
    uint64_t hash;
    uint32_t index;
  };
  std::vector<Unplaced> unplaced;
  static constexpr size_t kMostYoung = 32;

  bool any_young(std::span<const void* const> kids) const {
    for (const void* k : kids)
      if (std::find(young.begin(), young.end(), k) != young.end()) return true;
    return false;
  }

  const Expr& note_young(const Expr& e) {
    young.push_back(e.identity());
    return e;
  }

  // Places the unplaced nodes and forgets the young ones.
  void place_unplaced() {
    while (4 * (nodes.size() + 1) > 3 * slots.size()) grow(slots);
    const size_t mask = slots.size() - 1;
    for (const Unplaced& u : unplaced) __builtin_prefetch(&slots[short_hash(u.hash) & mask]);
    for (const Unplaced& u : unplaced) {
      const uint32_t hash = short_hash(u.hash);
      size_t i = hash & mask;
      while (slots[i].index_plus_one != 0) i = (i + 1) & mask;
      slots[i] = Slot{hash, u.index + 1};
    }
    unplaced.clear();
    young.clear();
  }

  // The node under `hash` for which matches(node) holds, else make() added;
  // `kids` are the identities of the node's children.
  template <class Match, class Make>
  Expr find_or_add(uint64_t full_hash, std::span<const void* const> kids, Match&& matches,
                   Make&& make) {
    if (young.size() >= kMostYoung) place_unplaced();
    if (!young.empty() && any_young(kids)) {
      for (const Unplaced& u : unplaced)
        if (u.hash == full_hash && matches(nodes[u.index])) return nodes[u.index];
      const Expr& added = nodes.push(make());
      unplaced.push_back({full_hash, static_cast<uint32_t>(nodes.size() - 1)});
      // Its slot is wanted when the batch is placed; ask for it now.
      if (!slots.empty()) __builtin_prefetch(&slots[short_hash(full_hash) & (slots.size() - 1)]);
      return note_young(added);
    }
    const uint32_t hash = short_hash(full_hash);
    if (4 * (nodes.size() + 1) > 3 * slots.size()) grow(slots);
    const size_t mask = slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& s = slots[i];
      if (s.index_plus_one == 0) {
        const Expr& added = nodes.push(make());
        s = Slot{hash, static_cast<uint32_t>(nodes.size())};
        return note_young(added);
      }
      if (s.hash == hash && matches(nodes[s.index_plus_one - 1])) return nodes[s.index_plus_one - 1];
    }
  }

  // Whole texts already parsed under this scope and their trees. Parsing is
  // a function of the text, and under the scope a second parse of a text
  // would return the very nodes of the first, so a repeated text (the same
  // side of an equation in many model types) takes its tree from here.
  std::vector<Slot> text_slots;
  TextArena text_store;
  std::vector<std::string_view> texts;  // held by text_store
  std::vector<Expr> text_trees;

  const Expr* find_text(uint64_t full_hash, std::string_view text) const {
    if (text_slots.empty()) return nullptr;
    const uint32_t hash = short_hash(full_hash);
    const size_t mask = text_slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& s = text_slots[i];
      if (s.index_plus_one == 0) return nullptr;
      if (s.hash == hash && texts[s.index_plus_one - 1] == text) return &text_trees[s.index_plus_one - 1];
    }
  }

  // Whether texts are looked up and kept at the moment. Every node kind is
  // shared through the node table, so a fresh parse under the scope returns
  // the very tree the table of texts would: the texts only save the work of
  // parsing again. Where they stop paying, they rest for a while and are
  // then tried again. What a lookup costs (hashing, keeping a copy) and what
  // a hit saves (the parse) both grow with the text's length, so the texts
  // are weighed by their bytes: a section whose long left-hand sides are all
  // new and whose right-hand sides are all "0" hits every other time, yet
  // saves almost nothing.
  bool texts_worth_keeping() {
    if (text_rest == 0) return true;
    --text_rest;
    return false;
  }
  void count_text_lookup(bool hit, size_t bytes) {
    text_bytes += bytes;
    text_hit_bytes += hit ? bytes : 0;
    if (++text_lookups < kTextWindow) return;
    if (text_hit_bytes * 16 < text_bytes) text_rest = kTextRest;
    text_lookups = 0;
    text_bytes = text_hit_bytes = 0;
  }
  static constexpr uint32_t kTextWindow = 1024;
  static constexpr uint32_t kTextRest = 15 * 1024;
  uint32_t text_lookups = 0;
  uint64_t text_bytes = 0;
  uint64_t text_hit_bytes = 0;
  uint32_t text_rest = 0;

  // The largest slot array a finished scope hands on to the next one on
  // its thread (64 KiB, room for the nodes of a few hundred equations); a
  // larger one goes back to the allocator, so that a scope of few nodes
  // never probes, and clears, a table spread far wider than it needs.
  static constexpr size_t kMostKeptSlots = size_t{1} << 13;
  bool worth_keeping() const { return slots.size() <= kMostKeptSlots && text_slots.size() <= kMostKeptSlots; }

  // Back to the state of new tables, keeping the room of the arrays: a
  // reader opens one scope per few hundred equations, and each would
  // otherwise grow its arrays from nothing again.
  void reset() {
    std::fill(slots.begin(), slots.end(), Slot{});
    nodes.clear();
    young.clear();
    unplaced.clear();
    std::fill(text_slots.begin(), text_slots.end(), Slot{});
    text_store = TextArena{};
    texts.clear();
    text_trees.clear();
    text_lookups = 0;
    text_bytes = text_hit_bytes = 0;
    text_rest = 0;
  }

  // Records the tree of a text not recorded yet.
  void add_text(uint64_t full_hash, std::string_view text, const Expr& tree) {
    const uint32_t hash = short_hash(full_hash);
    if (4 * (texts.size() + 1) > 3 * text_slots.size()) grow(text_slots);
    const size_t mask = text_slots.size() - 1;
    size_t i = hash & mask;
    while (text_slots[i].index_plus_one != 0) i = (i + 1) & mask;
    texts.push_back(text_store.keep(text));
    text_trees.push_back(tree);
    text_slots[i] = Slot{hash, static_cast<uint32_t>(texts.size())};
  }
};

namespace {

thread_local SharedNodes::Tables* shared_tables = nullptr;

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 29);
}

using Id = const void*;

uint64_t id_bits(Id id) { return reinterpret_cast<uintptr_t>(id); }

// FNV-1a over the bytes; names are short, so a byte loop beats a call.
uint64_t text_hash(uint64_t h, std::string_view t) {
  uint64_t f = 0xcbf29ce484222325ULL;
  for (const char c : t) f = (f ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return mix(h, f);
}

bool same_ids(std::span<const Expr> a, std::span<const Id> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].identity() != b[i]) return false;
  return true;
}

// Whether the segments joined with "." spell `dotted`.
bool spells(const kivo_core::Segments& segments, std::string_view dotted) {
  size_t at = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) {
      if (at >= dotted.size() || dotted[at] != '.') return false;
      ++at;
    }
    if (dotted.substr(at, segments[i].size()) != segments[i]) return false;
    at += segments[i].size();
  }
  return at == dotted.size();
}

namespace se = kivo_core::surface_expr;

uint64_t num_key(uint64_t bits) { return mix(static_cast<uint64_t>(se::Kind::Num), bits); }

Expr num_node(double v) {
  SharedNodes::Tables* t = shared_tables;
  if (t == nullptr) return Expr::num(v);
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  return t->find_or_add(
      num_key(bits), {},
      [&](const Expr& e) {
        const auto* n = e.get_if<se::Num>();
        return n && std::bit_cast<uint64_t>(n->value) == bits;
      },
      [&] { return Expr::num(v); });
}

uint64_t ref_key(std::string_view name) { return text_hash(static_cast<uint64_t>(se::Kind::Ref), name); }

// Asks for the table slots of the leaves of a text (numbers and names)
// before the parse needs them: in a large table a leaf's slot is rarely in
// cache, and the parse would wait for one after the other. Only a hint; the
// parse probes as usual.
//
// The keys of the names are kept, by token, for the parse to take instead of
// hashing each name again: `name_keys_of` is the first token of the text
// they belong to (an embedded text's tokens have none). Keeping them also
// keeps the loop: the optimiser drops a loop whose only effect is prefetches.
thread_local std::vector<uint64_t> name_keys;
thread_local const Tok* name_keys_of = nullptr;

void prefetch_leaf_slots(std::span<const Tok> toks) {
  name_keys_of = nullptr;
  const SharedNodes::Tables* t = shared_tables;
  if (t == nullptr || t->slots.empty()) return;
  if (name_keys.size() < toks.size()) name_keys.resize(toks.size());
  const size_t mask = t->slots.size() - 1;
  for (size_t i = 0; i < toks.size(); ++i) {
    const Tok& tok = toks[i];
    uint64_t key;
    if (tok.kind == Tok::Kind::Number) {
      key = num_key(std::bit_cast<uint64_t>(tok.value));
    } else if (tok.kind == Tok::Kind::Path) {
      key = ref_key(tok.text);
      name_keys[i] = key;
    } else {
      continue;
    }
    __builtin_prefetch(&t->slots[SharedNodes::Tables::short_hash(key) & mask]);
  }
  name_keys_of = toks.data();
}

// The key of the name token `name` of the text whose tokens start at `first`.
uint64_t name_key(const Tok& name, const Tok* first) {
  return first == name_keys_of && first != nullptr ? name_keys[static_cast<size_t>(&name - first)]
                                                    : ref_key(name.text);
}

Expr ref_node(const Tok& name, const Tok* first) {
  SharedNodes::Tables* t = shared_tables;
  if (t == nullptr) return Expr::ref(name.segments());
  return t->find_or_add(
      name_key(name, first), {},
      [&](const Expr& e) {
        const auto* r = e.get_if<se::Ref>();
        return r && spells(r->segments, name.text);
      },
      [&] { return Expr::ref(name.segments()); });
}

// Operators, calls, indexing, fields, conditionals and comprehensions: the
// kind, the identities of the children and the name (calls, fields and
// comprehension variables) decide.
template <class Alt, class Make>
Expr inner_node(SharedNodes::Tables* t, std::string_view name, std::span<const Id> kids,
                Make&& make) {
  constexpr se::Kind kind = se::kind_of<Alt>;
  uint64_t h = text_hash(static_cast<uint64_t>(kind), name);
  for (const Id k : kids) h = mix(h, id_bits(k));
  return t->find_or_add(
      h, kids,
      [&](const Expr& e) {
        if (e.kind() != kind) return false;
        if constexpr (std::is_same_v<Alt, se::Call>) {
          const auto& c = *e.get_if<se::Call>();
          return c.name == name && same_ids(c.args, kids);
        } else if constexpr (std::is_same_v<Alt, se::Index>) {
          const auto& ix = *e.get_if<se::Index>();
          return ix.base.identity() == kids[0] && same_ids(ix.indices, kids.subspan(1));
        } else if constexpr (std::is_same_v<Alt, se::Field>) {
          const auto& f = *e.get_if<se::Field>();
          return f.name == name && f.base.identity() == kids[0];
        } else if constexpr (std::is_same_v<Alt, se::Comprehension>) {
          const auto& c = *e.get_if<se::Comprehension>();
          return c.var == name && c.body.identity() == kids[0] && c.lo.identity() == kids[1] &&
                 c.hi.identity() == kids[2];
        } else if constexpr (std::is_same_v<Alt, se::Neg>) {
          return e.get_if<se::Neg>()->operand.identity() == kids[0];
        } else if constexpr (std::is_same_v<Alt, se::IfElse>) {
          const auto& c = *e.get_if<se::IfElse>();
          return c.cond.identity() == kids[0] && c.then_value.identity() == kids[1] &&
                 c.else_value.identity() == kids[2];
        } else {
          const auto& b = *e.get_if<Alt>();
          return b.left.identity() == kids[0] && b.right.identity() == kids[1];
        }
      },
      make);
}

template <class Alt>
Expr two_operand(Expr left, Expr right) {
  SharedNodes::Tables* t = shared_tables;
  if (t == nullptr) return Expr(Alt{std::move(left), std::move(right)});
  const Id kids[2] = {left.identity(), right.identity()};
  return inner_node<Alt>(t, {}, kids, [&] { return Expr(Alt{std::move(left), std::move(right)}); });
}

Expr binary_node(char op, Expr left, Expr right) {
  switch (op) {
    case '+': return two_operand<se::Add>(std::move(left), std::move(right));
    case '-': return two_operand<se::Sub>(std::move(left), std::move(right));
    case '*': return two_operand<se::Mul>(std::move(left), std::move(right));
    case '/': return two_operand<se::Div>(std::move(left), std::move(right));
    default: return two_operand<se::Pow>(std::move(left), std::move(right));
  }
}

// Chains of `+ -` or `* /` longer than this are read as a balanced tree, so
// that a sum of a million terms is about twenty levels deep; shorter chains
// keep the left-leaning tree of their written order.
constexpr size_t kBalancedChain = 64;

char inverse_op(char op) {
  switch (op) {
    case '+': return '-';
    case '-': return '+';
    case '*': return '/';
    default: return '*';
  }
}

// terms[lo..hi] joined by ops[lo+1..hi] (ops[i] stands before terms[i]) as
// the chain reads from the left; with `flip` every operator is inverted,
// which is how the chain reads inside the right operand of `-` or `/`.
Expr balanced_chain(std::vector<Expr>& terms, const std::vector<char>& ops, size_t lo, size_t hi, bool flip) {
  if (lo == hi) return std::move(terms[lo]);
  const size_t mid = lo + (hi - lo) / 2;
  const char join = flip ? inverse_op(ops[mid + 1]) : ops[mid + 1];
  Expr left = balanced_chain(terms, ops, lo, mid, flip);
  Expr right = balanced_chain(terms, ops, mid + 1, hi, flip != (join == '-' || join == '/'));
  return binary_node(join, std::move(left), std::move(right));
}

// The operand runs of all open parser frames, innermost on top, with the
// operator standing before each operand (0 before a run's first). Kept for
// the thread, so a run costs no allocation once the stacks have grown;
// every frame folds its own run, and with it truncates the stacks back to
// where they stood, before it returns.
thread_local std::vector<Expr> run_terms;
thread_local std::vector<char> run_ops;

// The terms from `base` on of one run of left-associative operators of one
// power, removed from the run stacks.
Expr fold_chain(std::vector<Expr>& terms, std::vector<char>& ops, size_t base) {
  // `out` starts as a real operand: a default handle would take and drop the
  // one placeholder node every thread shares, a contended count when
  // several threads parse at once.
  const bool balanced = terms.size() - base > kBalancedChain;
  Expr out = balanced ? balanced_chain(terms, ops, base, terms.size() - 1, false) : std::move(terms[base]);
  if (!balanced) {
    for (size_t i = base + 1; i < terms.size(); ++i) out = binary_node(ops[i], std::move(out), std::move(terms[i]));
  }
  terms.erase(terms.begin() + static_cast<std::ptrdiff_t>(base), terms.end());
  ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(base), ops.end());
  return out;
}

Expr neg_node(Expr operand) {
  SharedNodes::Tables* t = shared_tables;
  if (t == nullptr) return Expr::neg(std::move(operand));
  const Id kids[1] = {operand.identity()};
  return inner_node<se::Neg>(t, {}, kids, [&] { return Expr::neg(std::move(operand)); });
}

// The identities of a run of children: on the stack for the usual few,
// on the heap beyond.
class IdList {
 public:
  explicit IdList(size_t n) : n_(n) {
    if (n > kSmall) big_.resize(n);
  }
  Id* data() { return n_ > kSmall ? big_.data() : small_; }
  std::span<const Id> ids() const { return {n_ > kSmall ? big_.data() : small_, n_}; }

 private:
  static constexpr size_t kSmall = 8;
  Id small_[kSmall];
  std::vector<Id> big_;
  size_t n_;
};

Expr call_node(std::string_view name, std::vector<Expr> args) {
  SharedNodes::Tables* t = shared_tables;
  if (t == nullptr) return Expr::call(std::string(name), std::move(args));
  IdList kids(args.size());
  for (size_t i = 0; i < args.size(); ++i) kids.data()[i] = args[i].identity();
  return inner_node<se::Call>(t, name, kids.ids(),
                              [&] { return Expr::call(std::string(name), std::move(args)); });
}

Expr index_node(Expr base, std::vector<Expr> indices) {
  SharedNodes::Tables* t = shared_tables;
  if (t == nullptr) return Expr::index(std::move(base), std::move(indices));
  IdList kids(1 + indices.size());
  kids.data()[0] = base.identity();
  for (size_t i = 0; i < indices.size(); ++i) kids.data()[1 + i] = indices[i].identity();
  return inner_node<se::Index>(t, {}, kids.ids(), [&] {
    return Expr::index(std::move(base), std::move(indices));
  });
}

Expr comprehension_node(Expr body, std::string_view var, Expr lo, Expr hi) {
  SharedNodes::Tables* t = shared_tables;
  if (t == nullptr)
    return Expr::comprehension(std::move(body), std::string(var), std::move(lo), std::move(hi));
  const Id kids[3] = {body.identity(), lo.identity(), hi.identity()};
  return inner_node<se::Comprehension>(t, var, kids, [&] {
    return Expr::comprehension(std::move(body), std::string(var), std::move(lo), std::move(hi));
  });
}

// Arrays: the row lengths and the identities of the elements decide.
Expr array_node(std::vector<std::vector<Expr>> rows) {
  SharedNodes::Tables* t = shared_tables;
  if (t == nullptr) return Expr::array(std::move(rows));
  size_t count = 0;
  for (const auto& row : rows) count += row.size();
  IdList kids(count);
  uint64_t h = mix(static_cast<uint64_t>(se::Kind::Array), rows.size());
  size_t k = 0;
  for (const auto& row : rows) {
    h = mix(h, row.size());
    for (const Expr& x : row) {
      kids.data()[k++] = x.identity();
      h = mix(h, id_bits(x.identity()));
    }
  }
  return t->find_or_add(
      h, kids.ids(),
      [&](const Expr& e) {
        const auto* a = e.get_if<se::Array>();
        if (a == nullptr || a->rows.size() != rows.size()) return false;
        for (size_t r = 0; r < rows.size(); ++r) {
          if (a->rows[r].size() != rows[r].size()) return false;
          for (size_t c = 0; c < rows[r].size(); ++c)
            if (a->rows[r][c].identity() != rows[r][c].identity()) return false;
        }
        return true;
      },
      [&] { return Expr::array(std::move(rows)); });
}

Expr str_node(std::string_view text) {
  SharedNodes::Tables* t = shared_tables;
  if (t == nullptr) return Expr::str(std::string(text));
  return t->find_or_add(
      text_hash(static_cast<uint64_t>(se::Kind::Str), text), {},
      [&](const Expr& e) {
        const auto* s = e.get_if<se::Str>();
        return s && s->value == text;
      },
      [&] { return Expr::str(std::string(text)); });
}

Expr bool_node(bool v) {
  SharedNodes::Tables* t = shared_tables;
  if (t == nullptr) return Expr::boolean(v);
  return t->find_or_add(
      mix(static_cast<uint64_t>(se::Kind::Bool), v ? 1 : 0), {},
      [&](const Expr& e) {
        const auto* b = e.get_if<se::Bool>();
        return b && b->value == v;
      },
      [&] { return Expr::boolean(v); });
}

Expr field_node_of(Expr base, std::string_view name) {
  SharedNodes::Tables* t = shared_tables;
  if (t == nullptr) return Expr::field(std::move(base), std::string(name));
  const Id kids[1] = {base.identity()};
  return inner_node<se::Field>(t, name, kids,
                               [&] { return Expr::field(std::move(base), std::string(name)); });
}

Expr if_else_node(Expr cond, Expr then_value, Expr else_value) {
  SharedNodes::Tables* t = shared_tables;
  if (t == nullptr)
    return Expr::if_else(std::move(cond), std::move(then_value), std::move(else_value));
  const Id kids[3] = {cond.identity(), then_value.identity(), else_value.identity()};
  return inner_node<se::IfElse>(t, {}, kids, [&] {
    return Expr::if_else(std::move(cond), std::move(then_value), std::move(else_value));
  });
}

}  // namespace

namespace {
// The emptied tables of the scope closed last on this thread, for the next
// scope opened on it.
thread_local std::unique_ptr<SharedNodes::Tables> spare_tables;
}  // namespace

SharedNodes::SharedNodes()
    : tables_(spare_tables ? std::move(spare_tables) : std::make_unique<Tables>()), previous_(shared_tables) {
  shared_tables = tables_.get();
}

void release_spare_tables() { spare_tables.reset(); }

SharedNodes::~SharedNodes() {
  shared_tables = previous_;
  if (spare_tables || !tables_->worth_keeping()) return;
  tables_->reset();
  spare_tables = std::move(tables_);
}

// An operator whose right part is the whole rest of the expression (`and`,
// `or`, `not`, the else-part of `?:`), waiting for that rest.
struct Parser::Pending {
  enum class Op : uint8_t { And, Or, Not, Ternary };
  Op op;
  Expr left;
  Expr then_value;
};

Expr Parser::fail(ExprError e) {
  if (!failed_) {
    failed_ = true;
    error_ = std::move(e);
  }
  return Expr();
}

Result<Expr, ExprError> Parser::finish(Expr e) {
  if (failed_) return err(error_);
  return e;
}

Result<Expr, ExprError> Parser::expr(uint8_t min_power) { return finish(expr_in(min_power)); }

Result<Expr, ExprError> Parser::primary() { return finish(primary_in()); }

Result<void, ExprError> Parser::expect_kw(std::string_view kw) {
  if (!keyword(kw)) return err(error_);
  return {};
}

bool Parser::keyword(std::string_view kw) {
  if (at_end() || !toks_[pos_].is_word(kw)) {
    fail(ExprError::expected(std::string(kw)));
    return false;
  }
  ++pos_;
  return true;
}

// `not` reads the rest of the expression as its operand, so a `not` in
// operand position turns the current frame into that rest (minimum power 0)
// instead of recursing. This is sound because nothing after such a rest can
// continue an enclosing operand: every token an outer loop would take, the
// power-0 loop takes first.
Expr Parser::operand(std::vector<Pending>& pending, uint8_t& min_power) {
  while (!at_end() && toks_[pos_].is_word("not")) {
    ++pos_;
    pending.push_back({Pending::Op::Not, {}, {}});
    min_power = 0;
  }
  return primary_in();
}

namespace {

// Left powers 1, 3, 7 and right powers 2, 4, 6: `+ - * /` associate to the
// left, `^` to the right. 0 for an operator that continues no operand (`;`).
constexpr uint8_t left_power_of(char op) {
  switch (op) {
    case '+':
    case '-': return 1;
    case '*':
    case '/': return 3;
    case '^': return 7;
    default: return 0;
  }
}

}  // namespace

Expr Parser::expr_in(uint8_t min_power) {
  if (depth_ >= max_nesting_depth) return fail(ExprError::too_deep(depth_ + 1));
  DepthGuard guard(depth_);

  // `and`, `or` and the else-part of `?:` also take the rest of the
  // expression as their right part (they only apply at power 0); the loop
  // reads that rest in this frame and the pending operators are folded in
  // from the innermost one at the end, which keeps long chains flat.
  std::vector<Pending> pending;
  Expr left = operand(pending, min_power);
  // The current run of `+ -` (power 1) or `* /` (power 3) operands, `left`
  // first; folded when anything else follows.
  std::vector<Expr>& run = run_terms;
  std::vector<char>& ops = run_ops;
  const size_t run_base = run.size();
  uint8_t run_power = 0;
  auto close_run = [&] {
    if (run.size() == run_base) return;
    left = fold_chain(run, ops, run_base);
    run_power = 0;
  };
  while (!failed_ && !at_end()) {
    const Tok& t = toks_[pos_];
    if (!(t.kind == Tok::Kind::Op && t.op != '^' && (t.op == '+' || t.op == '-' ? 1 : 3) == run_power)) {
      close_run();
    }
    if (t.kind == Tok::Kind::FieldSuffix) {
      ++pos_;
      left = field_node(std::move(left), t.text);
      continue;
    }
    if (t.kind == Tok::Kind::LBracket) {
      ++pos_;
      left = index_suffix(std::move(left));
      continue;
    }
    const bool is_or = t.kind == Tok::Kind::OrOr || t.is_word("or");
    const bool is_and = t.kind == Tok::Kind::AndAnd || t.is_word("and");
    if (is_or || is_and) {
      if (min_power != 0) break;
      ++pos_;
      pending.push_back({is_or ? Pending::Op::Or : Pending::Op::And, std::move(left), {}});
      left = operand(pending, min_power);
      continue;
    }
    if (t.kind == Tok::Kind::Compare) {
      if (min_power != 0) break;
      ++pos_;
      left = compare_rest(std::move(left), t.text);
      continue;
    }
    if (t.kind == Tok::Kind::Question) {
      if (min_power != 0) break;
      ++pos_;
      if (!ternary_then(pending, std::move(left))) break;
      left = operand(pending, min_power);
      continue;
    }
    if (t.kind != Tok::Kind::Op) break;
    const uint8_t left_power = left_power_of(t.op);
    if (left_power == 0 || left_power < min_power) break;
    ++pos_;
    Expr right = right_operand(t.op == '^' ? 6 : left_power + 1);
    if (t.op == '^') {
      left = binary_node(t.op, std::move(left), std::move(right));
      continue;
    }
    if (run.size() == run_base) {
      run.push_back(std::move(left));
      ops.push_back(0);
      run_power = left_power;
    }
    run.push_back(std::move(right));
    ops.push_back(t.op);
  }
  close_run();
  if (failed_) return Expr();
  if (!pending.empty()) left = fold_pending(pending, std::move(left));
  return left;
}

// The right operand of a binary operator, read as expr_in(min_power) does.
// Most are one number or name that the next token ends (an operator binding
// less tightly, a closing bracket, a comma, the end), and those are taken
// without a frame of their own.
Expr Parser::right_operand(uint8_t min_power) {
  using K = Tok::Kind;
  if (depth_ < max_nesting_depth && pos_ < toks_.size()) {
    const Tok& t = toks_[pos_];
    const bool next_exists = pos_ + 1 < toks_.size();
    const Tok* next = next_exists ? &toks_[pos_ + 1] : nullptr;
    const bool plain = t.kind == K::Number ||
                       (t.kind == K::Path && !t.is_word("not") && !t.is_word("if") &&
                        !(next != nullptr && next->kind == K::LParen));
    if (plain) {
      bool ends = true;
      if (next != nullptr) {
        if (next->kind == K::FieldSuffix || next->kind == K::LBracket) {
          ends = false;
        } else if (next->kind == K::Op) {
          const uint8_t power = left_power_of(next->op);
          ends = power == 0 || power < min_power;
        }
      }
      if (ends) {
        ++pos_;
        return leaf_node(t);
      }
    }
  }
  return expr_in(min_power);
}

// Applies the operators waiting for the rest of the expression, innermost
// (last) first.
[[gnu::noinline]] Expr Parser::fold_pending(std::vector<Pending>& pending, Expr left) {
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    switch (it->op) {
      case Pending::Op::Not: {
        std::vector<Expr> args(1);
        args[0] = std::move(left);
        left = call_node("not", std::move(args));
        break;
      }
      case Pending::Op::And:
      case Pending::Op::Or: {
        std::vector<Expr> args(2);
        args[0] = std::move(it->left);
        args[1] = std::move(left);
        left = call_node(it->op == Pending::Op::And ? "and" : "or", std::move(args));
        break;
      }
      case Pending::Op::Ternary:
        left = if_else_node(std::move(it->left), std::move(it->then_value), std::move(left));
        break;
    }
  }
  return left;
}

[[gnu::noinline]] Expr Parser::field_node(Expr base, std::string_view name) {
  return field_node_of(std::move(base), name);
}

// After a comparison operator: its right operand binds tighter than the
// comparison, so comparisons chain to the left.
[[gnu::noinline]] Expr Parser::compare_rest(Expr left, std::string_view op) {
  std::vector<Expr> args(2);
  args[0] = std::move(left);
  args[1] = expr_in(1);
  return call_node(op, std::move(args));
}

// After `?`: the then-value and the `:`; queues the conditional for the
// else-part, which is the rest of the expression.
[[gnu::noinline]] bool Parser::ternary_then(std::vector<Pending>& pending, Expr cond) {
  Expr then_value = expr_in(0);
  if (failed_) return false;
  if (!peek_is(Tok::Kind::Colon)) {
    fail(ExprError::expected("`:` to close the ternary expression"));
    return false;
  }
  ++pos_;
  pending.push_back({Pending::Op::Ternary, std::move(cond), std::move(then_value)});
  return true;
}

Expr Parser::primary_in() {
  using K = Tok::Kind;
  if (at_end()) return fail(ExprError::empty());
  const Tok& t = toks_[pos_];
  switch (t.kind) {
    case K::Number:
      ++pos_;
      return leaf_node(t);
    case K::Imaginary:
      ++pos_;
      return leaf_node(t);
    case K::Text:
      ++pos_;
      return leaf_node(t);
    case K::Op:
      if (t.op != '-') return fail(ExprError::empty());
      ++pos_;
      return neg_node(expr_in(11));
    case K::Embedded:
      ++pos_;
      return embedded(t.text);
    case K::LParen: {
      ++pos_;
      Expr inner = expr_in(0);
      if (failed_) return Expr();
      if (!peek_is(K::RParen)) return fail(ExprError::unbalanced());
      ++pos_;
      return inner;
    }
    case K::LBracket:
      ++pos_;
      if (peek_is(K::RBracket)) {
        ++pos_;
        return array_node({});
      }
      return rows(expr_in(0), K::RBracket);
    case K::LBrace:
      ++pos_;
      return brace_form();
    case K::Path: {
      const bool call_follows = pos_ + 1 < toks_.size() && toks_[pos_ + 1].kind == K::LParen;
      if (t.is_word("not")) {
        ++pos_;
        return not_form();
      }
      if ((t.is_word("D") || t.is_word("der")) && call_follows) return fail_spelling(t.text);
      if (t.is_word("if")) {
        ++pos_;
        return if_form();
      }
      if (call_follows) return call_rest(t);
      ++pos_;
      return leaf_node(t);
    }
    default:
      return fail(ExprError::empty());
  }
}

// The forms below are kept out of line so that their locals do not widen the
// frames of expr_in and primary_in, which every nesting level pays for.

// After `[`: one item, optionally a range `lo:hi`, then plain items after
// commas, up to `]`.
[[gnu::noinline]] Expr Parser::index_suffix(Expr base) {
  std::vector<Expr> items;
  items.push_back(expr_in(0));
  if (failed_) return Expr();
  if (peek_is(Tok::Kind::Colon)) {
    ++pos_;
    std::vector<Expr> args(2);
    args[0] = std::move(items[0]);
    args[1] = expr_in(0);
    if (failed_) return Expr();
    items[0] = call_node(":", std::move(args));
  }
  for (;;) {
    if (peek_is(Tok::Kind::RBracket)) {
      ++pos_;
      break;
    }
    if (!peek_is(Tok::Kind::Comma)) return fail(ExprError::unbalanced());
    ++pos_;
    items.push_back(expr_in(0));
    if (failed_) return Expr();
  }
  return index_node(std::move(base), std::move(items));
}

// At the name of a call, with `(` next.
[[gnu::noinline]] Expr Parser::call_rest(const Tok& name) {
  pos_ += 2;
  std::vector<Expr> args;
  if (peek_is(Tok::Kind::RParen)) {
    ++pos_;
  } else {
    for (;;) {
      args.push_back(expr_in(0));
      if (failed_) return Expr();
      if (peek_is(Tok::Kind::Comma)) {
        ++pos_;
        continue;
      }
      if (!peek_is(Tok::Kind::RParen)) return fail(ExprError::unbalanced());
      ++pos_;
      break;
    }
  }
  if (name.text == "ifelse" && args.size() == 3)
    return if_else_node(std::move(args[0]), std::move(args[1]), std::move(args[2]));
  if (name.text == "edge" && args.size() == 1) return std::move(args[0]);
  return call_node(name.text, std::move(args));
}

// Array rows after the first element: `,` adds to the row, `;` starts the
// next one, `close` ends the array.
[[gnu::noinline]] Expr Parser::rows(Expr first, Tok::Kind close) {
  if (failed_) return Expr();
  std::vector<std::vector<Expr>> out(1);
  out.back().push_back(std::move(first));
  for (;;) {
    if (at_end()) return fail(ExprError::unbalanced());
    const Tok& t = toks_[pos_];
    if (t.kind == close) {
      ++pos_;
      break;
    }
    if (t.kind == Tok::Kind::Comma) {
      ++pos_;
    } else if (t.kind == Tok::Kind::Op && t.op == ';') {
      ++pos_;
      out.emplace_back();
    } else {
      return fail(ExprError::unbalanced());
    }
    out.back().push_back(expr_in(0));
    if (failed_) return Expr();
  }
  return array_node(std::move(out));
}

// After `{`: a comprehension `{ body for var in lo:hi }` or a brace array.
[[gnu::noinline]] Expr Parser::brace_form() {
  Expr body = expr_in(0);
  if (failed_) return Expr();
  if (at_end() || !toks_[pos_].is_word("for")) return rows(std::move(body), Tok::Kind::RBrace);
  ++pos_;
  if (at_end() || toks_[pos_].kind != Tok::Kind::Path ||
      toks_[pos_].text.find('.') != std::string_view::npos)
    return fail(ExprError::expected("a loop variable after `for`"));
  const std::string_view var = toks_[pos_].text;
  ++pos_;
  if (!keyword("in")) return Expr();
  Expr lo = expr_in(0);
  if (failed_) return Expr();
  if (!peek_is(Tok::Kind::Colon)) return fail(ExprError::expected("`:` in the comprehension range"));
  ++pos_;
  Expr hi = expr_in(0);
  if (failed_) return Expr();
  if (!peek_is(Tok::Kind::RBrace)) return fail(ExprError::unbalanced());
  ++pos_;
  return comprehension_node(std::move(body), var, std::move(lo), std::move(hi));
}

// After `if`: cond then value {elseif cond then value} else value, nested
// from the last branch.
[[gnu::noinline]] Expr Parser::if_form() {
  std::vector<std::pair<Expr, Expr>> branches;
  for (;;) {
    Expr cond = expr_in(0);
    if (failed_ || !keyword("then")) return Expr();
    Expr value = expr_in(0);
    if (failed_) return Expr();
    branches.emplace_back(std::move(cond), std::move(value));
    if (at_end() || !toks_[pos_].is_word("elseif")) break;
    ++pos_;
  }
  if (!keyword("else")) return Expr();
  Expr result = expr_in(0);
  if (failed_) return Expr();
  for (auto it = branches.rbegin(); it != branches.rend(); ++it)
    result = if_else_node(std::move(it->first), std::move(it->second), std::move(result));
  return result;
}

[[gnu::noinline]] Expr Parser::embedded(std::string_view text) {
  // The inner text continues the nesting of this level.
  auto inner = parse_at(text, depth_);
  if (!inner.ok()) return fail(std::move(inner).error());
  std::vector<Expr> args(1);
  args[0] = std::move(inner).value();
  return call_node("@", std::move(args));
}

[[gnu::noinline]] Expr Parser::not_form() {
  std::vector<Expr> args(1);
  args[0] = expr_in(0);
  return call_node("not", std::move(args));
}

[[gnu::noinline]] Expr Parser::fail_spelling(std::string_view found) {
  return fail(ExprError::derivative_spelling(std::string(found)));
}

// Numbers, imaginary numbers, text literals and names without a call.
[[gnu::noinline]] Expr Parser::leaf_node(const Tok& t) {
  if (t.kind == Tok::Kind::Number) return num_node(t.value);
  if (t.kind == Tok::Kind::Imaginary) {
    std::vector<Expr> args(2);
    args[0] = num_node(0.0);
    args[1] = num_node(t.value);
    return call_node("complex", std::move(args));
  }
  if (t.kind == Tok::Kind::Text) return str_node(t.text);
  const std::string_view w = t.text;
  // The constant words are one to five bytes long and start with one of
  // these letters; any other name is a reference without comparing further.
  if (w.size() <= 5) {
    switch (w[0]) {
      case 'p':
        if (w == "pi") return num_node(3.141592653589793);
        break;
      case 'e':
        if (w == "e") return num_node(2.718281828459045);
        break;
      case 'I':
      case 'i':
        if (w == "Inf" || w == "inf") return num_node(std::numeric_limits<double>::infinity());
        break;
      case 'N':
      case 'n':
        if (w == "NaN" || w == "nan") return num_node(std::numeric_limits<double>::quiet_NaN());
        break;
      case 't':
        if (w == "true") return bool_node(true);
        break;
      case 'f':
        if (w == "false") return bool_node(false);
        break;
      default:
        break;
    }
  }
  return ref_node(t, toks_.data());
}

namespace {

// The token block of an outermost parse, kept for the next one on the
// thread (an embedded text is parsed while its enclosing block is in use, so
// it takes a block of its own).
thread_local TokBuffer outer_tokens;

Result<Expr, ExprError> parse_tokens(std::string_view text, std::span<const Tok> toks,
                                     uint32_t depth) {
  if (toks.empty()) return err(ExprError::empty());
  Parser p(toks, depth);
  KIVO_TRY_ASSIGN(Expr e, p.expr(0));
  if (!p.at_end()) return err(ExprError::trailing(std::string(trim(text))));
  return e;
}

// A hash of a whole text, eight bytes at a step.
uint64_t whole_text_hash(std::string_view t) {
  uint64_t h = t.size();
  size_t i = 0;
  for (; i + 8 <= t.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, t.data() + i, 8);
    h = mix(h, w);
  }
  uint64_t tail = 0;
  if (i < t.size()) std::memcpy(&tail, t.data() + i, t.size() - i);
  return mix(h, tail);
}

Result<Expr, ExprError> parse_fresh(std::string_view text);

// The leaf of a text that is one plain leaf and nothing else: a run of up
// to 15 decimal digits (an integer a double holds exactly), or a name of
// ASCII letters, digits and lone underscores without a dot that the parser
// does not read as a word of its own, with ASCII white space around it. The
// node is the one a full parse gives; any other text is left to that parse.
// Equation sides such as "0" or "x12" are most of a large document's texts.
std::optional<Expr> plain_leaf(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && kLexBytes[static_cast<unsigned char>(text[i])] == kLexSpace) ++i;
  const size_t start = i;
  while (i < n && kLexBytes[static_cast<unsigned char>(text[i])] == kLexWord) ++i;
  const size_t end = i;
  while (i < n && kLexBytes[static_cast<unsigned char>(text[i])] == kLexSpace) ++i;
  if (i != n || start == end) return std::nullopt;
  const std::string_view word = text.substr(start, end - start);
  if (ascii_digit(static_cast<unsigned char>(word[0]))) {
    if (word.size() > 15) return std::nullopt;
    uint64_t v = 0;
    for (const char c : word) {
      if (!ascii_digit(static_cast<unsigned char>(c))) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return num_node(static_cast<double>(v));
  }
  if (word.find("__") != std::string_view::npos) return std::nullopt;
  static constexpr std::string_view kWords[] = {"pi",  "e",   "Inf",  "inf",   "NaN",
                                                "nan", "true", "false", "not", "if"};
  for (const std::string_view w : kWords)
    if (word == w) return std::nullopt;
  return ref_node(Tok{Tok::Kind::Path, 0, 0.0, word}, nullptr);
}

Result<Expr, ExprError> parse_at(std::string_view text, uint32_t depth) {
  if (depth > 0) {
    TokBuffer toks;
    KIVO_TRY(lex_into(text, toks));
    return parse_tokens(text, toks.tokens(), depth);
  }
  if (std::optional<Expr> leaf = plain_leaf(text)) {
    if (shared_tables != nullptr) shared_tables->place_unplaced();
    return *std::move(leaf);
  }
  // Texts beyond a line or two rarely repeat and would only fill the table.
  constexpr size_t kLongestKept = 4096;
  SharedNodes::Tables* t = shared_tables;
  if (t == nullptr || text.size() > kLongestKept) return parse_fresh(text);
  if (!t->texts_worth_keeping()) return parse_fresh(text);
  const uint64_t hash = whole_text_hash(text);
  if (const Expr* known = t->find_text(hash, text)) {
    t->count_text_lookup(true, text.size());
    return *known;
  }
  auto r = parse_fresh(text);
  // Failures are not kept: they are rare and their texts may be huge.
  if (r.ok()) t->add_text(hash, text, *r);
  t->count_text_lookup(false, text.size());
  return r;
}

// An outermost parse, without the table of texts.
Result<Expr, ExprError> parse_fresh(std::string_view text) {
  const uint32_t depth = 0;
  TokBuffer& toks = outer_tokens;
  auto lexed = lex_into(text, toks);
  if (lexed.ok()) prefetch_leaf_slots(toks.tokens());
  auto r = lexed.ok() ? parse_tokens(text, toks.tokens(), depth) : err(std::move(lexed).error());
  name_keys_of = nullptr;
  if (shared_tables != nullptr) shared_tables->place_unplaced();
  // One huge text should not pin its block for the life of the thread.
  toks.shrink(65536);
  if (name_keys.size() > 65536) name_keys = {};
  if (run_terms.empty() && run_terms.capacity() > 65536) {
    run_terms = {};
    run_ops = {};
  }
  return r;
}

// The equation text of a line: without a trailing quoted description when
// the line has one, else the line as given.
std::string_view without_description(std::string_view line) {
  // Nearly every line has no quote at all; one fast scan says so.
  if (line.empty() || std::memchr(line.data(), '"', line.size()) == nullptr) return line;
  const std::string_view t = trim_end(line);
  const size_t close = t.rfind('"');
  if (close == std::string_view::npos || close == 0) return line;
  const size_t open = t.rfind('"', close - 1);
  if (open == std::string_view::npos || open == 0 || close - open < 2) return line;
  const std::string_view before = t.substr(0, open);
  if (trim_end(before).empty() || !ends_with_space(before)) return line;
  return trim_end(before);
}

}  // namespace

Result<Expr, ExprError> parse(std::string_view text) { return parse_at(text, 0); }

Result<std::pair<Expr, Expr>, ExprError> parse_equation(std::string_view line) {
  const std::string_view text = without_description(line);
  if (text.empty() || decode_at(text, 0).len >= text.size()) return err(ExprError::empty());
  // `=` and the characters it is compared with are ASCII, which never occurs
  // inside a multi-byte UTF-8 sequence, so the scan can go byte by byte. It
  // jumps from one `=` to the next and adds up the bracket depth of the
  // bytes in between with one table lookup each.
  static constexpr std::array<int8_t, 256> kDepthStep = [] {
    std::array<int8_t, 256> t{};
    t[static_cast<unsigned char>('(')] = t[static_cast<unsigned char>('[')] = 1;
    t[static_cast<unsigned char>(')')] = t[static_cast<unsigned char>(']')] = -1;
    return t;
  }();
  long depth = 0;
  size_t split = std::string_view::npos;
  for (size_t from = 0; from < text.size();) {
    const void* found = std::memchr(text.data() + from, '=', text.size() - from);
    if (found == nullptr) break;
    const size_t i = static_cast<size_t>(static_cast<const char*>(found) - text.data());
    for (size_t k = from; k < i; ++k) depth += kDepthStep[static_cast<unsigned char>(text[k])];
    from = i + 1;
    if (depth != 0) continue;
    const char prev = i > 0 ? text[i - 1] : '\0';
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (prev != '<' && prev != '=' && prev != '>' && prev != '!' && next != '=') {
      split = i;
      break;
    }
  }
  if (split == std::string_view::npos) return err(ExprError::empty());
  KIVO_TRY_ASSIGN(Expr left, parse(text.substr(0, split)));
  KIVO_TRY_ASSIGN(Expr right, parse(text.substr(split + 1)));
  return std::pair<Expr, Expr>(std::move(left), std::move(right));
}

}  // namespace kivo_syntax::expr
