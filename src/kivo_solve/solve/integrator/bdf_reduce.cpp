// Elimination of trivial rows from the BDF path's problem form, and the
// rebuilding of the eliminated unknowns' values at stored points.
#include "kivo_solve/solve/integrator/bdf_reduce.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "kivo_core/node_pool.hpp"
#include "kivo_core/profile.hpp"
#include "kivo_core/rexpr_children.hpp"
#include "kivo_core/rexpr_simplify.hpp"
#include "kivo_eval/eval.hpp"
#include "kivo_numeric/par.hpp"
#include "kivo_structure/opt/purity.hpp"

namespace kivo_solve::solve::integrator::bdf_reduce {

namespace {

using kivo_core::rexpr::Kind;
using kivo_flat::flat::types::VarRole;
namespace rx = kivo_core::rexpr;

using rx::arity_inline;
using rx::child_inline;

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// A pass over rows that copies and rebuilds small trees costs about what
// starting a worker does for this many rows: such a pass takes one worker
// per this many rows at the most.
constexpr std::size_t kRowsPerWorker = 2048;

// A stack of plain values for the walks: pushing is a store and a bound
// check, inlined into the walk; the store only grows, so a walk allocates
// nothing once it has seen its deepest tree.
template <class T>
class Stack {
 public:
  void clear() { size_ = 0; }
  bool empty() const { return size_ == 0; }
  T& back() { return store_[size_ - 1]; }
  void pop_back() { --size_; }
  [[gnu::always_inline]] void push_back(const T& v) {
    if (size_ == capacity_) grow();
    store_[size_++] = v;
  }

 private:
  [[gnu::noinline]] void grow() {
    store_.resize(std::max<std::size_t>(32, 2 * store_.size()));
    capacity_ = store_.size();
  }
  std::vector<T> store_;
  std::size_t size_ = 0, capacity_ = 0;
};

// Walks over trees on one reused stack: the reduction visits every row a
// few times, so the walks allocate nothing once the stack has grown.
class Walker {
 public:
  // Calls f(node) for every node, parents first; f returns whether to go
  // into the node's children, and the walk stops when `stop` becomes true.
  template <class F>
  void each(const RExpr& e, F&& f, const bool& stop) {
    stack_.clear();
    stack_.push_back(&e);
    while (!stack_.empty() && !stop) {
      const RExpr* x = stack_.back();
      stack_.pop_back();
      if (f(*x) && !x->is_leaf()) push_children(*x);
    }
  }
  // Calls f(SymId) for every Sym and Der node.
  template <class F>
  void syms(const RExpr& e, F&& f) {
    const bool never = false;
    each(
        e,
        [&](const RExpr& x) {
          if (const auto* v = x.get_if<rx::Sym>()) f(v->sym);
          else if (const auto* d = x.get_if<rx::Der>()) f(d->sym);
          return true;
        },
        never);
  }
  // Whether the tree has at most `limit` nodes; stops counting past it.
  bool within(const RExpr& e, std::size_t limit) {
    std::size_t count = 0;
    bool over = false;
    each(
        e,
        [&](const RExpr&) {
          over = ++count > limit;
          return true;
        },
        over);
    return !over;
  }
  // Whether the symbol occurs in the tree as a plain symbol.
  bool mentions(const RExpr& e, SymId s) {
    bool found = false;
    each(
        e,
        [&](const RExpr& x) {
          if (const auto* v = x.get_if<rx::Sym>()) found = v->sym == s;
          return true;
        },
        found);
    return found;
  }
  // A definition's candidate in one walk: whether it has at most `limit`
  // nodes; whether it is plain, since a definition may be read at any stored
  // point and copied into any row: no derivative (the stored points hold no
  // derivatives) and no call other than a pure built-in (an external
  // function would run once per copy); and simplified_stable(e). The last
  // two are false for a tree over the limit.
  struct Shape {
    bool within = false, plain = false, stable = false;
    std::size_t nodes = 0;  // the count, for a tree within the limit
  };
  Shape shape(const RExpr& e, std::size_t limit) {
    std::size_t count = 0;
    bool over = false, bad = false, twice = false;
    each(
        e,
        [&](const RExpr& x) {
          over = ++count > limit;
          switch (x.kind()) {
            case Kind::Der:
            case Kind::OpaqueDerivative:
              bad = true;
              break;
            case Kind::Call: {
              const auto& c = x.get<rx::Call>();
              bad = bad || !kivo_structure::opt::purity::is_pure_builtin(c.name, c.args.size());
              break;
            }
            case Kind::Neg:
              twice = twice || x.get<rx::Neg>().operand.kind() == Kind::Neg;
              break;
            default:
              break;
          }
          return true;
        },
        over);
    if (over) return {};
    return {true, !bad, !twice, count};
  }
  // Whether simplify() gives back the same tree, for a tree that simplify()
  // made: its rules leave every node they build as it is under a second
  // pass, except 0 − (−y), which becomes a negation of a negation.
  bool simplified_stable(const RExpr& e) {
    bool twice = false;
    each(
        e,
        [&](const RExpr& x) {
          if (const auto* n = x.get_if<rx::Neg>()) twice = n->operand.kind() == Kind::Neg;
          return true;
        },
        twice);
    return !twice;
  }
 private:
  [[gnu::always_inline]] void push_children(const RExpr& x) {
    switch (x.kind()) {
      case Kind::Const:
      case Kind::Bool:
      case Kind::Sym:
      case Kind::Der:
        return;
      case Kind::Neg:
        stack_.push_back(&x.get<rx::Neg>().operand);
        return;
      case Kind::Add:
        stack_.push_back(&x.get<rx::Add>().left);
        stack_.push_back(&x.get<rx::Add>().right);
        return;
      case Kind::Sub:
        stack_.push_back(&x.get<rx::Sub>().left);
        stack_.push_back(&x.get<rx::Sub>().right);
        return;
      case Kind::Mul:
        stack_.push_back(&x.get<rx::Mul>().left);
        stack_.push_back(&x.get<rx::Mul>().right);
        return;
      case Kind::Div:
        stack_.push_back(&x.get<rx::Div>().left);
        stack_.push_back(&x.get<rx::Div>().right);
        return;
      default:
        for (std::size_t i = 0; i < x.arity(); ++i) stack_.push_back(&rx::child_at(x, i));
    }
  }

  Stack<const RExpr*> stack_;
};

// Bottom-up folds of trees on reused stacks: f(node, children's results)
// once per node after its children, as kivo_core::rexpr::map_postorder, but
// without allocating once the stacks have grown. Not reentrant.
class Folder {
 public:
  template <class F>
  RExpr fold(const RExpr& root, F&& f) {
    return fold_within(root, [](const RExpr&) { return true; }, f);
  }
  // fold into the subtrees `inside` accepts only: any other subtree is its
  // own result, as for a fold whose f gives back every node of it as it is.
  template <class In, class F>
  RExpr fold_within(const RExpr& root, In&& inside, F&& f) {
    work_.clear();
    results_.clear();
    work_.push_back({&root, 0, arity_inline(root)});
    while (!work_.empty()) {
      Frame& top = work_.back();
      if (top.next < top.arity) {
        const RExpr* child = &child_inline(*top.node, top.next++);
        // A leaf's result is made at once, without a frame of its own.
        if (child->is_leaf()) {
          results_.push_back(f(*child, std::span<RExpr>()));
        } else if (!inside(*child)) {
          results_.push_back(*child);
        } else {
          work_.push_back({child, 0, arity_inline(*child)});
        }
        continue;
      }
      const std::size_t base = results_.size() - top.arity;
      RExpr r = f(*top.node, std::span<RExpr>(results_.data() + base, top.arity));
      results_.resize(base);
      results_.push_back(std::move(r));
      work_.pop_back();
    }
    RExpr out = std::move(results_.back());
    results_.clear();
    return out;
  }
  // The same tree as e.simplify().
  RExpr simplify(const RExpr& e) { return fold(e, rx::simplify_node); }
  // The same for a node whose children simplify() leaves as they are: the
  // rules at the node alone.
  RExpr simplify_top(const RExpr& node) {
    results_.clear();
    for (std::size_t i = 0; i < arity_inline(node); ++i) results_.push_back(child_inline(node, i));
    RExpr out = rx::simplify_node(node, results_);
    results_.clear();
    return out;
  }

