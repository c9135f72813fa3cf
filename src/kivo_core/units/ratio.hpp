// Ratio: an exact fraction of two 32-bit integers, the exponent type of
// physical dimensions (a square root of an area must give exactly a length).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kivo_core::units::ratio {

// Always in lowest terms with a positive denominator, and zero is 0/1, so two
// ratios are equal exactly when their fields are equal.
//
// Overflow: sums and products are formed in 64 bits and reduced there, so a
// result is only rejected when the reduced fraction itself does not fit in
// 32 bits. The checked_* operations report that as nothing, for callers that
// turn it into an input error (the unit evaluator's bad-exponent failure);
// the plain operations treat it as a broken invariant and throw
// std::logic_error, like a zero denominator.
class Ratio {
 public:
  constexpr Ratio() = default;

  // The reduced num/den; throws std::logic_error with "Ratio denominator must
  // be non-zero" for den == 0, and for the one unrepresentable case
  // INT32_MIN / -1.
  static Ratio create(int32_t num, int32_t den);
  // The integer n as n/1.
  static constexpr Ratio integer(int32_t n) { return Ratio(n, 1); }
  // The reduced num/den when it fits in 32 bits; nothing otherwise and for
  // den == 0.
  static std::optional<Ratio> checked_create(int64_t num, int64_t den);
  // The exact value of a finite decimal literal ("0.5", "-2.5e1", ".5"), or
  // nothing when the text is not one or its fraction does not fit in 32 bits
  // before reduction ("0.1e-9").
  static std::optional<Ratio> from_decimal(std::string_view text);

  constexpr int32_t num() const { return num_; }
  constexpr int32_t den() const { return den_; }
  constexpr bool is_zero() const { return num_ == 0; }
  constexpr bool is_integer() const { return den_ == 1; }
  double to_double() const { return static_cast<double>(num_) / static_cast<double>(den_); }

  Ratio add(Ratio other) const;
  Ratio sub(Ratio other) const;
  Ratio mul(Ratio other) const;
  Ratio neg() const;

  std::optional<Ratio> checked_add(Ratio other) const;
  std::optional<Ratio> checked_sub(Ratio other) const;
  std::optional<Ratio> checked_mul(Ratio other) const;
  std::optional<Ratio> checked_neg() const;

  friend constexpr bool operator==(Ratio, Ratio) = default;

 private:
  constexpr Ratio(int32_t num, int32_t den) : num_(num), den_(den) {}

  int32_t num_ = 0;
  int32_t den_ = 1;
};

// "3" when the denominator is 1, else "-3/4".
std::string to_text(Ratio r);

// White space at both ends removed: ASCII white space and the other Unicode
// White_Space code points, as unit texts and decimal literals are trimmed.
std::string_view trim_white_space(std::string_view text);

}  // namespace kivo_core::units::ratio

namespace kivo_core::units {
using ratio::Ratio;
}

template <>
struct fmt::formatter<kivo_core::units::ratio::Ratio> : fmt::formatter<std::string_view> {
  auto format(kivo_core::units::ratio::Ratio r, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(to_text(r), ctx);
  }
};
