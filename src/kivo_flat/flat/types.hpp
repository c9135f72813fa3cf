// Flat: the flat equation system that flattening builds and every later stage
// reads, with its small record types (unknowns, scopes, events, observe lists).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kivo_core/ids.hpp"
#include "kivo_core/rexpr.hpp"
#include "kivo_core/surface_expr.hpp"
#include "kivo_core/sym.hpp"
#include "kivo_core/units/registry.hpp"
#include "kivo_core/units/residual.hpp"
#include "kivo_flat/flat/flat_error.hpp"
#include "kivo_flat/flat/ordered.hpp"
#include "kivo_syntax/ast/functions.hpp"

namespace kivo_flat::flat::types {

using kivo_core::ScopeId;
using kivo_core::SymId;
using kivo_core::rexpr::RExpr;
using kivo_core::sym::Symbols;
using ordered::OrderedMap;
using ordered::OrderedSet;
using ordered::Path;
using ordered::PathEq;
using ordered::PathHash;

// Maps keyed by a symbol path.
template <class V>
using PathMap = OrderedMap<Path, V, PathHash, PathEq>;

enum class VarRole : uint8_t { State = 0, Algebraic = 1, Discrete = 2 };
// The variant name: "State", "Algebraic", "Discrete".
std::string_view to_text(VarRole r);

// One unknown.
struct VarInfo {
  SymId sym;
  VarRole role = VarRole::Algebraic;
  double start = 0.0;  // initial value or initial guess
  friend bool operator==(const VarInfo&, const VarInfo&) = default;
};

// An instance path held in one text: each component as its length (seven
// bits a byte, low bits first, the top bit set on every byte but the last)
// followed by its bytes. The path of an instance of a large network is a
// few bytes and sits in the text's own storage, so a scope needs no
// allocation of its own. Reads as a list of the components' texts.
class ScopePath {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    iterator() = default;
    std::string_view operator*() const { return std::string_view(at_ + head_, size_); }
    iterator& operator++() {
      at_ += head_ + size_;
      read();
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

   private:
    friend class ScopePath;
    iterator(const char* at, const char* end) : at_(at), end_(end) { read(); }
    // The length of the component at at_: head_ bytes of length, size_ bytes of text.
    void read() {
      head_ = 0;
      size_ = 0;
      if (at_ == end_) return;
      for (unsigned shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(at_[head_++]);
        size_ |= static_cast<size_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) break;
      }
    }
    const char* at_ = nullptr;
    const char* end_ = nullptr;
    size_t head_ = 0;
    size_t size_ = 0;
  };
  using const_iterator = iterator;
  using value_type = std::string_view;

  ScopePath() = default;
  explicit ScopePath(std::span<const std::string> components);

  iterator begin() const { return iterator(packed_.data(), packed_.data() + packed_.size()); }
  iterator end() const {
    const char* e = packed_.data() + packed_.size();
    return iterator(e, e);
  }
  bool empty() const { return packed_.empty(); }
  // The number of components.
  size_t size() const;
  // An owned copy of the components.
  std::vector<std::string> to_vector() const;
  friend bool operator==(const ScopePath&, const ScopePath&) = default;

 private:
  std::string packed_;
};

// The name of a scope's model, held once for the whole program: the many
// instances of a large network name a handful of model types, so a scope
// keeps one pointer to the shared text instead of a text of its own. Reads
// as the text.
class ModelName {
 public:
  ModelName();
  explicit ModelName(std::string_view name);
  const std::string& str() const { return *text_; }
  operator const std::string&() const { return *text_; }  // NOLINT: reads as the text
  friend bool operator==(const ModelName& a, const ModelName& b) { return a.text_ == b.text_; }
  friend bool operator==(const ModelName& a, std::string_view b) { return *a.text_ == b; }

 private:
  const std::string* text_;  // shared, never freed
};

// One instance scope: its instance path (empty for the system) and the name
// of the instance's model.
struct Scope {
  ScopePath path;
  ModelName name;
  friend bool operator==(const Scope&, const Scope&) = default;
};

