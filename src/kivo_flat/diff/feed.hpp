// The byte feed of content hashing: SipHash-1-3 under the zero key, integers
// little-endian at their own width, floats as their IEEE-754 bit pattern,
// texts as their UTF-8 bytes followed by the byte 0xFF. The values are the
// same in every run and process.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kivo_core/rexpr.hpp"
#include "kivo_core/siphash.hpp"

namespace kivo_flat::diff::feed {

class Feed {
 public:
  void u8(uint8_t v) { h_.write_u8(v); }
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }
  void f64(double v) { u64(std::bit_cast<uint64_t>(v)); }
  void str(std::string_view s) {
    h_.write(s);
    h_.write_u8(0xFF);
  }
  uint64_t finish() const { return h_.finish(); }

 private:
  void le(uint64_t v, int bytes) {
    uint8_t buf[8];
    for (int i = 0; i < bytes; ++i) buf[i] = static_cast<uint8_t>(v >> (8 * i));
    h_.write(std::span<const uint8_t>(buf, static_cast<size_t>(bytes)));
  }
  kivo_core::siphash::SipHash13 h_;
};

// Feeds a resolved expression depth first, a node before its children,
// children in order. Constants, truth values, operators, calls and
// conditionals have one fixed feed; symbol-carrying nodes are fed by the
// policy (`sym`, `der`, `opaque`), since the content hash feeds symbols by
// identifier and the row-template shape hash by their name in the model. The
// policy's `opaque` feeds everything of the node but its arguments.
template <class Policy>
void feed_rexpr(const kivo_core::RExpr& root, Feed& f, Policy& policy) {
  namespace rx = kivo_core::rexpr;
  std::vector<const kivo_core::RExpr*> stack{&root};
  while (!stack.empty()) {
    const kivo_core::RExpr& e = *stack.back();
    stack.pop_back();
    const size_t before = stack.size();
    switch (e.kind()) {
      case rx::Kind::Const:
        f.u8(0);
        f.f64(e.get_if<rx::Const>()->value);
        break;
      case rx::Kind::Bool:
        f.u8(1);
        f.u8(e.get_if<rx::Bool>()->value ? 1 : 0);
        break;
      case rx::Kind::Sym:
        policy.sym(f, e.get_if<rx::Sym>()->sym);
        break;
      case rx::Kind::Der:
        policy.der(f, *e.get_if<rx::Der>());
        break;
      case rx::Kind::OpaqueDerivative: {
        const auto& o = *e.get_if<rx::OpaqueDerivative>();
        policy.opaque(f, o);
        for (const auto& a : o.args) stack.push_back(&a);
        break;
      }
      case rx::Kind::Neg:
        f.u8(5);
        stack.push_back(&e.get_if<rx::Neg>()->operand);
        break;
      case rx::Kind::Add:
      case rx::Kind::Sub:
      case rx::Kind::Mul:
      case rx::Kind::Div:
      case rx::Kind::Pow:
        // 6 to 10 in the order Add, Sub, Mul, Div, Pow.
        f.u8(static_cast<uint8_t>(6 + (static_cast<int>(e.kind()) - static_cast<int>(rx::Kind::Add))));
        stack.push_back(&rx::child_at(e, 0));
        stack.push_back(&rx::child_at(e, 1));
        break;
      case rx::Kind::Call: {
        const auto& c = *e.get_if<rx::Call>();
        f.u8(11);
        f.str(c.name);
        f.u64(c.args.size());
        for (const auto& a : c.args) stack.push_back(&a);
        break;
      }
      case rx::Kind::IfElse: {
        const auto& c = *e.get_if<rx::IfElse>();
        f.u8(12);
        stack.push_back(&c.cond);
        stack.push_back(&c.then_value);
        stack.push_back(&c.else_value);
        break;
      }
    }
    // Children were pushed in feed order; the stack pops last-first.
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(before), stack.end());
  }
}

}  // namespace kivo_flat::diff::feed