 private:
  struct Frame {
    const RExpr* node;
    std::size_t next;
    std::size_t arity;
  };
  Stack<Frame> work_;
  std::vector<RExpr> results_;
};

// Lists of numbers, one per position, in one shared store: each list is a
// chain of entries, so appending, moving one list onto the end of another
// and emptying one allocate nothing per list (a model has as many lists as
// unknowns, most of them of two or three entries). A chain is circular,
// its last entry leading back to its first, so a list is its last entry and
// its length alone. An entry holds its value beside the link to the next
// one: a walk along a chain reads one place per entry.
class Chains {
 public:
  void reset(std::size_t lists, std::size_t entries) {
    lists_.assign(lists, List{});
    entries_.clear();
    entries_.reserve(entries);
  }
  // Gives back every list and entry.
  void release() {
    std::vector<List>().swap(lists_);
    std::vector<Entry>().swap(entries_);
  }
  std::size_t size(uint32_t list) const { return lists_[list].size; }
  // One list more, empty.
  void add_list() { lists_.emplace_back(); }
  // Whether the list ends with `value`.
  bool ends_with(uint32_t list, uint32_t value) const {
    const List l = lists_[list];
    return l.size != 0 && entries_[l.tail].value == value;
  }
  void append(uint32_t list, uint32_t value) {
    const auto e = static_cast<uint32_t>(entries_.size());
    entries_.push_back(Entry{value, kNone});
    link(lists_[list], e);
  }
  void clear(uint32_t list) { lists_[list] = List{}; }
  // Calls f(value) for each entry of the list, in order.
  template <class F>
  void each(uint32_t list, F&& f) const {
    const List l = lists_[list];
    if (l.size == 0) return;
    for (uint32_t e = entries_[l.tail].next;; e = entries_[e].next) {
      f(entries_[e].value);
      if (e == l.tail) return;
    }
  }
  // Moves the entries of `from` that keep(value) accepts, in order, to the
  // end of `to`; `from` ends empty and the others are dropped.
  template <class Keep>
  void move_onto(uint32_t from, uint32_t to, Keep&& keep) {
    const List src = lists_[from];
    lists_[from] = List{};
    if (src.size == 0) return;
    List& dest = lists_[to];
    uint32_t e = entries_[src.tail].next;
    for (uint32_t k = 0; k < src.size; ++k) {
      const uint32_t after = entries_[e].next;
      if (keep(entries_[e].value)) link(dest, e);
      e = after;
    }
  }
  // Moves every entry of `from` to the end of `to`.
  void splice(uint32_t from, uint32_t to) {
    List& src = lists_[from];
    if (src.size == 0) return;
    List& dest = lists_[to];
    if (dest.size == 0) {
      dest = src;
    } else {
      const uint32_t src_head = entries_[src.tail].next;
      entries_[src.tail].next = entries_[dest.tail].next;
      entries_[dest.tail].next = src_head;
      dest.tail = src.tail;
      dest.size += src.size;
    }
    src = List{};
  }

 private:
  struct List {
    uint32_t tail = kNone, size = 0;
  };
  struct Entry {
    uint32_t value, next;
  };
  void link(List& l, uint32_t e) {
    if (l.size == 0) {
      entries_[e].next = e;
    } else {
      entries_[e].next = entries_[l.tail].next;
      entries_[l.tail].next = e;
    }
    l.tail = e;
    ++l.size;
  }
  std::vector<List> lists_;
  std::vector<Entry> entries_;
};

// Chains for the few positions that ever get a list: a position has its
// own list from its first entry on, found through an open-addressing table
// (at most half full), so positions without one cost a bit each, which
// answers most questions without a look in the table. A position without a
// list reads as an empty one.
class SparseChains {
 public:
  void reset(std::size_t lists) {
    has_.assign((lists + 63) / 64, 0);
    slots_.clear();
    used_ = 0;
    chains_.reset(0, 0);
  }
  void release() {
    std::vector<uint64_t>().swap(has_);
    std::vector<Slot>().swap(slots_);
    used_ = 0;
    chains_.release();
  }
  std::size_t size(uint32_t list) const {
    const uint32_t id = find(list);
    return id == kNone ? 0 : chains_.size(id);
  }
  void append(uint32_t list, uint32_t value) { chains_.append(id_of(list), value); }
  void clear(uint32_t list) {
    if (const uint32_t id = find(list); id != kNone) chains_.clear(id);
  }
  template <class F>
  void each(uint32_t list, F&& f) const {
    if (const uint32_t id = find(list); id != kNone) chains_.each(id, f);
  }
  void splice(uint32_t from, uint32_t to) {
    const uint32_t id = find(from);
    if (id == kNone || chains_.size(id) == 0) return;
    chains_.splice(id, id_of(to));
  }

 private:
  struct Slot {
    uint32_t key = kNone, id = kNone;
  };
  std::size_t home(uint32_t key) const {
    return static_cast<std::size_t>((uint64_t{key} * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
  }
  uint32_t find(uint32_t key) const {
    if ((has_[key / 64] >> (key % 64) & 1) == 0) return kNone;
    for (std::size_t i = home(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].key == key) return slots_[i].id;
      if (slots_[i].key == kNone) return kNone;
    }
  }
  // The list of `key`, a new empty one when it has none yet.
  uint32_t id_of(uint32_t key) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    for (std::size_t i = home(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].key == key) return slots_[i].id;
      if (slots_[i].key == kNone) {
        slots_[i] = Slot{key, static_cast<uint32_t>(used_)};
        has_[key / 64] |= uint64_t{1} << (key % 64);
        ++used_;
        chains_.add_list();
        return slots_[i].id;
      }
    }
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : 2 * old.size(), Slot{});
    for (const Slot& s : old) {
      if (s.key == kNone) continue;
      std::size_t i = home(s.key);
      while (slots_[i].key != kNone) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = s;
    }
  }
  std::vector<uint64_t> has_;  // by position: whether it has a list
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  Chains chains_;  // by list id, in order of first entry
};

// A count per row, a byte each: the few counts from 255 up are held in a
// table beside the bytes, which then read 255.
class RowCounts {
 public:
  void assign(std::size_t rows) {
    low_.assign(rows, 0);
    high_.clear();
  }
  void release() {
    std::vector<uint8_t>().swap(low_);
    high_ = {};
  }
  std::size_t size() const { return low_.size(); }
  uint32_t get(uint32_t r) const { return low_[r] < kHigh ? low_[r] : high_.find(r)->second; }
  void set(uint32_t r, uint32_t value) {
    if (value < kHigh) {
      if (low_[r] == kHigh) high_.erase(r);
      low_[r] = static_cast<uint8_t>(value);
    } else {
      low_[r] = kHigh;
      high_[r] = value;
    }
  }
  void increment(uint32_t r) { set(r, get(r) + 1); }
  void decrement(uint32_t r) { set(r, get(r) - 1); }

 private:
  static constexpr uint8_t kHigh = 255;
  std::vector<uint8_t> low_;
  std::unordered_map<uint32_t, uint32_t> high_;
};

