// SymDag: a hash-consed expression graph in which each distinct node is
// stored once; children always have smaller ids than their parents. Holds the
// entries of symbolic Jacobians and evaluates them, each needed node once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivo_core/rexpr.hpp"
#include "kivo_eval/eval.hpp"

namespace kivo_solve::solve::symdag {

using kivo_core::RExpr;
using kivo_core::SymId;
using kivo_eval::EvalError;

using NodeId = uint32_t;
using NameId = uint32_t;
inline constexpr uint32_t kEnd = UINT32_MAX;

enum class NodeKind : uint8_t { Num, Bool, Sym, Deriv, OpaqueDeriv, Neg, Bin, Call, IfElse };
enum class BinOp : uint8_t { Add, Sub, Mul, Div, Pow };

// One node. Field use by kind: Num `num`; Bool `flag`; Sym `a` = symbol;
// Deriv `a` = symbol, `b` = order; OpaqueDeriv `a` = name, `b` = symbol,
// `c` = index, `args`; Neg `a`; Bin `op`, `a` left, `b` right; Call `a` =
// name, `args`; IfElse `a` cond, `b` then, `c` else. Unused fields stay 0.
struct Node {
  NodeKind kind = NodeKind::Num;
  BinOp op = BinOp::Add;
  uint8_t flag = 0;
  uint32_t a = 0, b = 0, c = 0;
  double num = 0.0;
  std::vector<NodeId> args;

  // Equality by the hash-consing key (numbers by bit pattern).
  bool same(const Node& o) const;
  size_t child_count() const;
  NodeId child(size_t i) const;
};

struct FastHasher {
  size_t operator()(uint64_t x) const;
};

class SymDag {
 public:
  SymDag() = default;

  NodeId intern(Node n);
  NodeId intern_num(double v);
  NodeId intern_bool(bool v);
  NodeId intern_sym(SymId s);
  NodeId intern_deriv(SymId s, uint32_t order);
  NodeId intern_neg(NodeId c);
  NodeId intern_bin(BinOp op, NodeId l, NodeId r);
  NodeId intern_call(std::string_view name, std::vector<NodeId> args);
  NameId intern_name(std::string_view text);
  NodeId intern_tree(const RExpr& e) { return intern_tree_counted(e).first; }
  // The id and the number of tree nodes visited (shared subtrees each time).
  std::pair<NodeId, size_t> intern_tree_counted(const RExpr& e);

  RExpr to_expr(NodeId id) const;
  std::vector<bool> reachable(std::span<const NodeId> roots) const;
  bool mentions_opaque(std::span<const NodeId> roots) const;
  // Constant folding and clean-up of every reachable node, then garbage
  // collection: a new graph and the images of the roots, in order.
  std::pair<SymDag, std::vector<NodeId>> compact_fold(std::span<const NodeId> roots) const;

  size_t size() const { return nodes_.size(); }
  const Node& node(NodeId id) const { return nodes_[id]; }
  const std::string& name(NameId id) const { return names_[id].first; }
  size_t name_count() const { return names_.size(); }
  uint64_t hash_of(NodeId id) const { return hashes_[id]; }

  // The one-level expression of node i of this graph whose children are
  // given by their images in `d`: a constant for a Num image, else the
  // placeholder symbol w + image.
  RExpr skeleton(NodeId i, const SymDag& d, std::span<const NodeId> image, uint32_t w) const;
  // The graph keeping only the nodes reachable from the roots, renumbered.
  std::pair<SymDag, std::vector<NodeId>> prune(std::span<const NodeId> roots) const;

 private:
  uint64_t structural_hash(const Node& n) const;

  std::vector<std::pair<std::string, uint64_t>> names_;
  std::unordered_map<std::string, NameId> name_ids_;
  std::vector<Node> nodes_;
  std::vector<uint64_t> hashes_;
  std::vector<NodeId> prev_same_hash_;
  // Structural hash -> newest node with that hash: open addressing over
  // FastHasher buckets, a slot holding a node id (kEnd when empty); the
  // table is kept at most half full.
  std::vector<NodeId> by_hash_;
  NodeId* find_slot(uint64_t h);
  void grow_table();
};

// Interns a shallow expression into d: a symbol at or above w stands for the
// existing node (symbol - w).
NodeId rebuild_folded(SymDag& d, const RExpr& e, uint32_t w);

struct DagError {
  enum class Kind : uint8_t { Eval, OpaqueDerivative, MissingSymbol };
  Kind kind = Kind::Eval;
  EvalError eval;
  NameId name = 0;
  SymId sym;
};

struct DagScratch {
  std::vector<std::pair<NodeId, uint32_t>> stack;
  std::vector<double> args;
};

struct DagValues {
  std::vector<double> values;
  std::vector<uint32_t> error_slot;
  std::vector<DagError> errors;
  std::span<const double> env_values;
  std::span<const double> env_derivs;
  uint64_t visits = 0;

  // The error of the node, or none. A missing environment slot is a broken
  // invariant of the caller (logic error).
  std::optional<EvalError> error_of(const SymDag& dag, NodeId id) const;
};

struct SymDagTable {
  SymDag dag;
  std::vector<std::vector<std::pair<uint32_t, NodeId>>> entries;  // per row: (column, node)

  DagValues eval_entries(const kivo_eval::Env& env, DagScratch& scratch) const;
  size_t entry_reachable() const;
};

}  // namespace kivo_solve::solve::symdag
