// Previous values, logical conditions, clocks of clocked operators, links
// and disjoint sets, on explicit work stacks.
#include "kivo_flat/flat/pre_links.hpp"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "kivo_flat/flat/clock.hpp"
#include "kivo_flat/flat/equations.hpp"
#include "kivo_flat/flat/expand.hpp"

namespace kivo_flat::flat::pre_links {

namespace rx = kivo_core::rexpr;

// The walk is post-order. Finished children leave their rewritten forms on `results` in order, and
// the parent takes them from the top. Inner previous values are therefore bound before outer ones:
// previous(pre(y) * 2) first binds __pre__y, then __pre__(__pre__y * 2).
RExpr extract_pre_rec(const RExpr& expr, kivo_core::sym::Symbols& symbols, PreBindings& bindings) {
  struct Frame {
    const RExpr* e;
    size_t next;
    size_t arity;  // 0 for the nodes that are not entered
  };
  std::vector<Frame> work;
  std::vector<RExpr> results;
  auto open = [&](const RExpr* e) {
    const bool entered = !e->is_leaf() && !e->is<rx::OpaqueDerivative>();
    work.push_back({e, 0, entered ? e->arity() : 0});
  };
  open(&expr);
  while (!work.empty()) {
    Frame& top = work.back();
    if (top.next < top.arity) {
      // `next` must advance before open runs, because the push may move the frames and leave `top`
      // dangling.
      const RExpr* child = &rx::child_at(*top.e, top.next++);
      open(child);
      continue;
    }
    const Frame f = top;
    work.pop_back();
    // The last `arity` results belong to this node: with 5 results and arity 2, base is 3 and the
    // children sit at 3 and 4.
    const size_t base = results.size() - f.arity;
    std::span<RExpr> kids(results.data() + base, f.arity);
    RExpr out;
    const auto* call = f.e->get_if<rx::Call>();
    if (call && call->args.size() == 1 && (call->name == "pre" || call->name == "previous")) {
      RExpr arg = std::move(kids[0]);
      // The name comes from the rewritten argument, so pre(x) and previous(x) share __pre__x. It
      // must be rendered before `arg` is moved into the bindings.
      const SymId sym = symbols.intern(std::string_view("__pre__" + arg.render(symbols)));
      bool listed = false;
      // Callers may pass the same bindings for several expressions, so a symbol listed by an
      // earlier call is not added again.
      for (const auto& b : bindings) listed = listed || b.first == sym;
      if (!listed) bindings.emplace_back(sym, std::move(arg));
      out = RExpr::sym(sym);
    } else if (f.arity == 0) {
      out = *f.e;
    } else {
      out = expand::rebuild_with(*f.e, kids);
    }
    results.resize(base);
    results.push_back(std::move(out));
  }
  return std::move(results.back());
}

// Stops at the first hit. The visiting order is irrelevant to a yes/no answer, so children are
// pushed without reversing them.
bool contains_logical(const RExpr& expr) {
  std::vector<const RExpr*> stack{&expr};
  while (!stack.empty()) {
    const RExpr* e = stack.back();
    stack.pop_back();
    if (e->is_leaf()) continue;
    if (const auto* c = e->get_if<rx::Call>(); c && (c->name == "or" || c->name == "and" || c->name == "not")) {
      return true;
    }
    for (size_t i = 0; i < e->arity(); ++i) stack.push_back(&rx::child_at(*e, i));
  }
  return false;
}

FlatError cross_clock(std::span<const std::string> prefix, size_t clocks) {
  std::string joined;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (i) joined += '.';
    joined += prefix[i];
  }
  return FlatError::CrossClock{std::move(joined), clocks};
}