struct ComplementarityPair {
  SymId a;
  SymId b;           // the same as `a` for one-argument forms
  uint8_t kind = 0;  // the form, as classified by the marking pass
  friend bool operator==(const ComplementarityPair&, const ComplementarityPair&) = default;
};

// What one observe-list column reads.
struct Column {
  struct Time {
    friend bool operator==(Time, Time) = default;
  };
  struct Var {
    SymId sym;  // an unknown (a symbol of `vars`)
    friend bool operator==(Var, Var) = default;
  };
  struct Param {
    SymId sym;  // a parameter (a key of `params`)
    friend bool operator==(Param, Param) = default;
  };
  using Variant = std::variant<Time, Var, Param>;
  Variant v;

  Column() = default;
  template <class Alt, class = std::enable_if_t<std::is_constructible_v<Variant, Alt&&> &&
                                                !std::is_same_v<std::decay_t<Alt>, Column>>>
  Column(Alt&& alt) : v(std::forward<Alt>(alt)) {}
  friend bool operator==(const Column&, const Column&) = default;
};

struct ObserveList {
  std::string name;
  std::vector<std::pair<std::string, Column>> columns;  // (label, column) in entry order
  friend bool operator==(const ObserveList&, const ObserveList&) = default;
};

// A comparison operator; converts to its enumerator, so `switch (op)` works.
struct CmpOp {
  enum Value : uint8_t { Lt = 0, Le = 1, Gt = 2, Ge = 3 };
  Value value = Lt;

  constexpr CmpOp() = default;
  constexpr CmpOp(Value v) : value(v) {}
  constexpr operator Value() const { return value; }

  // "<", "<=", ">", ">="; anything else gives none.
  static std::optional<CmpOp> of(std::string_view op);
  // The operator text, "<" for Lt and so on.
  std::string_view symbol() const;
};

enum class ActionKind : uint8_t { Assign = 0, Reinit = 1 };

// When an event fires.
struct EventTrigger {
  // Fires when lhs op rhs becomes true; a plain condition c is c > 0.5.
  struct Compare {
    RExpr lhs;
    CmpOp op;
    RExpr rhs;
    friend bool operator==(const Compare&, const Compare&) = default;
  };
  // A logical condition that the event runtime evaluates for truth as a whole.
  struct Condition {
    RExpr expr;
    friend bool operator==(const Condition&, const Condition&) = default;
  };
  // Fires at start, start + interval, start + 2 interval, ...
  struct ClockTick {
    double start = 0.0;
    double interval = 0.0;
    friend bool operator==(const ClockTick&, const ClockTick&) = default;
  };
  // Fires once when time reaches `at`.
  struct Time {
    double at = 0.0;
    // The comparison as written, for document events (time >= 10 keeps Ge).
    std::optional<CmpOp> op;
    friend bool operator==(const Time&, const Time&) = default;
  };
  using Variant = std::variant<Compare, Condition, ClockTick, Time>;
  Variant v;

  EventTrigger() = default;
  template <class Alt, class = std::enable_if_t<std::is_constructible_v<Variant, Alt&&> &&
                                                !std::is_same_v<std::decay_t<Alt>, EventTrigger>>>
  EventTrigger(Alt&& alt) : v(std::forward<Alt>(alt)) {}
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  friend bool operator==(const EventTrigger&, const EventTrigger&) = default;
};

// One action of an event: target = value, assigned or reinitialised.
struct EventAction {
  SymId target;
  RExpr value;
  ActionKind kind = ActionKind::Assign;
  friend bool operator==(const EventAction&, const EventAction&) = default;
};

