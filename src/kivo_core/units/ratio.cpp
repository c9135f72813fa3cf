// Exact 32-bit fractions: reduction, checked arithmetic, decimal literals.
#include "kivo_core/units/ratio.hpp"

#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace kivo_core::units::ratio {
namespace {

// Reduces 64-bit fractions to 32-bit ones, does arithmetic on them and reads decimal literals.
// Results go through checked_create, which rejects a zero denominator and leaves lowest terms,
// sign and range to reduce; only the integer shortcuts in checked_add and checked_sub build a
// Ratio directly. The throwing operations call their checked twins and pass the outcome to unwrap.
// from_decimal trims its text, collects digits and powers of ten in 64 bits, then ends in
// checked_create as well. No state is shared, so calls may come in any order.
constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

bool fits_i32(int64_t v) { return v >= kI32Min && v <= kI32Max; }

// Euclid's algorithm; when a < b the first round merely swaps them. For 4 and 6 the pairs run
// (4,6), (6,4), (4,2), (2,0), giving 2. The result is non-zero unless both inputs are zero, so
// reduce can divide by it.
uint64_t gcd_u64(uint64_t a, uint64_t b) {
  while (b != 0) {
    uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Negates in unsigned arithmetic, where wrapping is defined; a signed -v would overflow for
// INT64_MIN, whose magnitude 2^63 does fit in uint64_t.
uint64_t magnitude(int64_t v) {
  // Well defined for INT64_MIN too.
  return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// Reduction of an arbitrary 64-bit fraction with den != 0. The reduced
// magnitudes are at most 2^63, so they are compared before any narrowing.
std::optional<std::pair<int32_t, int32_t>> reduce(int64_t num, int64_t den) {
  if (num == 0) return std::pair<int32_t, int32_t>{0, 1};
  uint64_t n = magnitude(num);
  uint64_t d = magnitude(den);
  uint64_t g = gcd_u64(n, d);
  n /= g;
  d /= g;
  // The sign moves to the numerator and d stays positive: 4/-6 has n = 4, d = 6, g = 2 and ends as
  // -2/3.
  bool negative = (num < 0) != (den < 0);
  if (d > static_cast<uint64_t>(kI32Max)) return std::nullopt;
  // The negative side reaches one further: magnitude 2^31 is accepted with a minus sign and
  // refused without one, so INT32_MIN/1 passes and INT32_MIN/-1 gives nothing.
  if (negative ? n > static_cast<uint64_t>(kI32Max) + 1 : n > static_cast<uint64_t>(kI32Max))
    return std::nullopt;
  int64_t sn = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
  return std::pair<int32_t, int32_t>{static_cast<int32_t>(sn), static_cast<int32_t>(d)};
}

Ratio unwrap(std::optional<Ratio> r, const char* what) {
  if (!r) throw std::logic_error(std::string("Ratio ") + what + " is not representable in 32 bits");
  return *r;
}

// True for an empty view. That lets from_decimal accept ".5" and "5.", but it must test separately
// for a missing exponent or for no digits at all.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// 10^e in 64 bits; nothing on overflow.
std::optional<int64_t> pow10_checked(int64_t e) {
  // 10^18 is the largest power that fits. The loop returns at the first overflow, so even an
  // exponent of two billion costs only 19 multiplications.
  int64_t v = 1;
  for (int64_t i = 0; i < e; ++i) {
    if (__builtin_mul_overflow(v, int64_t{10}, &v)) return std::nullopt;
  }
  return v;
}

// Decodes the code point starting at s[i]; len is its byte count. Malformed
// sequences decode as a single byte that is not white space.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the sequence length. A continuation byte (10xxxxxx) matches no
  // pattern and yields 0, which takes the malformed path together with sequences cut off by the
  // end of the text.
  size_t need = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (need == 0 || i + need > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = need == 1 ? b : need == 2 ? (b & 0x1F) : need == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < need; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 80 83 goes 0x2, 0x80, 0x2003.
    cp = (cp << 6) | (c & 0x3F);
  }
  len = need;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

// The result is a view into the caller's text, so that text must outlive it. Blank input gives an
// empty view.
std::string_view trim_white_space(std::string_view text) {
  size_t len = 0;
  while (!text.empty() && is_white_space(decode_at(text, 0, len))) text.remove_prefix(len);
  while (!text.empty()) {
    // Start of the last code point: step back over at most three
    // continuation bytes.
    size_t start = text.size() - 1;
    for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80;
         ++k)
      --start;
    char32_t cp = decode_at(text, start, len);
    // The decoded code point must end exactly where the view ends. In a space followed by a stray
    // 0x80, start steps back to the space but len is 1, so trimming stops instead of removing the
    // wrong byte.
    if (start + len != text.size() || !is_white_space(cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

Ratio Ratio::create(int32_t num, int32_t den) {
  // Tested here so that a zero denominator gets its own message; checked_create returns nothing
  // for it just as it does for a range failure.
  if (den == 0) throw std::logic_error("Ratio denominator must be non-zero");
  return unwrap(checked_create(num, den), "value");
}

std::optional<Ratio> Ratio::checked_create(int64_t num, int64_t den) {
  if (den == 0) return std::nullopt;
  auto r = reduce(num, den);
  if (!r) return std::nullopt;
  return Ratio(r->first, r->second);
}

// a/b + c/d = (a·d + c·b) / (b·d). Each product is below 2^62 in magnitude
// (denominators are below 2^31), so the 64-bit sum cannot overflow.
std::optional<Ratio> Ratio::checked_add(Ratio o) const {
  // Integer exponents are the common case and need no reduction.
  if (den_ == 1 && o.den_ == 1) {
    const int64_t n = int64_t{num_} + o.num_;
    if (!fits_i32(n)) return std::nullopt;
    return Ratio(static_cast<int32_t>(n), 1);
  }
  // 1/6 + 1/3 becomes (3 + 6)/18 = 9/18, which reduces to 1/2.
  int64_t n = int64_t{num_} * o.den_ + int64_t{o.num_} * den_;
  int64_t d = int64_t{den_} * o.den_;
  return checked_create(n, d);
}

// Widened before negating, because -INT32_MIN overflows in 32 bits; as 2^31 in 64 bits it is
// simply refused by reduce.
std::optional<Ratio> Ratio::checked_neg() const { return checked_create(-int64_t{num_}, den_); }

std::optional<Ratio> Ratio::checked_sub(Ratio o) const {
  if (den_ == 1 && o.den_ == 1) {
    const int64_t n = int64_t{num_} - o.num_;
    if (!fits_i32(n)) return std::nullopt;
    return Ratio(static_cast<int32_t>(n), 1);
  }
  int64_t n = int64_t{num_} * o.den_ - int64_t{o.num_} * den_;
  int64_t d = int64_t{den_} * o.den_;
  return checked_create(n, d);
}

std::optional<Ratio> Ratio::checked_mul(Ratio o) const {
  return checked_create(int64_t{num_} * o.num_, int64_t{den_} * o.den_);
}

Ratio Ratio::add(Ratio o) const { return unwrap(checked_add(o), "sum"); }
Ratio Ratio::sub(Ratio o) const { return unwrap(checked_sub(o), "difference"); }
Ratio Ratio::mul(Ratio o) const { return unwrap(checked_mul(o), "product"); }
Ratio Ratio::neg() const { return unwrap(checked_neg(), "negation"); }

std::optional<Ratio> Ratio::from_decimal(std::string_view text) {
  std::string_view s = trim_white_space(text);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  // Takes one sign only: "+-1" leaves "-1", whose minus then fails all_digits.
  if (s.front() == '-' || s.front() == '+') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }

  int64_t exp10 = 0;
  // The exponent is cut off before the point is searched for, so the point in "1e5.0" lands in the
  // exponent and fails the digit test.
  if (size_t e = s.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view ex = s.substr(e + 1);
    s = s.substr(0, e);
    bool exp_negative = false;
    if (!ex.empty() && (ex.front() == '-' || ex.front() == '+')) {
      exp_negative = ex.front() == '-';
      ex.remove_prefix(1);
    }
    if (ex.empty() || !all_digits(ex)) return std::nullopt;
    int64_t v = 0;
    for (char c : ex) {
      v = v * 10 + (c - '0');
      // Checked on each digit so that a long exponent cannot overflow v. 2^31 is let through here
      // because it is valid once negated; the range test below refuses it when positive.
      if (v > kI32Max + 1) return std::nullopt;
    }
    v = exp_negative ? -v : v;
    if (!fits_i32(v)) return std::nullopt;
    exp10 = v;
  }

  std::string_view int_part = s, frac_part;
  if (size_t dot = s.find('.'); dot != std::string_view::npos) {
    int_part = s.substr(0, dot);
    frac_part = s.substr(dot + 1);
  }
  if (!all_digits(int_part) || !all_digits(frac_part)) return std::nullopt;
  if (int_part.empty() && frac_part.empty()) return std::nullopt;

  int64_t digits = 0;
  // Both parts are read as one integer and the point becomes a power of ten in the denominator.
  // "2.5e1" gives digits 25 over 10, the exponent makes it 250/10, and reduction leaves 25/1.
  for (std::string_view part : {int_part, frac_part}) {
    for (char c : part) {
      if (__builtin_mul_overflow(digits, int64_t{10}, &digits)) return std::nullopt;
      if (__builtin_add_overflow(digits, int64_t{c - '0'}, &digits)) return std::nullopt;
    }
  }
  auto den = pow10_checked(static_cast<int64_t>(frac_part.size()));
  if (!den) return std::nullopt;
  int64_t d = *den;
  // A negative exponent scales the denominator instead, keeping the value exact: "1e-3" is 1/1000.
  if (exp10 >= 0) {
    auto f = pow10_checked(exp10);
    if (!f || __builtin_mul_overflow(digits, *f, &digits)) return std::nullopt;
  } else {
    auto f = pow10_checked(-exp10);
    if (!f || __builtin_mul_overflow(d, *f, &d)) return std::nullopt;
  }
  // Applying the sign last lets "-2147483648" through: its digits exceed INT32_MAX but fit in 64
  // bits, and the negated value is in range.
  int64_t n = negative ? -digits : digits;
  if (!fits_i32(n) || !fits_i32(d)) return std::nullopt;
  return checked_create(n, d);
}

std::string to_text(Ratio r) {
  if (r.den() == 1) return fmt::format("{}", r.num());
  return fmt::format("{}/{}", r.num(), r.den());
}

}  // namespace kivo_core::units::ratio
