// The arithmetic of evaluation, one definition for the tree walk and the
// tapes, so both give the same bits even when both operands are NaN.
#pragma once

#include <cmath>

namespace kivo_eval::arith {

// When both operands of an SSE operation are NaN the result is the first
// operand's NaN (quieted). The compiler may commute the operands of + and *,
// differently in every place it inlines them, so the operand order is fixed
// here with one instruction per operation: every path then returns the left
// operand's NaN, sign and payload included.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
inline double add(double a, double b) {
  asm("addsd %1, %0" : "+x"(a) : "x"(b));
  return a;
}
inline double sub(double a, double b) {
  asm("subsd %1, %0" : "+x"(a) : "x"(b));
  return a;
}
inline double mul(double a, double b) {
  asm("mulsd %1, %0" : "+x"(a) : "x"(b));
  return a;
}
inline double div(double a, double b) {
  asm("divsd %1, %0" : "+x"(a) : "x"(b));
  return a;
}
#else
inline double add(double a, double b) { return a + b; }
inline double sub(double a, double b) { return a - b; }
inline double mul(double a, double b) { return a * b; }
inline double div(double a, double b) { return a / b; }
#endif

inline double neg(double a) { return -a; }
inline double pow(double a, double b) { return std::pow(a, b); }

}  // namespace kivo_eval::arith
