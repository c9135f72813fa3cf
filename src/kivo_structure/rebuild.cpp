// Same-kind rebuild of a node over new children.
#include "kivo_structure/rebuild.hpp"

#include <utility>

namespace kivo_structure::rebuild {

namespace rx = kivo_core::rexpr;

RExpr with_children(const RExpr& node, std::span<RExpr> kids) {
  if (node.is_leaf()) return node;
  bool same = true;
  // Children are compared by identity, not by value, so an equal copy still causes a rebuild. The
  // check must come before take_children, which moves the children out of the span. A node without
  // children also passes it.
  for (std::size_t i = 0; i < kids.size(); ++i)
    if (kids[i].identity() != rx::child_at(node, i).identity()) same = false;
  if (same) return node;
  // The cases below index k by position, so kids must hold as many children as node has, in
  // child_at order, such as condition, then and else for IfElse.
  auto k = rx::take_children(kids);
  switch (node.kind()) {
    case rx::Kind::Call:
      return RExpr::call(node.get_if<rx::Call>()->name, std::move(k));
    case rx::Kind::OpaqueDerivative: {
      const auto* o = node.get_if<rx::OpaqueDerivative>();
      return RExpr::opaque_derivative(o->name, std::move(k), o->sym, o->k);
    }
    case rx::Kind::IfElse:
      return RExpr::if_else(std::move(k[0]), std::move(k[1]), std::move(k[2]));
    case rx::Kind::Neg:
      return RExpr::neg(std::move(k[0]));
    case rx::Kind::Add:
      return RExpr::add(std::move(k[0]), std::move(k[1]));
    case rx::Kind::Sub:
      return RExpr::sub(std::move(k[0]), std::move(k[1]));
    case rx::Kind::Mul:
      return RExpr::mul(std::move(k[0]), std::move(k[1]));
    case rx::Kind::Div:
      return RExpr::div(std::move(k[0]), std::move(k[1]));
    case rx::Kind::Pow:
      return RExpr::pow(std::move(k[0]), std::move(k[1]));
    default:
      return node;
  }
}

}  // namespace kivo_structure::rebuild