// Clocks outside any hold or noClock go to `out`, where two different ones are no error; the
// refusal applies only to the lists of holds.
kivo_core::Result<void, FlatError> collect_clocks(const Flat& flat, std::span<const kivo_hir::Clock> clocks,
                                                  std::span<const std::string> prefix, const RExpr& expr,
                                                  std::vector<ClockSpec>& out) {
  if (clocks.empty() && flat.clocks.empty()) return {};
  // Each hold/noClock gathers the clocks of its first argument into a list
  // of its own; a marker entry closes that list when the argument is done.
  struct Item {
    const RExpr* e;  // null: the end of the innermost hold's argument
  };
  std::vector<std::vector<ClockSpec>> lists;
  std::vector<Item> stack{{&expr}};
  auto add = [&](const ClockSpec& c) {
    std::vector<ClockSpec>& into = lists.empty() ? out : lists.back();
    for (const ClockSpec& have : into) {
      // Comparing bits rather than values keeps 0.0 and -0.0 apart and lets a NaN match an
      // identical NaN.
      if (std::memcmp(&have.start, &c.start, sizeof(double)) == 0 &&
          std::memcmp(&have.interval, &c.interval, sizeof(double)) == 0) {
        return;
      }
    }
    into.push_back(c);
  };
  auto push_children = [&](const RExpr& e) {
    // Pushed last to first so that the first child is popped first and clocks are listed from left
    // to right.
    for (size_t i = e.arity(); i-- > 0;) stack.push_back({&rx::child_at(e, i)});
  };
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    if (!it.e) {
      // add has already dropped duplicates, so this counts distinct clocks. The list is then
      // discarded, so a hold's inner clocks reach neither `out` nor an enclosing hold.
      const size_t n = lists.back().size();
      lists.pop_back();
      if (n >= 2) return kivo_core::err(cross_clock(prefix, n));
      continue;
    }
    const RExpr& e = *it.e;
    if (e.is_leaf()) continue;
    const auto* c = e.get_if<rx::Call>();
    if (!c) {
      push_children(e);
      continue;
    }
    if (c->name == "sample" && c->args.size() == 2) {
      // The operator's own clock is added before its children are walked, as operators nested in
      // its arguments count too.
      if (auto tick = clock::clock_spec_of_rexpr(flat, clocks, c->args[1])) add(*tick);
      push_children(e);
    } else if ((c->name == "previous" || c->name == "firstTick") && !c->args.empty()) {
      if (auto tick = clock::operator_clock(flat, clocks, c->args[0])) add(*tick);
      push_children(e);
    } else if (c->name == "hold" || c->name == "noClock") {
      if (c->args.empty()) continue;
      lists.emplace_back();
      // The marker goes below the argument: the stack yields the argument and all its descendants
      // first, and only then closes the list. Further arguments of the call are not visited.
      stack.push_back({nullptr});
      stack.push_back({&c->args[0]});
    } else {
      push_children(e);
    }
  }
  return {};
}

kivo_core::Result<void, FlatError> link_eqs(const kivo_hir::Hir& hir, const kivo_hir::Model& model,
                                            std::span<const std::string> prefix, Flat& flat) {
  for (const auto& [from, to] : model.links) {
    // Builds prefix, instance name, then the dotted text split into segments: prefix {"s"},
    // instance a and "p.v" give {"s", "a", "p", "v"}.
    auto path_of = [&](const kivo_hir::VarRef& r) {
      std::vector<std::string> p(prefix.begin(), prefix.end());
      if (r.instance) p.push_back(model.instances[r.instance->index()].name);
      const std::string& text = hir.paths[r.path.index()];
      size_t start = 0;
      while (true) {
        const size_t dot = text.find('.', start);
        p.push_back(text.substr(start, dot == std::string::npos ? dot : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      return p;
    };
    auto label = [&](const kivo_hir::VarRef& r) {
      const std::string& text = hir.paths[r.path.index()];
      if (!r.instance) return text;
      return fmt::format("{}.{}", model.instances[r.instance->index()].name, text);
    };
    // Lookup adds no symbol, so both endpoints must be interned before the links are applied.
    const auto a = flat.symbols.lookup(std::span<const std::string>(path_of(from)));
    const auto b = flat.symbols.lookup(std::span<const std::string>(path_of(to)));
    if (!a || !b) return kivo_core::err(FlatError(FlatError::Link{fmt::format("{} -> {}", label(from), label(to))}));
    flat.connected_pairs.emplace_back(*a, *b);
    KIVO_TRY(equations::push_eq(flat, RExpr::sub(RExpr::sym(*a), RExpr::sym(*b))));
  }
  return {};
}

// The new position is its own parent, which is what marks a root; ids run 0, 1, 2 and so on.
uint32_t UnionFind::make() {
  const auto id = static_cast<uint32_t>(parent.size());
  parent.push_back(id);
  return id;
}

uint32_t UnionFind::find(uint32_t a) {
  if (a >= parent.size()) std::abort();
  while (parent[a] != a) {
    // Each step points a node at its grandparent: for 0 -> 1 -> 2 -> 3, find(0) sets parent[0] to
    // 2 and returns 3.
    parent[a] = parent[parent[a]];
    a = parent[a];
  }
  return a;
}

void UnionFind::unite(uint32_t a, uint32_t b) {
  const uint32_t ra = find(a);
  const uint32_t rb = find(b);
  // The root of `b` stays the representative: unite(0, 1) followed by unite(1, 2) leaves 2 as the
  // root.
  if (ra != rb) parent[ra] = rb;
}

}  // namespace kivo_flat::flat::pre_links