struct FlatEvent {
  EventTrigger trigger;
  std::vector<EventAction> actions;
  // Previous-value auxiliaries the event reads, each with the expression
  // whose value before the event it holds.
  std::vector<std::pair<SymId, RExpr>> pre_values;
  double priority = 0.0;              // state-machine transitions only
  bool immediate = false;             // state-machine transitions only
  std::optional<SymId> source_state;  // activity symbol of a transition's source state
  // Number of the when/elsewhen chain of a declared event; flattening copies
  // it and does not interpret it.
  std::optional<uint32_t> chain_id;
  bool scheduled = false;  // true for events of the initial-value schedule
  friend bool operator==(const FlatEvent&, const FlatEvent&) = default;
};

// The clock of a clocked symbol: first tick at `start`, then every `interval`.
struct ClockSpec {
  double start = 0.0;
  double interval = 0.0;
  friend bool operator==(const ClockSpec&, const ClockSpec&) = default;
};

// The hash index of the scopes by path. It holds only (path hash, scope)
// pairs; the paths themselves stay in Flat::scopes, which every lookup is
// given, so each scope path is stored once.
class ScopeIndex {
 public:
  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  // The scope of `scopes` whose path is `path` (hashed as `hash`), or none.
  std::optional<ScopeId> find(uint64_t hash, std::span<const std::string> path,
                              const std::vector<Scope>& scopes) const;
  // The first scope filed under `hash` for which is_equal(scope) holds.
  template <class Eq>
  std::optional<ScopeId> find_if(uint64_t hash, Eq&& is_equal) const {
    if (slots_.empty()) return std::nullopt;
    const size_t n = slots_.size();
    // The table is never full, so every probe run ends at a free slot.
    const uint32_t bits = static_cast<uint32_t>(hash);
    for (size_t i = kivo_core::sym::home_slot(bits, n);; i = kivo_core::sym::next_slot(i, n)) {
      const Slot& s = slots_[i];
      if (s.id_plus_one == 0) return std::nullopt;
      if (s.bits == bits && is_equal(ScopeId(s.id_plus_one - 1))) return ScopeId(s.id_plus_one - 1);
    }
  }
  // Makes room for one more entry, so that the following insert cannot throw.
  void reserve_one() { reserve(1); }
  // Makes room for `more` further entries at once.
  void reserve(size_t more);
  // Files `id` under `hash`; the caller found the path absent and reserved.
  void insert(uint64_t hash, ScopeId id) noexcept;

 private:
  // The low 32 bits of the path hash choose the home slot and are kept to
  // skip most other scopes without reading their paths; is_equal decides.
  struct Slot {
    uint32_t bits = 0;
    uint32_t id_plus_one = 0;  // 0: free
  };
  void place(uint32_t bits, uint32_t id_plus_one) noexcept;
  std::vector<Slot> slots_;  // at most 3/4 full (any number of slots)
  size_t used_ = 0;
};

using Bounds = std::pair<std::optional<double>, std::optional<double>>;  // lower, upper
using MethodBody = std::vector<std::pair<std::string, kivo_core::surface_expr::Expr>>;