// fixed_value over any tables of the parameters: is_param(sym) tells a
// parameter, leaf(sym) gives the value of a parameter standing alone (none
// when it is no parameter or its value is not finite), and table() the
// values by symbol that evaluating a larger fixed subtree reads.
template <class IsParam, class Leaf, class Table>
std::optional<double> fixed_by(const RExpr& e, IsParam&& is_param, Leaf&& leaf, Table&& table) {
  // Numbers and single parameters, the most common factors, directly.
  if (const auto* c = e.get_if<rx::Const>()) {
    if (!std::isfinite(c->value)) return std::nullopt;
    return c->value;
  }
  if (const auto* v = e.get_if<rx::Sym>()) return leaf(v->sym);
  if (e.is_leaf()) return std::nullopt;
  bool fixed = true;
  std::vector<const RExpr*> stack{&e};
  while (fixed && !stack.empty()) {
    const RExpr* x = stack.back();
    stack.pop_back();
    switch (x->kind()) {
      case Kind::Const:
        break;
      case Kind::Sym:
        fixed = is_param(x->get<rx::Sym>().sym);
        break;
      case Kind::Neg:
      case Kind::Add:
      case Kind::Sub:
      case Kind::Mul:
      case Kind::Div:
      case Kind::Pow:
        for (std::size_t i = 0; i < x->arity(); ++i) stack.push_back(&rx::child_at(*x, i));
        break;
      default:
        fixed = false;
    }
  }
  if (!fixed) return std::nullopt;
  const std::vector<double> no_derivs;
  auto v = kivo_eval::eval(e, kivo_eval::Env::bare(table(), no_derivs));
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

// One run of the elimination over a model.
class Reducer {
 public:
  explicit Reducer(const Flat& flat);
  void run();
  std::size_t eliminated_count() const { return eliminated_; }
  // The reduction, with the rows and initial values of `flat` reduced;
  // `flat.vars` is left empty for the caller to fill from `kept`.
  BdfReduction finish(Flat& flat);

 private:
  // The rows that did not leave with the definitions substituted, in order;
  // each row of `rows` is given back as soon as its replacement is built.
  // Consecutive runs of rows go to workers, one per kRowsPerWorker rows.
  std::vector<RExpr> substitute_rows(std::vector<RExpr>& rows) const;
  void exclude_syms(const RExpr& e) {
    walk_.syms(e, [&](SymId s) { exclude(s); });
  }
  void exclude(SymId s) {
    const uint32_t p = position(s);
    if (p != kNone) state_[p] = kStays;
  }
  uint32_t position(SymId s) const {
    if (s.index() >= nsyms_) return kNone;
    const uint32_t pos = sym_[s.index()].pos;
    return pos == kNone ? kNone : pos & ~kDiscrete;
  }
  bool eliminated(SymId s) const {
    if (s.index() >= nsyms_) return false;
    const SymState& st = sym_[s.index()];
    return st.pos != kNone && st.def != kNone;
  }
  // The place of a parameter's value in param_values_; kNone for any other
  // symbol.
  uint32_t param_of(SymId s) const {
    if (s.index() >= nsyms_) return kNone;
    const SymState& st = sym_[s.index()];
    if (st.pos == kNone) return st.def;
    if (unknown_params_.empty()) return kNone;
    const auto it = unknown_params_.find(static_cast<uint32_t>(s.index()));
    return it == unknown_params_.end() ? kNone : it->second;
  }
  // fixed_value over the reducer's own tables.
  std::optional<double> fixed(const RExpr& e) const;
  // Whether the symbol is a continuous unknown (not a discrete one).
  bool continuous(SymId s) const { return s.index() < nsyms_ && sym_[s.index()].pos < kDiscrete; }
  uint32_t& def_of(SymId s) { return sym_[s.index()].def; }
  bool eligible(uint32_t p) const { return state_[p] != kStays; }
  // An eligible unknown that has not left yet.
  bool open(uint32_t p) const { return p != kNone && state_[p] == kOpen; }

  // The tree with every plain occurrence of `s` replaced by 0, simplified,
  // in one pass.
  // For a tree that simplify() made (`simplified`), the rules leave every
  // subtree that does not hold `s` as it is, unless it has a negation of a
  // negation: the pass then goes only along the ways to `s`.
  RExpr without(const RExpr& e, SymId s, bool simplified) {
    auto zero_s = [&](const RExpr& node, std::span<RExpr> kids) -> RExpr {
      if (const auto* v = node.get_if<rx::Sym>(); v && v->sym == s) return RExpr::constant(0.0);
      // The rules give a leaf back as it is.
      if (node.is_leaf()) return node;
      return rx::simplify_node(node, kids);
    };
    if (simplified && mark_ways(e, s)) {
      return fold_.fold_within(
          e, [&](const RExpr& node) { return std::find(ways_.begin(), ways_.end(), node.identity()) != ways_.end(); },
          zero_s);
    }
    return fold_.fold(e, zero_s);
  }
  // Lists in ways_ the nodes of the tree above the plain occurrences of
  // `s`; false when the tree has a negation of a negation.
  bool mark_ways(const RExpr& e, SymId s);
  // The tree with the current definitions substituted (itself when it names
  // no eliminated unknown).
  RExpr substituted(const RExpr& e) const;
  // The same for a tree known to name an eliminated unknown.
  RExpr substitute_all(const RExpr& e) const;
  // substituted and substitute_all on the caller's scratch: they only read
  // the reducer's tables, so workers may run them side by side.
  RExpr substituted_with(const RExpr& e, Walker& walk, Folder& fold) const;
  RExpr substitute_all_with(const RExpr& e, Folder& fold) const;
  // What substituting definition d puts in place of its unknown.
  const RExpr& simple_definition(uint32_t d) const {
    return resimplified_of_[d] ? resimplified_[simple_at_.find(d)->second] : defs_[d];
  }
  // Stores definition d (a new one when d is the count so far): a tree that
  // simplify() made, or a leaf or the negation of a symbol. `stable`, when
  // given, is simplified_stable(def), found by the caller's own walk.
  void set_definition(uint32_t d, RExpr def, std::optional<bool> stable = std::nullopt);
  // The coefficient of `x` when the row is affine in it with a fixed
  // coefficient; none otherwise.
  std::optional<double> coefficient(const RExpr& row, SymId x);
  void examine(uint32_t r);
  // What substituting the definitions and simplifying makes of a child of
  // the row: the number 0, another number, something that is no number
  // (for a leaf: a symbol, or the definition of an eliminated unknown), or
  // unknown (a subtree).
  enum class Put : uint8_t { kZero, kNumber, kOther, kSubtree };
  Put put(const RExpr& e) const;
  static bool numeric(Put p) { return p == Put::kZero || p == Put::kNumber; }
  // Appends the continuous unknowns of a definition's tree to `counted`
  // (add_continuous) in walk order; returns its node count.
  std::size_t definition_unknowns(const RExpr& def, std::vector<uint32_t>& counted);
  // `derivatives`: whether the row has a derivative (the definitions
  // substituted into it never do).
  bool try_eliminate(uint32_t r, const RExpr& row, uint32_t x_pos, bool with_constant, bool simplified,
                     bool derivatives);
  // x from row r (with the definitions substituted): none when the row
  // cannot define it.
  // `simplified`: the row is the substituted row, a tree simplify() made.
  std::optional<RExpr> definition(uint32_t r, const RExpr& row, SymId x, bool with_constant, bool simplified,
                                  bool derivatives);
  // Whether the row has a derivative that any rest of it without x keeps:
  // one reached from the top through sums, differences, negations and
  // products by a symbol other than x or by a non-zero number, where
  // putting 0 for x and simplifying cannot make a zero factor. Such a rest
  // is never a definition, so the row needs no rewriting to tell.
  bool keeps_derivative(const RExpr& row, SymId x);
  // Whether `rest` is a linear form in the continuous unknowns with fixed
  // coefficients, plus (when `with_constant`) terms free of them.
  bool linear_rest(const RExpr& rest, bool with_constant);
  // The distinct continuous unknowns a tree names, plain or under a
  // derivative, in the order met (small trees: a linear scan per symbol),
  // when the tree has at most `limit` nodes; false (and `out` unfinished)
  // when it has more.
  bool continuous_unknowns_within(const RExpr& e, std::size_t limit, std::vector<uint32_t>& out) {
    out.clear();
    std::size_t count = 0;
    bool over = false;
    walk_.each(
        e,
        [&](const RExpr& x) {
          over = ++count > limit;
          if (const auto* v = x.get_if<rx::Sym>()) add_continuous(v->sym, out);
          else if (const auto* d = x.get_if<rx::Der>()) add_continuous(d->sym, out);
          return true;
        },
        over);
    return !over;
  }
  void add_continuous(SymId s, std::vector<uint32_t>& out) const {
    if (!continuous(s)) return;
    const uint32_t p = position(s);
    for (uint32_t q : out)
      if (q == p) return;
    out.push_back(p);
  }
  bool names_unknown(const RExpr& e) {
    bool found = false;
    walk_.each(
        e,
        [&](const RExpr& x) {
          const SymId* s = x.get_if<rx::Sym>() ? &x.get<rx::Sym>().sym : nullptr;
          if (s && continuous(*s)) found = true;
          return true;
        },
        found);
    return found;
  }
  void push(uint32_t r) {
    if (!queued_[r] && !used_[r]) {
      queued_[r] = 1;
      queue_.push_back(r);
    }
  }

  const Flat& flat_;
  // Per symbol, in one place since the walks ask for all of it at once:
  // its position in `vars` (kNone for other symbols), with kDiscrete set
  // for a discrete unknown, and the index of its definition in defs_ once
  // it has left (kNone before); for a parameter that is no unknown, the
  // place of its value in param_values_.
  struct SymState {
    uint32_t pos = kNone;
    uint32_t def = kNone;
  };
  // Positions stay below this bit: a model's unknowns number far fewer.
  static constexpr uint32_t kDiscrete = uint32_t{1} << 31;
  std::vector<SymState> sym_;
  std::size_t nsyms_ = 0;  // sym_.size(), read by every lookup
  // Per position: whether the unknown must stay, may leave, or has left.
  enum State : uint8_t { kStays, kOpen, kGone };
  std::vector<State> state_;
  // The parameters' values, one per parameter; the places of those that
  // are unknowns as well, by symbol; and, made on first use, the values by
  // symbol for evaluating a fixed subtree.
  std::vector<double> param_values_;
  std::unordered_map<uint32_t, uint32_t> unknown_params_;
  mutable std::vector<double> values_by_symbol_;
  Chains rows_of_;  // per eligible position: rows naming it
  // Per eligible position that a definition names: the definitions naming
  // it (a few positions of a large model).
  SparseChains users_;
  RowCounts degree_;  // per row: open unknowns it names (an upper bound)
  // Per row: whether it left with an unknown, whether it waits in queue_
  // (bytes rather than bits: they are read at every step of the queue).
  std::vector<uint8_t> used_, queued_;
  std::deque<uint32_t> queue_;
  std::vector<RExpr> defs_;
  // Per definition: whether defs_[d] is not its own simplified tree (a
  // rare case), and then the position of defs_[d].simplify() in
  // resimplified_.
  std::vector<bool> resimplified_of_;
  std::unordered_map<uint32_t, uint32_t> simple_at_;
  std::vector<RExpr> resimplified_;
  std::size_t eliminated_ = 0;
  // Scratch of the walks (mutable: the queries that use it are const).
  mutable Walker walk_;
  // For walks of definitions within a walk of a row.
  Walker inner_walk_;
  mutable Folder fold_;
  std::vector<uint32_t> open_scratch_, counted_scratch_, named_scratch_, rows_scratch_;
  Stack<std::pair<const RExpr*, double>> terms_scratch_;
  std::vector<RExpr> updated_scratch_;
  std::vector<bool> updated_stable_scratch_;
  Stack<const RExpr*> path_scratch_;
  // mark_ways: the nodes met, each with the place of its parent, and the
  // nodes found above an occurrence.
  std::vector<std::pair<const RExpr*, uint32_t>> trail_;
  Stack<std::pair<const RExpr*, uint32_t>> trail_stack_;
  std::vector<const void*> ways_;
};

Reducer::Reducer(const Flat& flat) : flat_(flat) {
  const std::size_t nsyms = flat.symbols.size();
  const std::size_t nv = flat.vars.size();
  sym_.assign(nsyms, SymState{});
  nsyms_ = nsyms;
  state_.assign(nv, kStays);
  for (std::size_t j = 0; j < nv; ++j) {
    const std::size_t s = flat.vars[j].sym.index();
    if (s >= nsyms) continue;
    sym_[s].pos = static_cast<uint32_t>(j) | (flat.vars[j].role == VarRole::Discrete ? kDiscrete : 0);
    if (flat.vars[j].role == VarRole::Algebraic) state_[j] = kOpen;
  }
  param_values_.reserve(flat.params.size());
  for (const auto& [sym, value] : flat.params) {
    if (sym.index() >= nsyms) continue;
    const auto place = static_cast<uint32_t>(param_values_.size());
    param_values_.push_back(value);
    SymState& st = sym_[sym.index()];
    if (st.pos == kNone) {
      st.def = place;
    } else {
      unknown_params_.insert_or_assign(static_cast<uint32_t>(sym.index()), place);
    }
  }

  // What must stay: unknowns under a derivative, unknowns inside the
  // arguments of an opaque derivative or of a call that is not a pure
  // built-in (pre(x), a delay, an external function may refer to the
  // unknown itself, not to its value), unknowns events read or write,
  // bounded unknowns and complementarity pairs.
  // The same walk lists the rows of each algebraic unknown (named plain or
  // under a derivative); the rows of those that stay eligible are counted
  // once every exclusion is known.
  const bool never = false;
  std::vector<const RExpr*> opaque;
  const std::size_t m = flat.eqs.size();
  rows_of_.reset(nv, m + nv);
  for (std::size_t r = 0; r < m; ++r) {
    // Rows are listed in order: a row already listed for an unknown is the
    // last of its list.
    auto note = [&](SymId s) {
      const uint32_t p = position(s);
      if (p == kNone || !eligible(p) || rows_of_.ends_with(p, static_cast<uint32_t>(r))) return;
      rows_of_.append(p, static_cast<uint32_t>(r));
    };
    walk_.each(
        flat.eqs[r],
        [&](const RExpr& x) {
          if (const auto* v = x.get_if<rx::Sym>()) note(v->sym);
          if (const auto* d = x.get_if<rx::Der>()) {
            note(d->sym);
            exclude(d->sym);
          }
          if (const auto* o = x.get_if<rx::OpaqueDerivative>()) {
            exclude(o->sym);
            opaque.push_back(&x);
          }
          if (const auto* c = x.get_if<rx::Call>();
              c && !kivo_structure::opt::purity::is_pure_builtin(c->name, c->args.size()))
            opaque.push_back(&x);
          return true;
        },
        never);
  }
  for (const RExpr* x : opaque) x->for_each_sym([&](SymId s) { exclude(s); });
  for (const auto& ev : flat.events) {
    if (const auto* c = ev.trigger.get_if<kivo_flat::flat::types::EventTrigger::Compare>()) {
      exclude_syms(c->lhs);
      exclude_syms(c->rhs);
    } else if (const auto* c = ev.trigger.get_if<kivo_flat::flat::types::EventTrigger::Condition>()) {
      exclude_syms(c->expr);
    }
    for (const auto& a : ev.actions) {
      exclude(a.target);
      exclude_syms(a.value);
    }
    for (const auto& [sym, e] : ev.pre_values) {
      exclude(sym);
      exclude_syms(e);
    }
    if (ev.source_state) exclude(*ev.source_state);
  }
  for (const auto& [sym, b] : flat.bounds) exclude(sym);
  for (const auto& [sym, value] : flat.state_inits) exclude(sym);
  for (const auto& c : flat.complementarity) {
    exclude(c.a);
    exclude(c.b);
  }
  for (const auto& [sym, e] : flat.stream_in) {
    exclude(sym);
    exclude_syms(e);
  }
  for (const auto& [sym, flow] : flat.stream_flow) {
    exclude(sym);
    exclude(flow);
  }

  users_.reset(nv);
  degree_.assign(m);
  used_.assign(m, 0);
  queued_.assign(m, 0);
  // At most every eligible unknown gets a definition.
  const auto open_count = static_cast<std::size_t>(std::count(state_.begin(), state_.end(), kOpen));
  defs_.reserve(open_count);
  resimplified_of_.reserve(open_count);
  for (uint32_t p = 0; p < nv; ++p) {
    if (eligible(p)) {
      rows_of_.each(p, [&](uint32_t r) { degree_.increment(r); });
    } else {
      rows_of_.clear(p);
    }
  }
}

std::optional<double> Reducer::fixed(const RExpr& e) const {
  return fixed_by(
      e, [&](SymId s) { return param_of(s) != kNone; },
      [&](SymId s) -> std::optional<double> {
        const uint32_t k = param_of(s);
        if (k == kNone || !std::isfinite(param_values_[k])) return std::nullopt;
        return param_values_[k];
      },
      [&]() -> std::span<const double> {
        if (values_by_symbol_.empty()) {
          values_by_symbol_.assign(nsyms_, 0.0);
          for (const auto& [sym, value] : flat_.params)
            if (sym.index() < nsyms_) values_by_symbol_[sym.index()] = value;
        }
        return values_by_symbol_;
      });
}

RExpr Reducer::substituted(const RExpr& e) const { return substituted_with(e, walk_, fold_); }

RExpr Reducer::substituted_with(const RExpr& e, Walker& walk, Folder& fold) const {
  bool any = false;
  walk.syms(e, [&](SymId s) { any = any || eliminated(s); });
  return any ? substitute_all_with(e, fold) : e;
}

RExpr Reducer::substitute_all(const RExpr& e) const { return substitute_all_with(e, fold_); }

RExpr Reducer::substitute_all_with(const RExpr& e, Folder& fold) const {
  // Substitution and simplification in one pass: an eliminated unknown
  // becomes its definition's simplified tree, which is what simplifying the
  // substituted tree would make of it.
  return fold.fold(e, [&](const RExpr& node, std::span<RExpr> kids) -> RExpr {
    if (const auto* v = node.get_if<rx::Sym>(); v && eliminated(v->sym)) return simple_definition(sym_[v->sym.index()].def);
    // The rules give a leaf back as it is.
    if (node.is_leaf()) return node;
    return rx::simplify_node(node, kids);
  });
}

void Reducer::set_definition(uint32_t d, RExpr def, std::optional<bool> stable) {
  const bool fresh = d == defs_.size();
  if (fresh) resimplified_of_.push_back(false);
  if (stable ? *stable : walk_.simplified_stable(def)) {
    if (resimplified_of_[d]) simple_at_.erase(d);
    resimplified_of_[d] = false;
  } else if (resimplified_of_[d]) {
    resimplified_[simple_at_.find(d)->second] = fold_.simplify(def);
  } else {
    resimplified_of_[d] = true;
    simple_at_.emplace(d, static_cast<uint32_t>(resimplified_.size()));
    resimplified_.push_back(fold_.simplify(def));
  }
  if (fresh) {
    defs_.push_back(std::move(def));
  } else {
    defs_[d] = std::move(def);
  }
}

std::optional<double> Reducer::coefficient(const RExpr& row, SymId x) {
  double a = 0.0;
  const auto fixed_factor = [this](const RExpr& e) { return fixed(e); };
  const bool linear = linear_walk_by(row, fixed_factor, terms_scratch_, [&](const RExpr& e, double scale) {
    if (const auto* v = e.get_if<rx::Sym>()) {
      if (v->sym == x) a += scale;
      return true;
    }
    return e.is_leaf() || !walk_.mentions(e, x);
  });
  if (!linear || !std::isfinite(a) || a == 0.0) return std::nullopt;
  return a;
}

void Reducer::examine(uint32_t r) {
  // A row far larger than any definition cannot give one. One walk counts
  // the row's nodes, finds whether it names an eliminated unknown and lists
  // its continuous unknowns, which stand when it names none.
  //
  // The same walk lists the unknowns of the row with the definitions
  // substituted, in the order a walk of that row meets them (each
  // definition's where its unknown stood), as long as the substitution
  // cannot lose a symbol: the simplification drops a subtree only for a
  // factor, dividend or exponent that becomes the number 0, which the walk
  // rules out at each product, quotient and power from the leaves it sees.
  // Each definition replaces one node by its own and the rules never add
  // nodes, which bounds the substituted row's size. The substituted row is
  // then built only when it may give a definition.
  const RExpr& written = flat_.eqs[r];
  std::vector<uint32_t>& counted = counted_scratch_;
  counted.clear();
  std::size_t nodes = 0, grown = 0;
  bool any = false, over = false, may_drop = false, derivatives = false;
  walk_.each(
      written,
      [&](const RExpr& x) {
        over = ++nodes > 2 * kMaxDefinitionNodes;
        switch (x.kind()) {
          case Kind::Sym: {
            const SymId s = x.get<rx::Sym>().sym;
            if (!eliminated(s)) {
              add_continuous(s, counted);
            } else {
              any = true;
              if (!may_drop) grown += definition_unknowns(simple_definition(sym_[s.index()].def), counted) - 1;
            }
            break;
          }
          case Kind::Der:
            add_continuous(x.get<rx::Der>().sym, counted);
            derivatives = true;
            break;
          case Kind::OpaqueDerivative:
            derivatives = true;
            break;
          case Kind::Mul: {
            const Put a = put(x.get<rx::Mul>().left), b = put(x.get<rx::Mul>().right);
            may_drop = may_drop || !(a == Put::kNumber || b == Put::kNumber || (a == Put::kOther && b == Put::kOther) ||
                                     (numeric(a) && numeric(b)));
            break;
          }
          case Kind::Div: {
            const Put a = put(x.get<rx::Div>().left), b = put(x.get<rx::Div>().right);
            may_drop = may_drop || !(a == Put::kNumber || a == Put::kOther || numeric(b));
            break;
          }
          case Kind::Pow: {
            const Put a = put(x.get<rx::Pow>().left), b = put(x.get<rx::Pow>().right);
            may_drop = may_drop || !(b == Put::kNumber || b == Put::kOther || numeric(a));
            break;
          }
          default:
            break;
        }
        return true;
      },
      over);
  if (over) return;
  const bool listed = !any || (!may_drop && nodes + grown <= 2 * kMaxDefinitionNodes);
  std::optional<RExpr> substituted_row;
  if (!listed) {
    substituted_row = substitute_all(written);
    if (!continuous_unknowns_within(*substituted_row, 2 * kMaxDefinitionNodes, counted)) return;
  }
  const std::size_t continuous = counted.size();
  std::vector<uint32_t>& open_unknowns = open_scratch_;
  open_unknowns.clear();
  for (uint32_t p : counted)
    if (open(p)) open_unknowns.push_back(p);
  degree_.set(r, static_cast<uint32_t>(open_unknowns.size()));
  const bool alone = open_unknowns.size() == 1;
  const bool pair = open_unknowns.size() == 2 && continuous == 2;
  if (!alone && !pair) return;
  if (any && listed) substituted_row = substitute_all(written);
  const RExpr& row = any ? *substituted_row : written;
  if (alone) {
    try_eliminate(r, row, open_unknowns[0], continuous <= 2, any, derivatives);
    return;
  }
  // x = a·y + c: the unknown with the shorter lists leaves, so that
  // chains of equalities merge in O(n log n).
  uint32_t x = open_unknowns[0], y = open_unknowns[1];
  if (rows_of_.size(y) + users_.size(y) < rows_of_.size(x) + users_.size(x)) std::swap(x, y);
  if (!try_eliminate(r, row, x, true, any, derivatives)) try_eliminate(r, row, y, true, any, derivatives);
}

Reducer::Put Reducer::put(const RExpr& e) const {
  const RExpr* x = &e;
  if (const auto* v = e.get_if<rx::Sym>(); v && eliminated(v->sym)) {
    x = &simple_definition(sym_[v->sym.index()].def);
  } else if (!e.is_leaf()) {
    return Put::kSubtree;
  }
  if (const auto* c = x->get_if<rx::Const>()) return c->value == 0.0 ? Put::kZero : Put::kNumber;
  return Put::kOther;
}

std::size_t Reducer::definition_unknowns(const RExpr& def, std::vector<uint32_t>& counted) {
  std::size_t nodes = 0;
  const bool never = false;
  inner_walk_.each(
      def,
      [&](const RExpr& x) {
        ++nodes;
        if (const auto* v = x.get_if<rx::Sym>()) add_continuous(v->sym, counted);
        return true;
      },
      never);
  return nodes;
}

bool Reducer::mark_ways(const RExpr& e, SymId s) {
  trail_.clear();
  trail_stack_.clear();
  ways_.clear();
  trail_stack_.push_back({&e, kNone});
  while (!trail_stack_.empty()) {
    const auto [x, parent] = trail_stack_.back();
    trail_stack_.pop_back();
    const auto here = static_cast<uint32_t>(trail_.size());
    trail_.push_back({x, parent});
    if (const auto* n = x->get_if<rx::Neg>(); n && n->operand.kind() == Kind::Neg) return false;
    if (const auto* v = x->get_if<rx::Sym>(); v && v->sym == s) {
      // Each node above is listed once. A shared subtree is met at each of
      // its places, so the climb goes on past nodes listed before: their
      // places above may differ.
      for (uint32_t up = parent; up != kNone; up = trail_[up].second) {
        const void* node = trail_[up].first->identity();
        if (std::find(ways_.begin(), ways_.end(), node) == ways_.end()) ways_.push_back(node);
      }
      continue;
    }
    for (std::size_t i = 0; i < arity_inline(*x); ++i) trail_stack_.push_back({&child_inline(*x, i), here});
  }
  return true;
}

bool Reducer::keeps_derivative(const RExpr& row, SymId x) {
  auto stays = [&](const RExpr& factor) {
    if (const auto* v = factor.get_if<rx::Sym>()) return v->sym != x;
    if (const auto* c = factor.get_if<rx::Const>()) return c->value != 0.0;
    return false;
  };
  Stack<const RExpr*>& stack = path_scratch_;
  stack.clear();
  stack.push_back(&row);
  while (!stack.empty()) {
    const RExpr& e = *stack.back();
    stack.pop_back();
    switch (e.kind()) {
      case Kind::Der:
      case Kind::OpaqueDerivative:
        return true;
      case Kind::Neg:
        stack.push_back(&e.get<rx::Neg>().operand);
        break;
      case Kind::Add:
        stack.push_back(&e.get<rx::Add>().left);
        stack.push_back(&e.get<rx::Add>().right);
        break;
      case Kind::Sub:
        stack.push_back(&e.get<rx::Sub>().left);
        stack.push_back(&e.get<rx::Sub>().right);
        break;
      case Kind::Mul: {
        const auto& m = e.get<rx::Mul>();
        if (stays(m.left)) stack.push_back(&m.right);
        if (stays(m.right)) stack.push_back(&m.left);
        break;
      }
      default:
        break;
    }
  }
  return false;
}

bool Reducer::linear_rest(const RExpr& rest, bool with_constant) {
  const auto fixed_factor = [this](const RExpr& e) { return fixed(e); };
  return linear_walk_by(rest, fixed_factor, terms_scratch_, [&](const RExpr& e, double) {
    if (const auto* v = e.get_if<rx::Sym>()) {
      return with_constant || continuous(v->sym);
    }
    if (const auto* c = e.get_if<rx::Const>()) return with_constant || c->value == 0.0;
    return with_constant && !names_unknown(e);
  });
}

std::optional<RExpr> Reducer::definition(uint32_t r, const RExpr& row, SymId x, bool with_constant,
                                         bool simplified, bool derivatives) {
  // x − y, y − x, x + y, x − c as written (most rows of a network): the
  // definition is read off without rewriting the row.
  // The same with a symbol, written as a row `x + y = 0` (… − 0): putting 0
  // for x and simplifying gives what the general way below gives.
  const RExpr* top = &row;
  bool minus_zero = false;
  if (const auto* d = row.get_if<rx::Sub>()) {
    const auto* c = d->right.get_if<rx::Const>();
    if (c && c->value == 0.0 && (d->left.kind() == Kind::Add || d->left.kind() == Kind::Sub)) {
      top = &d->left;
      minus_zero = true;
    }
  }
  const RExpr* left = nullptr;
  const RExpr* right = nullptr;
  if (const auto* d = top->get_if<rx::Sub>()) {
    left = &d->left;
    right = &d->right;
  } else if (const auto* p = top->get_if<rx::Add>()) {
    left = &p->left;
    right = &p->right;
  }
  if (left) {
    auto is_x = [&](const RExpr& e) {
      const auto* v = e.get_if<rx::Sym>();
      return v && v->sym == x;
    };
    const RExpr* other = is_x(*left) && !is_x(*right) ? right : is_x(*right) && !is_x(*left) ? left : nullptr;
    if (other && (other->kind() == Kind::Sym || (!minus_zero && other->kind() == Kind::Const))) {
      if (top->kind() == Kind::Sub) return *other;
      if (const auto* c = other->get_if<rx::Const>()) return RExpr::constant(-c->value);
      return RExpr::neg(*other);
    }
  }

  if (derivatives && keeps_derivative(row, x)) return std::nullopt;
  const auto a = coefficient(row, x);
  if (!a) return std::nullopt;
  const RExpr rest = without(row, x, simplified);
  const Walker::Shape rest_shape = walk_.shape(rest, kMaxDefinitionNodes);
  if (!rest_shape.within || !rest_shape.plain) return std::nullopt;
  // Rows with more unknowns are taken out only when they are written as a
  // plain linear law (a branch law, a sum of flows); constants may come in
  // only through the definitions substituted into them. An algebraic
  // relation with its own constant, such as a conservation law, keeps its
  // unknown, whose error the integrator then controls.
  if (with_constant ? !linear_rest(rest, true) : !linear_rest(flat_.eqs[r], false)) return std::nullopt;
  // row = a·x + rest, so x = −rest / a.
  RExpr def = [&] {
    if (!rest_shape.stable) {
      return fold_.simplify(*a > 0.0 ? RExpr::div(RExpr::neg(rest), RExpr::constant(*a))
                                     : RExpr::div(rest, RExpr::constant(-*a)));
    }
    // rest is its own simplified tree: only the new nodes need the rules,
    // and a quotient of something other than a number by 1 is its
    // dividend under them, so it is not built.
    RExpr dividend = *a > 0.0 ? fold_.simplify_top(RExpr::neg(rest)) : rest;
    const double divisor = *a > 0.0 ? *a : -*a;
    if (divisor == 1.0 && dividend.kind() != Kind::Const) return dividend;
    return fold_.simplify_top(RExpr::div(std::move(dividend), RExpr::constant(divisor)));
  }();
  // The rules never add nodes, so a definition from a small enough rest
  // (the rest, a negation, a quotient and its coefficient) needs no count.
  if (rest_shape.nodes + 3 > kMaxDefinitionNodes && !walk_.within(def, kMaxDefinitionNodes)) return std::nullopt;
  return def;
}

bool Reducer::try_eliminate(uint32_t r, const RExpr& row, uint32_t x_pos, bool with_constant, bool simplified,
                            bool derivatives) {
  const SymId x = flat_.vars[x_pos].sym;
  std::optional<RExpr> found = definition(r, row, x, with_constant, simplified, derivatives);
  if (!found) return false;
  const RExpr def = std::move(*found);
  // Each row that names x gains the unknowns of the definition: the
  // iteration matrix must not fill in far beyond the entries that leave
  // with x and its row.
  // The same walk tells whether the definition is its own simplified tree.
  std::vector<uint32_t>& named = named_scratch_;
  named.clear();
  bool stable = true;
  const bool never = false;
  walk_.each(
      def,
      [&](const RExpr& e) {
        if (const auto* v = e.get_if<rx::Sym>()) add_continuous(v->sym, named);
        else if (const auto* d = e.get_if<rx::Der>()) add_continuous(d->sym, named);
        else if (const auto* n = e.get_if<rx::Neg>()) stable = stable && n->operand.kind() != Kind::Neg;
        return true;
      },
      never);
  const std::size_t users_rows = rows_of_.size(x_pos);
  if (named.size() * (users_rows > 0 ? users_rows - 1 : 0) > 4 * (named.size() + users_rows) + 16) return false;

  // The definitions that name x take it in; they must stay small.
  def_of(x) = static_cast<uint32_t>(defs_.size());
  state_[x_pos] = kGone;
  set_definition(static_cast<uint32_t>(defs_.size()), def, stable);
  std::vector<RExpr>& updated = updated_scratch_;
  std::vector<bool>& updated_stable = updated_stable_scratch_;
  updated.clear();
  updated_stable.clear();
  bool small = true;
  users_.each(x_pos, [&](uint32_t w) {
    if (!small) return;
    updated.push_back(substituted(defs_[w]));
    // One walk tells the size and whether the tree is its own simplified one.
    const Walker::Shape shape = walk_.shape(updated.back(), kMaxDefinitionNodes);
    small = shape.within;
    updated_stable.push_back(shape.stable);
  });
  if (!small) {
    defs_.pop_back();
    // The new definition's simplified tree, if any, came last.
    if (resimplified_of_.back()) {
      resimplified_.pop_back();
      simple_at_.erase(static_cast<uint32_t>(resimplified_of_.size() - 1));
    }
    resimplified_of_.pop_back();
    def_of(x) = kNone;
    state_[x_pos] = kOpen;
    updated.clear();
    return false;
  }
  std::size_t i = 0;
  users_.each(x_pos, [&](uint32_t w) {
    set_definition(w, std::move(updated[i]), updated_stable[i]);
    ++i;
  });
  updated.clear();
  used_[r] = 1;
  ++eliminated_;

  // The definition names at most one open unknown (examine() asks only
  // rows with x alone or x and one other).
  uint32_t y_pos = kNone;
  for (uint32_t p : named)
    if (open(p)) y_pos = p;
  if (y_pos != kNone) {
    // x = a·y + c: x's rows and definitions now name y instead.
    users_.splice(x_pos, y_pos);
    users_.append(y_pos, def_of(x));
    rows_of_.move_onto(x_pos, y_pos, [&](uint32_t q) {
      if (used_[q]) return false;
      // The row may have named y already and lost an unknown.
      if (degree_.get(q) <= 3) push(q);
      return true;
    });
  } else {
    users_.clear(x_pos);
    std::vector<uint32_t>& rows = rows_scratch_;
    rows.clear();
    rows_of_.each(x_pos, [&](uint32_t q) { rows.push_back(q); });
    rows_of_.clear(x_pos);
    // A row that named x and, through an equality merged into x, also y
    // is listed twice: it lost one unknown.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (uint32_t q : rows) {
      if (used_[q]) continue;
      if (degree_.get(q) > 0) degree_.decrement(q);
      if (degree_.get(q) <= 2) push(q);
    }
  }
  return true;
}

