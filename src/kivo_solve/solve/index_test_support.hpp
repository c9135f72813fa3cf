// Short expression builders for the tests of index reduction.
#pragma once

#include <utility>

#include "kivo_structure/test_support.hpp"

namespace kivo_solve::solve::index_test_support {

using kivo_core::SymId;
using kivo_core::rexpr::RExpr;

// Each builder forwards to one RExpr factory and moves its operands in, so nested test expressions
// read like formulas. D(s) is the first derivative of s unless an order k is given, and sq(a) is a
// power with the constant exponent 2, not a product.
inline RExpr D(SymId s, uint32_t k = 1) { return RExpr::der(s, k); }
inline RExpr add(RExpr a, RExpr b) { return RExpr::add(std::move(a), std::move(b)); }
inline RExpr sub(RExpr a, RExpr b) { return RExpr::sub(std::move(a), std::move(b)); }
inline RExpr mul(RExpr a, RExpr b) { return RExpr::mul(std::move(a), std::move(b)); }
inline RExpr dv(RExpr a, RExpr b) { return RExpr::div(std::move(a), std::move(b)); }
inline RExpr pw(RExpr a, RExpr b) { return RExpr::pow(std::move(a), std::move(b)); }
inline RExpr sq(RExpr a) { return RExpr::pow(std::move(a), RExpr::constant(2)); }
inline RExpr fn(const char* name, RExpr u) { return RExpr::call(name, {std::move(u)}); }

}  // namespace kivo_solve::solve::index_test_support
