#include "kivo_flat/flat/fold_params.hpp"

#include <array>
#include <bit>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kivo_core/profile.hpp"
#include "kivo_core/rexpr_children.hpp"

namespace kivo_flat::flat::fold_params {

namespace {

using kivo_core::rexpr::arity_inline;
using kivo_core::rexpr::child_inline;
using kivo_core::rexpr::Sym;
using Table = std::unordered_map<uint32_t, double>;

Table substitution_table(const OrderedMap<SymId, double>& params,
                         const OrderedSet<SymId>& keep) {
  Table table;
  table.reserve(params.size());
  for (const auto& [sym, value] : params) {
    if (!keep.contains(sym)) table.emplace(sym.value, value);
  }
  return table;
}

// Rebuilds only the nodes above a replaced symbol; untouched subtrees stay
// shared with the input row.
RExpr fold_constants_in(const RExpr& row, const Table& table) {
  if (table.empty()) return row;
  return kivo_core::rexpr::map_postorder<RExpr>(row, [&](const RExpr& node, std::span<RExpr> kids) {
    if (const auto* s = node.get_if<Sym>()) {
      auto it = table.find(s->sym.value);
      return it == table.end() ? node : RExpr::constant(it->second);
    }
    return kivo_core::rexpr::with_children(node, kids);
  });
}

}  // namespace

uint64_t count_sym(const RExpr& row) {
  uint64_t n = 0;
  row.for_each_sym([&](SymId) { ++n; });
  return n;
}

RExpr fold_known_params_one(const RExpr& row, const OrderedMap<SymId, double>& params,
                            const OrderedSet<SymId>& keep) {
  return fold_constants_in(row, substitution_table(params, keep));
}

namespace {

// The parameter values by symbol number, for the whole-model fold: one array
// read per symbol occurrence. Each symbol holds only the place of its value
// among the parameters' values (0: none), so the table of a large network
// costs four bytes per symbol and eight per parameter.
struct DenseTable {
  std::vector<uint32_t> at;  // 1 + the value's place in `value`, or 0
  std::vector<double> value;
  bool empty = true;
  const double* find(SymId s) const {
    return s.value < at.size() && at[s.value] != 0 ? &value[at[s.value] - 1] : nullptr;
  }
};

DenseTable dense_table(const Flat& flat) {
  DenseTable t;
  t.at.assign(flat.symbols.size(), 0);
  t.value.reserve(flat.params.size());
  for (const auto& [sym, value] : flat.params) {
    if (sym.value >= t.at.size()) t.at.resize(static_cast<size_t>(sym.value) + 1, 0);
    t.value.push_back(value);
    t.at[sym.value] = static_cast<uint32_t>(t.value.size());
  }
  // An unknown is never written in, even when it also has a value.
  for (const auto& v : flat.vars)
    if (v.sym.value < t.at.size()) t.at[v.sym.value] = 0;
  for (const auto& [sym, value] : flat.params) {
    if (t.at[sym.value] != 0) {
      t.empty = false;
      break;
    }
  }
  return t;
}

// The number of Sym nodes of a row that the table replaces, over the same
// children the fold visits.
uint64_t replaced_count(const RExpr& row, const DenseTable& table, std::vector<const RExpr*>& stack) {
  uint64_t n = 0;
  stack.clear();
  stack.push_back(&row);
  while (!stack.empty()) {
    const RExpr* e = stack.back();
    stack.pop_back();
    if (const auto* s = e->get_if<Sym>()) {
      n += table.find(s->sym) != nullptr;
      continue;
    }
    const size_t k = arity_inline(*e);
    for (size_t i = 0; i < k; ++i) stack.push_back(&child_inline(*e, i));
  }
  return n;
}

// The constants written in, by the bits of their value: models set a few
// values on many instances, and each row that takes a constant node already
// made for another costs one node less. A small table that keeps the last
// node per slot bounds the cost for models with many distinct values.
class ConstNodes {
 public:
  RExpr get(double v) {
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    Slot& s = slots_[(bits ^ (bits >> 29) ^ (bits >> 47)) % kSlots];
    if (!s.node || s.bits != bits) {
      s.bits = bits;
      s.node = RExpr::constant(v);
    }
    return *s.node;
  }

 private:
  static constexpr size_t kSlots = 251;
  struct Slot {
    uint64_t bits = 0;
    std::optional<RExpr> node;
  };
  std::array<Slot, kSlots> slots_;
};

// The fold of one row as map_postorder does it, on stacks the caller keeps
// from row to row.
struct FoldStacks {
  struct Frame {
    const RExpr* node;
    size_t next;
    size_t arity;
  };
  std::vector<Frame> work;
  std::vector<RExpr> results;
  ConstNodes constants;
};

RExpr fold_row(const RExpr& row, const DenseTable& table, FoldStacks& st) {
  // A leaf is its own result, or the constant of the parameter it names.
  auto leaf = [&](const RExpr& e) {
    if (const auto* s = e.get_if<Sym>()) {
      const double* v = table.find(s->sym);
      return v == nullptr ? e : st.constants.get(*v);
    }
    return e;
  };
  if (row.is_leaf()) return leaf(row);
  st.work.clear();
  st.results.clear();
  st.work.push_back({&row, 0, arity_inline(row)});
  while (!st.work.empty()) {
    FoldStacks::Frame& top = st.work.back();
    if (top.next < top.arity) {
      const RExpr* child = &child_inline(*top.node, top.next++);
      // A leaf's result is made at once, without a frame of its own.
      if (child->is_leaf()) {
        st.results.push_back(leaf(*child));
      } else {
        st.work.push_back({child, 0, arity_inline(*child)});
      }
      continue;
    }
    const size_t base = st.results.size() - top.arity;
    RExpr r = kivo_core::rexpr::with_children(*top.node, std::span<RExpr>(st.results.data() + base, top.arity));
    st.results.resize(base);
    st.results.push_back(std::move(r));
    st.work.pop_back();
  }
  RExpr out = std::move(st.results.back());
  st.results.clear();
  return out;
}

}  // namespace

uint64_t fold_known_params(Flat& flat) {
  kivo_core::profile::Stage stage("flatten/fold_params");
  const DenseTable table = dense_table(flat);
  if (flat.folded_eqs.size() < flat.eqs.size()) {
    flat.folded_eqs.resize(flat.eqs.size(), RExpr::constant(0.0));
  }
  uint64_t count = 0;
  std::vector<const RExpr*> stack;
  FoldStacks stacks;
  for (size_t i = 0; i < flat.eqs.size(); ++i) {
    const RExpr& row = flat.eqs[i];
    const uint64_t replaced = table.empty ? 0 : replaced_count(row, table, stack);
    if (replaced == 0) {
      // Nothing to write in: the fold would give back the row itself, which
      // the folded list mostly holds already (copying a handle onto itself
      // would write the node's count twice).
      if (flat.folded_eqs[i].identity() != row.identity()) flat.folded_eqs[i] = row;
      continue;
    }
    count += replaced;
    flat.folded_eqs[i] = fold_row(row, table, stacks);
  }
  return count;
}

}  // namespace kivo_flat::flat::fold_params