void Reducer::run() {
  for (uint32_t r = 0; r < degree_.size(); ++r)
    if (degree_.get(r) >= 1 && degree_.get(r) <= 2) push(r);
  while (!queue_.empty()) {
    const uint32_t r = queue_.front();
    queue_.pop_front();
    queued_[r] = 0;
    if (!used_[r]) examine(r);
  }
}

std::vector<RExpr> Reducer::substitute_rows(std::vector<RExpr>& rows) const {
  const std::size_t m = rows.size();
  const std::size_t workers = std::max<std::size_t>(1, m / kRowsPerWorker);
  const std::size_t threads = std::min(kivo_numeric::par::default_threads(m), workers);
  const kivo_numeric::par::ChunkPlan plan =
      kivo_numeric::par::ChunkPlan::uniform(m, threads > 1 ? threads : 1);
  // Each run's place among the rows that stay, so that every worker writes
  // its own part of the result.
  std::vector<std::size_t> first(plan.ranges.size() + 1, 0);
  for (std::size_t k = 0; k < plan.ranges.size(); ++k) {
    std::size_t stay = 0;
    for (std::size_t r = plan.ranges[k].start; r < plan.ranges[k].end; ++r) stay += !used_[r];
    first[k + 1] = first[k] + stay;
  }
  std::vector<RExpr> out(first.back());
  auto run = [&](std::size_t k, Walker& walk, Folder& fold) {
    std::size_t at = first[k];
    for (std::size_t r = plan.ranges[k].start; r < plan.ranges[k].end; ++r) {
      const RExpr written = std::move(rows[r]);
      if (!used_[r]) out[at++] = substituted_with(written, walk, fold);
    }
  };
  if (plan.ranges.size() <= 1) {
    if (!plan.ranges.empty()) run(0, walk_, fold_);
    return out;
  }
  const std::size_t k = plan.ranges.size();
  kivo_numeric::par::par_map_with_plan(k, kivo_numeric::par::ChunkPlan::uniform(k, k), [&](std::size_t c) {
    Walker walk;
    Folder fold;
    run(c, walk, fold);
    return 0;
  });
  return out;
}