// The flat equation system. A plain record that owns all its contents (copies
// are deep). Every map and set iterates in insertion order.
//
// Invariants: every SymId stored here is below symbols.size(); eqs and
// folded_eqs have the same length (rows enter through push_eq) except
// while their folded rows are deferred;
// scope_index holds exactly the paths of scopes, and no two scopes share one.
struct Flat {
  Symbols symbols;
  uint64_t rng_counter = 0;  // draws taken by the random built-ins
  std::vector<Scope> scopes;
  ScopeIndex scope_index;
  OrderedMap<SymId, ScopeId> sym_scope;  // explicit scope of auxiliary symbols
  std::vector<VarInfo> vars;             // unknowns in column order
  OrderedMap<SymId, Bounds> bounds;
  OrderedMap<SymId, double> params;
  std::vector<RExpr> eqs;          // residual rows, row = 0
  std::vector<RExpr> folded_eqs;   // eqs with known parameters folded in
  OrderedMap<SymId, kivo_core::units::registry::Unit> declared_units;
  OrderedSet<SymId> declared_dimensionless;
  // Constants of the rows that carry a length: the grid spacings and node
  // coordinates of discretised domains.
  kivo_core::units::residual::ConstLengths const_lengths;
  std::optional<SymId> time;  // "t", interned first, so SymId 0
  PathMap<std::vector<SymId>> arrays;      // element symbols in element order
  PathMap<std::vector<size_t>> array_dims; // one extent per dimension
  OrderedMap<std::string, std::vector<std::string>> sets;  // ordered sets: name -> labels
  std::vector<ObserveList> observes;
  OrderedMap<SymId, RExpr> stream_in;    // stream variable -> inflow mixing expression
  OrderedMap<SymId, SymId> stream_flow;  // stream variable -> flow variable of its port
  PathMap<SymId> port_param_syms;
  std::vector<std::string> warnings;  // no flattening stage adds to it
  // Problems of the last lenient dimension check, replaced whole by each run.
  std::vector<std::string> dimension_problems;
  OrderedMap<SymId, std::pair<SymId, SymId>> complex_parts;  // -> (real, imaginary)
  std::vector<FlatEvent> events;
  PathMap<SymId> integrals;
  uint64_t integral_counter = 0;  // incremented before naming, the first is 1
  PathMap<SymId> delays;
  uint64_t delay_counter = 0;  // incremented before naming, the first is 1
  OrderedMap<SymId, ClockSpec> clocks;
  uint64_t clock_counter = 0;  // named with the value before the increment, the first is 0
  OrderedSet<SymId> declared_init;
  std::vector<std::pair<SymId, double>> state_inits;  // in the order applied
  std::vector<std::pair<SymId, SymId>> connected_pairs;
  std::vector<ComplementarityPair> complementarity;  // no pair of symbols twice
  std::vector<kivo_syntax::ast::ForeignObject> foreign_objects;
  OrderedMap<std::string, MethodBody> methods;  // method name -> (target path, expression)

  // The scope's path joined with "."; for the system scope (empty path) the
  // model name. An identifier outside `scopes` is an internal error
  // (std::logic_error).
  std::string scope_label(ScopeId id) const;

  // The dimension text of the declared unit; none for a wildcard unit; "1"
  // for a symbol declared dimensionless without a unit; else none.
  std::optional<std::string> declared_dim(SymId sym) const;

  // The scope whose path is exactly `path`, or none.
  std::optional<ScopeId> find_scope(std::span<const std::string> path) const;

  // The registered scope with the longest path that is a prefix of `path`.
  std::optional<ScopeId> scope_of_path(std::span<const std::string> path) const;
  std::optional<ScopeId> scope_of_path(kivo_core::sym::PathView path) const;

  // The scope of this path, appended when new (an existing scope keeps its name).
  ScopeId register_scope(std::span<const std::string> path, std::string_view name);

  // (dotted path, dimension text) of every declared unit that is not a
  // wildcard, then (dotted path, "1") of every dimensionless symbol without
  // a unit entry; each part in insertion order.
  std::vector<std::pair<std::string, std::string>> declared_unit_paths() const;

  // Appends a residual row to eqs and the same row to folded_eqs; while
  // folded rows are deferred, to eqs alone.
  void push_eq(RExpr row);

  // While deferred, folded_eqs is left as it stands and push_eq fills eqs
  // alone: a large network's instance and connection stages then hold one
  // list of row handles, not two. Ending the deferral copies the rows made
  // meanwhile onto the end of folded_eqs, which is then in step again.
  void defer_folded_rows();
  void catch_up_folded_rows();
  bool folded_rows_deferred() const { return folded_deferred_; }

  // sym_scope's entry, else the scope of the symbol's path. A symbol outside
  // the table is an internal error (std::logic_error).
  std::optional<ScopeId> scope_of(SymId sym) const;

 private:
  bool folded_deferred_ = false;
};

}  // namespace kivo_flat::flat::types

namespace kivo_flat::flat {
using types::Flat;
using types::FlatError;
}  // namespace kivo_flat::flat
