// Row shapes: one pre-order walk of the tree into tokens.
#include "kivo_flat/diff/row_shape.hpp"

#include <bit>
#include <cstring>

#include "kivo_eval/registry.hpp"

namespace kivo_flat::diff::row_shape {

namespace rx = kivo_core::rexpr;
namespace reg = kivo_eval::registry;

namespace {

uint64_t mix(uint64_t h, uint64_t t) {
  h ^= t + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

uint64_t tag(rx::Kind k, uint64_t payload = 0) { return static_cast<uint64_t>(k) | (payload << 8); }

// The name as its length and then eight bytes per token.
void push_name(std::vector<uint64_t>& tokens, const std::string& name) {
  tokens.push_back(name.size());
  for (size_t i = 0; i < name.size(); i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, name.data() + i, std::min<size_t>(8, name.size() - i));
    tokens.push_back(w);
  }
}

// The slot of s, added when new; kMaxSlots when there is no room.
size_t slot_of(std::vector<SymId>& slots, SymId s) {
  for (size_t i = 0; i < slots.size(); ++i)
    if (slots[i] == s) return i;
  if (slots.size() == kMaxSlots) return kMaxSlots;
  slots.push_back(s);
  return slots.size() - 1;
}

}  // namespace

uint64_t tokens_hash(std::span<const uint64_t> tokens) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint64_t t : tokens) h = mix(h, t);
  return h;
}

bool shape_of(const RExpr& row, std::span<const SymId> cols, Shape& out, bool check_calls) {
  if (!shape_tokens(row, cols, out, check_calls)) return false;
  out.hash = tokens_hash(out.tokens);
  return true;
}

bool shape_tokens(const RExpr& row, std::span<const SymId> cols, Shape& out, bool check_calls) {
  out.tokens.clear();
  out.slots.clear();
  out.hash = 0;
  thread_local std::vector<const RExpr*> stack;
  stack.clear();
  stack.push_back(&row);
  while (!stack.empty()) {
    const RExpr* e = stack.back();
    stack.pop_back();
    const rx::Kind k = e->kind();
    switch (k) {
      case rx::Kind::Const:
        out.tokens.push_back(tag(k));
        out.tokens.push_back(std::bit_cast<uint64_t>(e->get<rx::Const>().value));
        break;
      case rx::Kind::Bool: out.tokens.push_back(tag(k, e->get<rx::Bool>().value ? 1 : 0)); break;
      case rx::Kind::Sym: {
        const size_t s = slot_of(out.slots, e->get<rx::Sym>().sym);
        if (s == kMaxSlots) return false;
        out.tokens.push_back(tag(k, s));
        break;
      }
      case rx::Kind::Der:
      case rx::Kind::OpaqueDerivative: return false;
      case rx::Kind::Call: {
        const auto& c = e->get<rx::Call>();
        if (check_calls && (reg::extern_is_extern(c.name) || reg::is_property_function(c.name))) return false;
        out.tokens.push_back(tag(k, c.args.size()));
        push_name(out.tokens, c.name);
        break;
      }
      default: out.tokens.push_back(tag(k)); break;
    }
    // Children go on the stack last-first, so they are met in child order;
    // the operators rows are mostly made of are read in place.
    for (size_t i = rx::arity_inline(*e); i-- > 0;) stack.push_back(&rx::child_inline(*e, i));
  }
  out.tokens.push_back(cols.size());
  for (SymId c : cols) {
    size_t s = 0;
    while (s < out.slots.size() && out.slots[s] != c) ++s;
    if (s == out.slots.size()) return false;
    out.tokens.push_back(s);
  }
  return true;
}

}  // namespace kivo_flat::diff::row_shape