BdfReduction Reducer::finish(Flat& flat) {
  // From here on only the definitions and the rows that left are read: the
  // tables of the search go before the new rows are built.
  rows_of_.release();
  users_.release();
  degree_.release();
  std::vector<uint8_t>().swap(queued_);
  std::deque<uint32_t>().swap(queue_);
  std::vector<State>().swap(state_);
  std::vector<double>().swap(param_values_);
  unknown_params_ = {};
  std::vector<double>().swap(values_by_symbol_);
  BdfReduction red;
  red.full_vars = std::move(flat.vars);
  const std::vector<VarInfo>& full = red.full_vars;
  // Sized once from the count of definitions rather than grown by copying.
  red.kept.reserve(full.size() - std::min(eliminated_, full.size()));
  red.eliminated.reserve(eliminated_);
  red.definitions.reserve(eliminated_);
  // The rows with the parameters folded in are made again from the rows
  // left, and each row as written goes as soon as its replacement is built:
  // the new rows take the nodes the old ones give back.
  std::vector<RExpr>().swap(flat.folded_eqs);
  std::vector<RExpr> eqs = substitute_rows(flat.eqs);
  // The nodes of the rows that left and of the rows as written go back to
  // the system before the reduction's lists are filled.
  kivo_core::node_pool::release_free_slabs();
  // The rows are substituted: the definitions move out of the reducer.
  for (std::size_t j = 0; j < full.size(); ++j) {
    const uint32_t d = sym_[full[j].sym.index()].def;
    if (d == kNone) {
      red.kept.push_back(j);
    } else {
      red.eliminated.push_back(j);
      red.definitions.push_back(std::move(defs_[d]));
    }
  }
  kivo_flat::flat::types::OrderedSet<SymId> declared;
  for (const SymId s : flat.declared_init)
    if (!eliminated(s)) declared.insert(s);
  flat.eqs = std::move(eqs);
  flat.folded_eqs = flat.eqs;
  flat.declared_init = std::move(declared);
  return red;
}

}  // namespace

