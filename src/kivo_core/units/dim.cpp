// Dimension arithmetic over exact exponents and its text form.
#include "kivo_core/units/dim.hpp"

#include <stdexcept>

#include "kivo_core/units/table.hpp"

namespace kivo_core::units::dim {
namespace {

// Multiplying, dividing and raising dimensions comes down to adding, subtracting and scaling exact
// exponents slot by slot. The checked functions do the work and return nothing when an exponent
// cannot be represented; the plain ones pass that result through unwrap, which throws instead. A
// wild result is built afresh by Dim::wildcard, so no operand's exponents leak into it and wild
// values compare equal.
template <class Op>
std::optional<Dim> slotwise(const Dim& a, const Dim& b, Op op) {
  if (a.wild || b.wild) return Dim::wildcard();
  Dim out;
  for (size_t i = 0; i < kSlots; ++i) {
    auto r = op(a.exps[i], b.exps[i]);
    // One unrepresentable slot discards the whole result, so no half-filled Dim gets out.
    if (!r) return std::nullopt;
    out.exps[i] = *r;
  }
  return out;
}

Dim unwrap(std::optional<Dim> d) {
  if (!d) throw std::logic_error("Dim exponent is not representable in 32 bits");
  return *d;
}

}  // namespace

std::optional<Dim> Dim::base(std::string_view symbol) {
  auto slot = table::base_slot_of(symbol);
  if (!slot) return std::nullopt;
  Dim d;
  d.exps[*slot] = Ratio::integer(1);
  return d;
}

bool Dim::is_dimensionless() const {
  // A wild value stores zero exponents too, so without this test it would pass as dimensionless.
  if (wild) return false;
  for (const Ratio& r : exps)
    if (!r.is_zero()) return false;
  return true;
}

// Not transitive: m and s each agree with a wild dimension but not with each other.
bool consistent(const Dim& a, const Dim& b) { return a.wild || b.wild || a.exps == b.exps; }

std::optional<Dim> checked_mul(const Dim& a, const Dim& b) {
  return slotwise(a, b, [](Ratio x, Ratio y) { return x.checked_add(y); });
}

std::optional<Dim> checked_div(const Dim& a, const Dim& b) {
  return slotwise(a, b, [](Ratio x, Ratio y) { return x.checked_sub(y); });
}

std::optional<Dim> checked_pow(const Dim& d, Ratio r) {
  // Must come before the wild test, or a wild d to the power 0 would stay wild.
  if (r.is_zero()) return Dim::dimensionless();
  if (d.wild) return Dim::wildcard();
  Dim out;
  for (size_t i = 0; i < kSlots; ++i) {
    auto e = d.exps[i].checked_mul(r);
    if (!e) return std::nullopt;
    out.exps[i] = *e;
  }
  return out;
}

std::optional<Dim> checked_powi(const Dim& d, int32_t n) {
  return checked_pow(d, Ratio::integer(n));
}

Dim mul(const Dim& a, const Dim& b) { return unwrap(checked_mul(a, b)); }
Dim div(const Dim& a, const Dim& b) { return unwrap(checked_div(a, b)); }
Dim pow(const Dim& d, Ratio r) { return unwrap(checked_pow(d, r)); }
Dim powi(const Dim& d, int32_t n) { return unwrap(checked_powi(d, n)); }

std::string to_text(const Dim& d) {
  if (d.wild) return "*";
  if (d.is_dimensionless()) return "1";
  std::string numer, denom;
  for (size_t i = 0; i < kSlots; ++i) {
    const Ratio e = d.exps[i];
    if (e.is_zero()) continue;
    std::string_view sym = table::kBaseSymbols[i];
    // The magnitude of the numerator; widened because -INT32_MIN is not an
    // int32_t.
    const int64_t mag = e.num() < 0 ? -int64_t{e.num()} : int64_t{e.num()};
    std::string part;
    if (mag == 1 && e.den() == 1)
      part = sym;
    else if (e.den() == 1)
      part = fmt::format("{}^{}", sym, mag);
    else
      part = fmt::format("{}^({}/{})", sym, mag, e.den());
    // The sign only picks the string: m^-1 and s^-2 collect as "/m/s^2" in denom, while numer
    // takes "*" between its parts.
    if (e.num() > 0) {
      if (!numer.empty()) numer += '*';
      numer += part;
    } else {
      denom += '/';
      denom += part;
    }
  }
  // With s^-1 alone, denom is "/s" and this gives "1/s".
  if (numer.empty()) numer = "1";
  return numer + denom;
}

}  // namespace kivo_core::units::dim
