// Stream operators: inStream, actualStream and smoothActualStream in the
// residual rows become expressions over the mixing expressions and port flows
// recorded while connections were flattened.
#pragma once

#include "kivo_core/rexpr.hpp"
#include "kivo_flat/flat/types.hpp"

namespace kivo_flat::flat::stream {

using kivo_core::RExpr;
using kivo_core::SymId;
using types::Flat;
using types::OrderedMap;

// Rewrites every row of eqs; nothing when stream_in is empty. The folded
// copy is left to parameter folding. Never fails.
void lower_stream_ops(Flat& flat);

// One row, in place. A call is replaced when its first argument is a stream
// symbol with a mixing expression m:
//   inStream(x)                  m
//   actualStream(x)              ifelse(>=(f, 0), m, x)          (f the port flow)
//   smoothActualStream(x[, eps]) smoothUpwind(f, m, x, eps)      (eps 0.0001 when absent)
// Without a flow entry the last two also become m. Other calls stay, with
// their arguments rewritten.
void rewrite_stream(RExpr& row, const OrderedMap<SymId, RExpr>& stream_in,
                    const OrderedMap<SymId, SymId>& stream_flow);

}  // namespace kivo_flat::flat::stream