std::optional<double> fixed_value(const RExpr& e, std::span<const bool> is_param,
                                  std::span<const double> param_values) {
  return fixed_by(
      e, [&](SymId sym) { return sym.index() < is_param.size() && is_param[sym.index()]; },
      [&](SymId sym) -> std::optional<double> {
        const std::size_t s = sym.index();
        if (!(s < is_param.size() && is_param[s]) || s >= param_values.size() || !std::isfinite(param_values[s]))
          return std::nullopt;
        return param_values[s];
      },
      [&] { return param_values; });
}

BdfReduction reduce_trivial_rows(Flat& flat) {
  std::optional<kivo_core::profile::Stage> stage;
  stage.emplace("bdf/reduce/candidates");
  std::optional<Reducer> reducer(std::in_place, flat);
  stage.reset();
  stage.emplace("bdf/reduce/eliminate");
  reducer->run();
  stage.reset();
  stage.emplace("bdf/reduce/substitute");
  std::size_t continuous = 0;
  for (const VarInfo& v : flat.vars) continuous += v.role != VarRole::Discrete;
  if (reducer->eliminated_count() == 0 || reducer->eliminated_count() >= continuous) return {};
  BdfReduction red = reducer->finish(flat);
  // The reducer's tables go before the list of the unknowns that stay is
  // built, which then takes their memory.
  reducer.reset();
  std::vector<VarInfo> vars;
  vars.reserve(red.kept.size());
  for (std::size_t j : red.kept) vars.push_back(red.full_vars[j]);
  flat.vars = std::move(vars);
  return red;
}

