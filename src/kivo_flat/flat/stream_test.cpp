// Tests of stream-operator lowering: exact replacement trees and the calls
// that stay.
#include "kivo_flat/flat/stream.hpp"

#include <gtest/gtest.h>

#include "kivo_flat/diff/diff_test_support.hpp"

namespace kivo_flat::flat::stream {
namespace {

using namespace kivo_flat::diff::testing;

TEST(StreamOps, ReplacementsAndCallsThatStay) {
  Flat f;
  const SymId h = f.symbols.intern({"a", "h"});
  const SymId g = f.symbols.intern({"b", "h"});  // a stream symbol without a flow entry
  const SymId mf = f.symbols.intern({"a", "m_flow"});
  const SymId hx = f.symbols.intern({"c", "h"});  // no mixing entry
  const SymId y = f.symbols.intern("y");
  const RExpr mix = div(RExpr::sym(y), C(2));
  f.stream_in.insert({h, mix});
  f.stream_in.insert({g, RExpr::sym(y)});
  f.stream_flow.insert({h, mf});
  auto S = [](SymId s) { return RExpr::sym(s); };
  struct Case {
    RExpr row;
    std::string out;
  };
  const std::vector<Case> cases = {
      {call("inStream", {S(h)}), "(y / 2)"},
      {call("actualStream", {S(h)}), "ifelse(>=(a.m_flow, 0), (y / 2), a.h)"},
      {call("smoothActualStream", {S(h)}), "smoothUpwind(a.m_flow, (y / 2), a.h, 0.0001)"},
      {call("smoothActualStream", {S(h), C(1e-6)}), "smoothUpwind(a.m_flow, (y / 2), a.h, 0.000001)"},
      {call("actualStream", {S(g)}), "y"},
      {call("smoothActualStream", {S(g)}), "y"},
      {call("inStream", {S(hx)}), "inStream(c.h)"},
      {call("inStream", {add(S(h), C(1))}), "inStream((a.h + 1))"},
      {call("inStream", {S(h), C(2)}), "inStream(a.h, 2)"},
      {call("actualStream", {S(h), C(2)}), "actualStream(a.h, 2)"},
      {call("smoothActualStream", {S(h), C(1), C(3)}), "smoothActualStream(a.h, 1, 3)"},
      {sub(S(y), ite(call(">", {call("inStream", {S(h)}), C(0)}), call("f", {call("inStream", {S(g)})}), C(1))),
       "(y - ifelse(>((y / 2), 0), f(y), 1))"},
      // The mixing expression put in place is not walked again.
      {call("g", {call("inStream", {S(h)})}), "g((y / 2))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.render(f.symbols));
    RExpr row = c.row;
    rewrite_stream(row, f.stream_in, f.stream_flow);
    EXPECT_EQ(row.render(f.symbols), c.out);
  }

  // The whole-model pass rewrites eqs only; without stream entries it does nothing.
  f.push_eq(call("inStream", {S(h)}));
  lower_stream_ops(f);
  EXPECT_EQ(f.eqs[0].render(f.symbols), "(y / 2)");
  EXPECT_EQ(f.folded_eqs[0].render(f.symbols), "inStream(a.h)");
  Flat empty = f;
  empty.stream_in.clear();
  empty.eqs[0] = call("inStream", {S(h)});
  lower_stream_ops(empty);
  EXPECT_EQ(empty.eqs[0].render(f.symbols), "inStream(a.h)");
}

TEST(StreamOps, StreamSymbolItselfInsideMixingStays) {
  // A mixing expression that mentions inStream of another variable is put
  // in place as it stands.
  Flat f;
  const SymId h = f.symbols.intern("h"), k = f.symbols.intern("k");
  f.stream_in.insert({h, call("inStream", {RExpr::sym(k)})});
  f.stream_in.insert({k, C(1)});
  RExpr row = call("inStream", {RExpr::sym(h)});
  rewrite_stream(row, f.stream_in, f.stream_flow);
  EXPECT_EQ(row.render(f.symbols), "inStream(k)");
}

}  // namespace
}  // namespace kivo_flat::flat::stream
