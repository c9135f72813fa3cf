/*
 * Replaces stream-operator calls in residual rows by expressions built from the recorded mixing
 * expressions and port flows. The model-wide pass hands each equation to the row rewrite, which
 * rebuilds the tree on an explicit stack, so deep expressions do not exhaust the call stack. Each
 * node is tested for replacement when it is opened, before its children are visited. Both maps are
 * only read.
 */
#include "kivo_flat/flat/stream.hpp"

#include <optional>
#include <string_view>

namespace kivo_flat::flat::stream {

namespace {

using namespace kivo_core::rexpr;

// The replacement of one call, or none when the call is not a stream
// operator over a stream symbol.
std::optional<RExpr> replacement(const Call& c, const OrderedMap<SymId, RExpr>& stream_in,
                                 const OrderedMap<SymId, SymId>& stream_flow) {
  const std::string_view name = c.name;
  const size_t n = c.args.size();
  const bool in = name == "inStream" && n == 1;
  const bool actual = name == "actualStream" && n == 1;
  const bool smooth = name == "smoothActualStream" && (n == 1 || n == 2);
  if (!in && !actual && !smooth) return std::nullopt;
  const auto* x = c.args[0].get_if<Sym>();
  if (x == nullptr) return std::nullopt;
  const RExpr* m = stream_in.get(x->sym);
  if (m == nullptr) return std::nullopt;
  const SymId* f = stream_flow.get(x->sym);
  // Returning here also guarantees that f is not null where it is dereferenced below.
  if (in || f == nullptr) return *m;
  if (actual) {
    return RExpr::if_else(RExpr::call(">=", {RExpr::sym(*f), RExpr::constant(0.0)}), *m, c.args[0]);
  }
  RExpr eps = n == 2 ? c.args[1] : RExpr::constant(0.0001);
  return RExpr::call("smoothUpwind", {RExpr::sym(*f), *m, c.args[0], std::move(eps)});
}

}  // namespace

void rewrite_stream(RExpr& row, const OrderedMap<SymId, RExpr>& stream_in,
                    const OrderedMap<SymId, SymId>& stream_flow) {
  // Post-order rebuild in which a replaced call's arguments are not walked:
  // a frame whose node is replaced visits no children.
  struct Frame {
    const RExpr* node;
    size_t next;
    size_t count;
    std::optional<RExpr> replaced;
  };
  auto frame_of = [&](const RExpr* e) {
    Frame fr{e, 0, e->arity(), std::nullopt};
    if (const auto* c = e->get_if<Call>()) {
      fr.replaced = replacement(*c, stream_in, stream_flow);
      if (fr.replaced) fr.count = 0;
    }
    return fr;
  };
  std::vector<Frame> work;
  std::vector<RExpr> results;
  work.push_back(frame_of(&row));
  while (!work.empty()) {
    Frame& top = work.back();
    if (top.next < top.count) {
      // top refers into work, and the push below may move the frames, so next is advanced first
      // and top is not used afterwards.
      const RExpr* child = &child_at(*top.node, top.next++);
      work.push_back(frame_of(child));
      continue;
    }
    if (top.replaced) {
      results.push_back(std::move(*top.replaced));
    } else {
      // The last count results are this node's children in order; they are replaced by the one
      // rebuilt node.
      const size_t base = results.size() - top.count;
      RExpr r = with_children(*top.node, std::span<RExpr>(results.data() + base, top.count));
      results.resize(base);
      results.push_back(std::move(r));
    }
    work.pop_back();
  }
  // Assigned only at the end, because the frames point into the old tree.
  row = std::move(results.back());
}

void lower_stream_ops(Flat& flat) {
  if (flat.stream_in.empty()) return;
  for (RExpr& row : flat.eqs) rewrite_stream(row, flat.stream_in, flat.stream_flow);
}

}  // namespace kivo_flat::flat::stream