namespace {

// The definition as constant + sum of coef·row[col] over the reduced row,
// when it is affine in the kept unknowns with fixed coefficients and reads
// nothing else but numbers and parameters.
bool affine_form(const RExpr& def, std::span<const uint32_t> column_of, std::span<const bool> is_param,
                 std::span<const double> param_values, double& constant,
                 std::vector<std::pair<std::size_t, double>>& terms,
                 std::vector<std::pair<const RExpr*, double>>& stack) {
  constant = 0.0;
  terms.clear();
  const bool linear = linear_walk(def, is_param, param_values, stack, [&](const RExpr& e, double scale) {
    if (const auto* c = e.get_if<rx::Const>()) {
      constant += scale * c->value;
      return true;
    }
    const auto* v = e.get_if<rx::Sym>();
    if (!v) return false;
    const std::size_t s = v->sym.index();
    if (s < column_of.size() && column_of[s] != kNone) {
      terms.emplace_back(column_of[s], scale);
    } else if (s < is_param.size() && is_param[s]) {
      constant += scale * param_values[s];
    } else {
      return false;
    }
    return true;
  });
  return linear && std::isfinite(constant);
}

}  // namespace

void ExactNumbers::reserve(std::size_t n) {
  if (wide_) {
    doubles_.reserve(n);
  } else {
    floats_.reserve(n);
  }
}

