// Children and rebuild of surface expression nodes.
#include "kivo_flat/flat/surface_walk.hpp"

#include <algorithm>
#include <cstdint>

namespace kivo_flat::flat::surface_walk {

namespace sx = kivo_core::surface_expr;

// A false answer does not promise children: a call without arguments or an array without elements
// also lands in the default. A comprehension does have three children, but is listed so that
// callers treat it as opaque.
bool is_leaf_or_comprehension(const Expr& e) {
  switch (e.kind()) {
    case sx::Kind::Num:
    case sx::Kind::Bool:
    case sx::Kind::Str:
    case sx::Kind::Ref:
    case sx::Kind::Comprehension:
      return true;
    default:
      return false;
  }
}

namespace {

// Calls f(const Expr&) for every child of `e` in the order of children_of.
template <class F>
void visit_children(const Expr& e, F&& f) {
  // The order of the calls is a contract with rebuild, which picks children by position; changing
  // one without the other would swap operands or branches. The comma operator runs its left side
  // first, so the order within a line is fixed too.
  switch (e.kind()) {
    case sx::Kind::Neg: f(e.get<sx::Neg>().operand); break;
    case sx::Kind::Add: f(e.get<sx::Add>().left), f(e.get<sx::Add>().right); break;
    case sx::Kind::Sub: f(e.get<sx::Sub>().left), f(e.get<sx::Sub>().right); break;
    case sx::Kind::Mul: f(e.get<sx::Mul>().left), f(e.get<sx::Mul>().right); break;
    case sx::Kind::Div: f(e.get<sx::Div>().left), f(e.get<sx::Div>().right); break;
    case sx::Kind::Pow: f(e.get<sx::Pow>().left), f(e.get<sx::Pow>().right); break;
    case sx::Kind::Call:
      for (const Expr& a : e.get<sx::Call>().args) f(a);
      break;
    case sx::Kind::Index: {
      const auto& ix = e.get<sx::Index>();
      f(ix.base);
      for (const Expr& i : ix.indices) f(i);
      break;
    }
    case sx::Kind::Field: f(e.get<sx::Field>().base); break;
    case sx::Kind::Array:
      // Row boundaries are lost in the flat sequence; rebuild recovers them from the original
      // node.
      for (const auto& row : e.get<sx::Array>().rows) {
        for (const Expr& el : row) f(el);
      }
      break;
    case sx::Kind::IfElse: {
      const auto& c = e.get<sx::IfElse>();
      f(c.cond), f(c.then_value), f(c.else_value);
      break;
    }
    case sx::Kind::Comprehension: {
      const auto& c = e.get<sx::Comprehension>();
      f(c.body), f(c.lo), f(c.hi);
      break;
    }
    default: break;
  }
}

}  // namespace

// The pointers lead into the node of `e`, so they hold only while that node lives. Existing
// entries of `out` stay, which map_surface relies on to keep the children of all open nodes in one
// vector.
void children_of(const Expr& e, std::vector<const Expr*>& out) {
  visit_children(e, [&](const Expr& c) { out.push_back(&c); });
}

Expr rebuild(const Expr& node, std::span<Expr> kids) {
  // Compared in place: a rewrite rebuilds every node it descends into, so
  // this test must not allocate.
  bool same = true;
  size_t at = 0;
  visit_children(node, [&](const Expr& c) {
    // The bound protects just this comparison; `take` below indexes without one, so `kids` must
    // hold one entry for each child of `node`.
    same = same && at < kids.size() && kids[at].identity() == c.identity();
    ++at;
  });
  // A node without children always returns here, so the switch below deals only with nodes that
  // have at least one.
  if (same) return node;
  // Leaves the entry in `kids` moved from, so each index may be taken once. The fixed indices make
  // the unspecified evaluation order of call arguments harmless.
  auto take = [&](size_t i) { return std::move(kids[i]); };
  switch (node.kind()) {
    case sx::Kind::Neg: return Expr::neg(take(0));
    case sx::Kind::Add: return Expr::add(take(0), take(1));
    case sx::Kind::Sub: return Expr::sub(take(0), take(1));
    case sx::Kind::Mul: return Expr::mul(take(0), take(1));
    case sx::Kind::Div: return Expr::div(take(0), take(1));
    case sx::Kind::Pow: return Expr::pow(take(0), take(1));
    case sx::Kind::Call: {
      std::vector<Expr> args(std::make_move_iterator(kids.begin()), std::make_move_iterator(kids.end()));
      return Expr::call(node.get<sx::Call>().name, std::move(args));
    }
    case sx::Kind::Index: {
      // For a[i, j] the children are a, i, j: the indices start at 1, and the base at 0 is moved
      // separately afterwards.
      std::vector<Expr> ix(std::make_move_iterator(kids.begin() + 1), std::make_move_iterator(kids.end()));
      return Expr::index(take(0), std::move(ix));
    }
    case sx::Kind::Field: return Expr::field(take(0), node.get<sx::Field>().name);
    case sx::Kind::Array: {
      std::vector<std::vector<Expr>> rows;
      // Counts anew from 0, hiding the outer `at`, which already stands at the number of children.
      // For [a, b; c, d] the first row takes 0 and 1, the second 2 and 3.
      size_t at = 0;
      for (const auto& row : node.get<sx::Array>().rows) {
        std::vector<Expr> r;
        r.reserve(row.size());
        for (size_t j = 0; j < row.size(); ++j) r.push_back(take(at++));
        rows.push_back(std::move(r));
      }
      return Expr::array(std::move(rows));
    }
    case sx::Kind::IfElse: return Expr::if_else(take(0), take(1), take(2));
    case sx::Kind::Comprehension:
      return Expr::comprehension(take(0), node.get<sx::Comprehension>().var, take(1), take(2));
    default: return node;
  }
}

// Leaves are replaced on entry, so every parent sees children with new identities and rebuild
// cannot hand back the original node. Comprehensions are entered here, and a subtree met twice is
// copied twice.
Expr unshared_copy(const Expr& e) {
  return map_surface(
      e,
      [](const Expr& x) {
        switch (x.kind()) {
          case sx::Kind::Num: {
            const double v = x.get<sx::Num>().value;
            // The length power is held beside the value, so Expr::num alone would drop it; 0 marks
            // a plain number.
            const int8_t power = x.length_power();
            return Enter::replace(power != 0 ? Expr::length(v, power) : Expr::num(v));
          }
          case sx::Kind::Bool: return Enter::replace(Expr::boolean(x.get<sx::Bool>().value));
          case sx::Kind::Str: return Enter::replace(Expr::str(x.get<sx::Str>().value));
          case sx::Kind::Ref: return Enter::replace(Expr::ref(x.get<sx::Ref>().segments));
          // Nodes without children are built anew; the others are rebuilt
          // over their fresh children.
          case sx::Kind::Call:
            // Descending would make rebuild find no changed child and return the original, shared
            // node.
            if (x.get<sx::Call>().args.empty()) return Enter::replace(Expr::call(x.get<sx::Call>().name, {}));
            return Enter::descend();
          case sx::Kind::Array: {
            const auto& rows = x.get<sx::Array>().rows;
            const bool empty = std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r.empty(); });
            // Keeps the number of rows, so an array of two empty rows stays one. If just some rows
            // are empty, descending is enough, because the elements of the others force a new
            // node.
            if (empty) return Enter::replace(Expr::array(std::vector<std::vector<Expr>>(rows.size())));
            return Enter::descend();
          }
          default: return Enter::descend();
        }
      },
      [](const Expr&, Expr rebuilt) { return rebuilt; });
}

}  // namespace kivo_flat::flat::surface_walk
