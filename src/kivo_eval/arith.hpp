// The arithmetic of evaluation, one definition for the tree walk and the
// tapes, so both give the same bits even when both operands are NaN.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace kivo_eval::arith {

// When both operands of an SSE operation are NaN the result is the first
// operand's NaN (quieted). The compiler may commute the operands of + and *,
// differently in every place it inlines them, so the operand order is fixed
// here with one instruction per operation: every path then returns the left
// operand's NaN, sign and payload included. A Pair holds two values that
// take the same operations lane by lane, with the same rule in each lane.
using Pair = double __attribute__((vector_size(16)));
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KIVO_ARITH_OP(name, insn)                  \
  inline double name(double a, double b) {         \
    asm(insn "sd %1, %0" : "+x"(a) : "x"(b));      \
    return a;                                      \
  }                                                \
  inline Pair name(Pair a, Pair b) {               \
    asm(insn "pd %1, %0" : "+x"(a) : "x"(b));      \
    return a;                                      \
  }
KIVO_ARITH_OP(add, "add")
KIVO_ARITH_OP(sub, "sub")
KIVO_ARITH_OP(mul, "mul")
KIVO_ARITH_OP(div, "div")
#undef KIVO_ARITH_OP

// The value, unknown to the compiler from here on.
inline double opaque(double a) {
  asm("" : "+x"(a));
  return a;
}
#else
inline double add(double a, double b) { return a + b; }
inline double sub(double a, double b) { return a - b; }
inline double mul(double a, double b) { return a * b; }
inline double div(double a, double b) { return a / b; }
inline Pair add(Pair a, Pair b) { return a + b; }
inline Pair sub(Pair a, Pair b) { return a - b; }
inline Pair mul(Pair a, Pair b) { return a * b; }
inline Pair div(Pair a, Pair b) { return a / b; }
inline double opaque(double a) {
  volatile double v = a;
  return v;
}
#endif

inline double neg(double a) { return -a; }
inline Pair neg(Pair a) { return -a; }

// The power is the platform's pow. A square, the most common power in
// models, skips the call where its value is known without it: pow is within
// about 0.52 units in the last place of the exact value, so wherever the
// exact square lies within 0.375 units of the rounded product a*a, pow(a, 2)
// cannot be any other double than that product. Only squares close to a
// halfway point between two doubles (about a quarter of them) still call
// pow, which there may round the other way. The exact error of the product
// comes from fma; the product must be a normal number far enough above the
// smallest that the error is exact, and finite.
inline double pow(double a, double b) {
  if (b == 2.0) {
    const double p = mul(a, a);
    constexpr uint64_t exponent_mask = 0x7ff0000000000000u;
    const uint64_t exponent = std::bit_cast<uint64_t>(p) & exponent_mask;
    if (exponent >= (uint64_t{107} << 52) && exponent != exponent_mask) {
      const double ulp = std::bit_cast<double>(exponent - (uint64_t{52} << 52));
      if (std::fabs(std::fma(a, a, -p)) <= 0.375 * ulp) return p;
    }
  }
  // The compiler would write pow(a, 2.0) as a*a here, where it knows the
  // exponent.
  return std::pow(a, opaque(b));
}

}  // namespace kivo_eval::arith