void ExactNumbers::push_back(double v) {
  if (wide_) {
    doubles_.push_back(v);
    return;
  }
  const auto narrow = static_cast<float>(v);
  if (std::bit_cast<uint64_t>(static_cast<double>(narrow)) == std::bit_cast<uint64_t>(v)) {
    floats_.push_back(narrow);
    return;
  }
  // The first number that is no float: every number moves to doubles.
  doubles_.reserve(std::max(floats_.capacity(), floats_.size() + 1));
  for (const float f : floats_) doubles_.push_back(static_cast<double>(f));
  std::vector<float>().swap(floats_);
  wide_ = true;
  doubles_.push_back(v);
}

void ExactNumbers::shrink_to_fit() {
  floats_.shrink_to_fit();
  doubles_.shrink_to_fit();
}

BdfExpansion::BdfExpansion(const Flat& reduced, const BdfReduction& reduction)
    : reduced_(reduced), red_(reduction), width_(reduction.full_vars.size()) {
  const std::size_t nsyms = reduced.symbols.size();
  std::vector<uint32_t> column_of(nsyms, kNone);
  for (std::size_t j = 0; j < reduced.vars.size(); ++j)
    if (reduced.vars[j].sym.index() < nsyms) column_of[reduced.vars[j].sym.index()] = static_cast<uint32_t>(j);
  const std::unique_ptr<bool[]> is_param = std::make_unique<bool[]>(nsyms);
  std::vector<double> param_values(nsyms, 0.0);
  for (const auto& [sym, value] : reduced.params) {
    if (sym.index() >= nsyms) continue;
    is_param[sym.index()] = true;
    param_values[sym.index()] = value;
  }
  double constant = 0.0;
  std::vector<std::pair<std::size_t, double>> terms;
  std::vector<std::pair<const RExpr*, double>> stack;
  // Nearly every definition is affine with one or two terms: the lists are
  // sized for that once rather than grown by copying.
  const std::size_t count = red_.definitions.size();
  linear_target_.reserve(count);
  linear_constant_.reserve(count);
  linear_start_.reserve(count + 1);
  linear_col_.reserve(count);
  linear_coef_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const RExpr& d = red_.definitions[i];
    if (affine_form(d, column_of, {is_param.get(), nsyms}, param_values, constant, terms, stack)) {
      linear_target_.push_back(static_cast<uint32_t>(red_.eliminated[i]));
      linear_constant_.push_back(constant);
      linear_start_.push_back(static_cast<uint32_t>(linear_col_.size()));
      for (const auto& [col, coef] : terms) {
        linear_col_.push_back(static_cast<uint32_t>(col));
        linear_coef_.push_back(coef);
      }
    } else {
      tape_target_.push_back(red_.eliminated[i]);
      tapes_.push_back(kivo_eval::tape::EvalTape::compile(d));
    }
  }
  linear_start_.push_back(static_cast<uint32_t>(linear_col_.size()));
  // Definitions that became tapes leave the reservation partly unused.
  if (2 * linear_target_.size() < count) {
    linear_target_.shrink_to_fit();
    linear_constant_.shrink_to_fit();
    linear_start_.shrink_to_fit();
    linear_col_.shrink_to_fit();
    linear_coef_.shrink_to_fit();
  }
  if (!tapes_.empty()) {
    values_ = std::move(param_values);
    derivs_.assign(nsyms, 0.0);
  }
}

void BdfExpansion::expand(double t, std::span<const double> row, std::span<double> full) {
  expand_some(t, row, full, nullptr);
}

BdfExpansion::Selection BdfExpansion::select(std::span<const std::size_t> entries) const {
  std::vector<char> read(width_, 0);
  for (std::size_t e : entries)
    if (e < read.size()) read[e] = 1;
  Selection s;
  for (std::size_t i = 0; i < linear_target_.size(); ++i)
    if (read[linear_target_[i]]) s.linear.push_back(i);
  for (std::size_t i = 0; i < tape_target_.size(); ++i)
    if (read[tape_target_[i]]) s.tapes.push_back(i);
  return s;
}

void BdfExpansion::expand(double t, std::span<const double> row, std::span<double> full, const Selection& only) {
  expand_some(t, row, full, &only);
}

void BdfExpansion::expand_some(double t, std::span<const double> row, std::span<double> full,
                               const Selection* only) {
  for (std::size_t j = 0; j < red_.kept.size(); ++j) full[red_.kept[j]] = row[j];
  const std::size_t linear = only ? only->linear.size() : linear_target_.size();
  for (std::size_t q = 0; q < linear; ++q) {
    const std::size_t i = only ? only->linear[q] : q;
    double v = linear_constant_[i];
    for (std::size_t k = linear_start_[i]; k < linear_start_[i + 1]; ++k) v += linear_coef_[k] * row[linear_col_[k]];
    full[linear_target_[i]] = v;
  }
  const std::size_t tapes = only ? only->tapes.size() : tapes_.size();
  if (tapes == 0) return;
  if (reduced_.time && reduced_.time->index() < values_.size()) values_[reduced_.time->index()] = t;
  for (std::size_t j = 0; j < red_.kept.size(); ++j) values_[reduced_.vars[j].sym.index()] = row[j];
  const kivo_eval::Env env{values_, derivs_, kivo_eval::RuntimeContext::capture(reduced_.foreign_objects)};
  for (std::size_t q = 0; q < tapes; ++q) {
    const std::size_t i = only ? only->tapes[q] : q;
    double v = 0.0;
    if (!scratch_.try_run(tapes_[i], env, v)) v = std::numeric_limits<double>::quiet_NaN();
    full[tape_target_[i]] = v;
  }
}

void BdfExpansion::expand(Trajectory& trajectory) {
  for (std::size_t k = 0; k < trajectory.y.size(); ++k) {
    std::vector<double> full(width_);
    expand(trajectory.t[k], trajectory.y[k], full);
    trajectory.y[k] = std::move(full);
  }
}

std::vector<double> BdfExpansion::project(std::span<const double> full) const {
  std::vector<double> row(red_.kept.size());
  for (std::size_t j = 0; j < red_.kept.size(); ++j) row[j] = full[red_.kept[j]];
  return row;
}

}  // namespace kivo_solve::solve::integrator::bdf_reduce
