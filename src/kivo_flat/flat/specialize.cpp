/*
 * Turns a flattened system into rows that can be evaluated directly, one per folded equation,
 * together with their partial derivatives and a hash of the system's content. `specialize` numbers
 * the variables by position, finds which columns a row mentions, differentiates only by those, and
 * wraps the results as `SpecializedRow` objects that share one copy of the foreign objects. The
 * hash functions write into a common `Feed`, putting a tag before a node and a count before a
 * list, so the order of writes is part of the hash. `maybe_specialize` is the entry that runs all
 * this only when an environment variable asks for it.
 */
#include "kivo_flat/flat/specialize.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <string>
#include <tuple>
#include <variant>

#include "kivo_flat/diff/partial.hpp"

namespace kivo_flat::flat::specialize {

namespace {

namespace rx = kivo_core::rexpr;
namespace sx = kivo_core::surface_expr;

// Sorts by name byte-wise, keeping list order among equal names.
template <class T>
std::vector<const T*> sorted_by_name(const std::vector<T>& items) {
  // The result points into `items`, which must outlive it and must not be resized meanwhile.
  std::vector<const T*> out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(&i);
  std::stable_sort(out.begin(), out.end(), [](const T* a, const T* b) { return a->name < b->name; });
  return out;
}

}  // namespace

// Symbols are fed by their interned number, not their name, so the same equation hashes
// differently if its symbols were interned in another order. The policy supplies only the
// symbol-bearing nodes; `feed_rexpr` does the walk.
void hash_repr(const RExpr& root, Feed& f) {
  struct ById {
    void sym(Feed& f, SymId s) {
      f.u8(2);
      f.u32(s.value);
    }
    void der(Feed& f, const rx::Der& d) {
      f.u8(3);
      f.u32(d.sym.value);
      f.u32(d.order);
    }
    void opaque(Feed& f, const rx::OpaqueDerivative& o) {
      f.u8(4);
      f.str(o.name);
      f.u32(o.sym.value);
      f.u32(o.k);
      f.u64(o.args.size());
    }
  } policy;
  kivo_flat::diff::feed::feed_rexpr(root, f, policy);
}

// Feeds the tree in pre-order with an explicit stack, so deep nesting does not use up the call
// stack. The tags 0 to 15 tell node kinds apart; changing or reusing one changes the hashes.
void hash_ast_expr(const kivo_core::Expr& root, Feed& f) {
  // A pending item: an expression to feed, or a count or text that some
  // nodes feed between their children.
  struct Item {
    const kivo_core::Expr* e = nullptr;
    uint64_t count = 0;
    const std::string* text = nullptr;
  };
  std::vector<Item> stack{{&root}};
  std::vector<Item> kids;
  while (!stack.empty()) {
    // Taken by value because the item is popped at once and the insert at the end of the loop may
    // move the stack's storage.
    const Item it = stack.back();
    stack.pop_back();
    if (it.text) {
      f.str(*it.text);
      continue;
    }
    // With neither text nor expression the item is a count, and a count of 0 is fed as well.
    if (!it.e) {
      f.u64(it.count);
      continue;
    }
    const kivo_core::Expr& e = *it.e;
    kids.clear();
    auto expr = [&](const kivo_core::Expr& x) { kids.push_back({&x}); };
    switch (e.kind()) {
      case sx::Kind::Num:
        f.u8(0);
        f.f64(e.get_if<sx::Num>()->value);
        break;
      case sx::Kind::Bool:
        f.u8(1);
        f.u8(e.get_if<sx::Bool>()->value ? 1 : 0);
        break;
      case sx::Kind::Ref: {
        const auto& r = *e.get_if<sx::Ref>();
        f.u8(2);
        f.u64(r.segments.size());
        for (const auto& s : r.segments) f.str(s);
        break;
      }
      case sx::Kind::Neg:
        f.u8(3);
        expr(e.get_if<sx::Neg>()->operand);
        break;
      case sx::Kind::Add:
        f.u8(4);
        expr(e.get_if<sx::Add>()->left), expr(e.get_if<sx::Add>()->right);
        break;
      case sx::Kind::Sub:
        f.u8(5);
        expr(e.get_if<sx::Sub>()->left), expr(e.get_if<sx::Sub>()->right);
        break;
      case sx::Kind::Mul:
        f.u8(6);
        expr(e.get_if<sx::Mul>()->left), expr(e.get_if<sx::Mul>()->right);
        break;
      case sx::Kind::Div:
        f.u8(7);
        expr(e.get_if<sx::Div>()->left), expr(e.get_if<sx::Div>()->right);
        break;
      case sx::Kind::Pow:
        f.u8(8);
        expr(e.get_if<sx::Pow>()->left), expr(e.get_if<sx::Pow>()->right);
        break;
      case sx::Kind::Call: {
        const auto& c = *e.get_if<sx::Call>();
        f.u8(9);
        f.str(c.name);
        f.u64(c.args.size());
        for (const auto& a : c.args) expr(a);
        break;
      }
      case sx::Kind::Index: {
        const auto& x = *e.get_if<sx::Index>();
        f.u8(10);
        expr(x.base);
        // The count must follow the base, so it is queued instead of written now; a direct write
        // would land before the base. `a[i, j]` feeds 10, then `a`, 2, `i`, `j`.
        kids.push_back({nullptr, x.indices.size()});
        for (const auto& a : x.indices) expr(a);
        break;
      }
      case sx::Kind::Field: {
        const auto& x = *e.get_if<sx::Field>();
        f.u8(11);
        expr(x.base);
        kids.push_back({nullptr, 0, &x.name});
        break;
      }
      case sx::Kind::Array: {
        const auto& x = *e.get_if<sx::Array>();
        f.u8(12);
        // The row count is written at once, the row lengths are queued between the elements. Rows
        // {1, 2} and {3} give 12, 2, then length 2 with its two numbers, then length 1 with its
        // one. Without the lengths, {1} and {2, 3} would feed the same.
        f.u64(x.rows.size());
        for (const auto& row : x.rows) {
          kids.push_back({nullptr, row.size()});
          for (const auto& a : row) expr(a);
        }
        break;
      }
      case sx::Kind::IfElse: {
        const auto& x = *e.get_if<sx::IfElse>();
        f.u8(13);
        expr(x.cond), expr(x.then_value), expr(x.else_value);
        break;
      }
      case sx::Kind::Comprehension: {
        const auto& x = *e.get_if<sx::Comprehension>();
        f.u8(14);
        f.str(x.var);
        expr(x.body), expr(x.lo), expr(x.hi);
        break;
      }
      case sx::Kind::Str:
        f.u8(15);
        f.str(e.get_if<sx::Str>()->value);
        break;
    }
    // Pushed in reverse so that the first child is popped first: for `a - b` the stack gets `b`,
    // then `a`, and `a` with its whole subtree is fed before `b`.
    stack.insert(stack.end(), kids.rbegin(), kids.rend());
  }
}

// Variables and equations are hashed in list order, since their positions become column and row
// numbers. Parameters, complementarity pairs and foreign objects are sorted first, so reordering
// those leaves the hash unchanged, apart from objects or methods with equal names.
uint64_t flat_snapshot_hash(const Flat& flat) {
  Feed f;
  f.u64(flat.vars.size());
  for (const auto& v : flat.vars) {
    f.u32(v.sym.value);
    f.u64(static_cast<uint64_t>(v.role));
    f.f64(v.start);
  }
  f.u64(flat.folded_eqs.size());
  for (const auto& row : flat.folded_eqs) hash_repr(row, f);

  std::vector<std::pair<uint32_t, double>> params;
  params.reserve(flat.params.size());
  for (const auto& [s, v] : flat.params) params.push_back({s.value, v});
  std::sort(params.begin(), params.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  f.u64(params.size());
  for (const auto& [s, v] : params) {
    f.u32(s);
    f.f64(v);
  }

  // Sorting covers all three fields, so the order is fixed even when pairs share a symbol. The two
  // sides are not swapped: (1, 2) and (2, 1) hash differently.
  std::vector<std::tuple<uint32_t, uint32_t, uint8_t>> pairs;
  pairs.reserve(flat.complementarity.size());
  for (const auto& p : flat.complementarity) pairs.emplace_back(p.a.value, p.b.value, p.kind);
  std::sort(pairs.begin(), pairs.end());
  f.u64(pairs.size());
  for (const auto& [a, b, k] : pairs) {
    f.u32(a);
    f.u32(b);
    f.u8(k);
  }

  const auto objects = sorted_by_name(flat.foreign_objects);
  f.u64(objects.size());
  for (const auto* o : objects) {
    f.str(o->name);
    f.str(o->class_);
    f.u64(o->methods.size());
    for (const auto* m : sorted_by_name(o->methods)) {
      f.str(m->name);
      f.u64(m->body.size());
      // Statements keep their written order, unlike the methods and objects around them.
      for (const auto& stmt : m->body) {
        f.u8(0);
        f.str(stmt.path);
        hash_ast_expr(stmt.value, f);
      }
    }
  }
  return f.finish();
}

kivo_eval::EvalResult<double> SpecializedRow::evaluate(std::span<const double> values) const {
  // Every derivative reads 0, whatever the symbol; the zero buffer is kept
  // per thread so that repeated evaluations do not allocate.
  thread_local std::vector<double> zeros;
  // The buffer only grows and is never written with anything but 0. After calls with 5 and then 2
  // values it still holds 5 zeros, and the span below is cut to 2 to match `values`.
  if (zeros.size() < values.size()) zeros.resize(values.size(), 0.0);
  const std::span<const double> derivs(zeros.data(), values.size());
  std::span<const kivo_syntax::ast::ForeignObject> objects;
  // A null pointer means there are no foreign objects and leaves the span empty.
  if (objects_) objects = *objects_;
  const kivo_eval::Env env{values, derivs, kivo_eval::RuntimeContext::capture(objects)};
  return kivo_eval::eval(expr_, env);
}

SpecializedRow specialize_row(RExpr e, ForeignObjects objects) {
  return SpecializedRow(std::move(e), std::move(objects));
}

// For each row, gives the columns of the symbols it mentions, in ascending order and without
// repeats. Symbols missing from `columns` are skipped.
std::vector<std::vector<size_t>> incidence_folded(std::span<const RExpr> rows,
                                                  const std::unordered_map<uint32_t, size_t>& columns) {
  std::vector<std::vector<size_t>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<size_t> cols;
    row.for_each_sym([&](SymId s) {
      auto it = columns.find(s.value);
      if (it != columns.end()) cols.push_back(it->second);
    });
    // `unique` drops only neighbouring repeats, so the sort must come first: a row visiting
    // columns 4, 1, 4 becomes 1, 4, 4 and then 1, 4.
    std::sort(cols.begin(), cols.end());
    cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
    out.push_back(std::move(cols));
  }
  return out;
}

SpecializedProblem specialize(const Flat& flat) {
  std::unordered_map<uint32_t, size_t> columns;
  columns.reserve(flat.vars.size());
  for (size_t c = 0; c < flat.vars.size(); ++c) columns[flat.vars[c].sym.value] = c;  // later wins
  const auto incidence = incidence_folded(flat.folded_eqs, columns);
  ForeignObjects objects;
  // One shared copy serves the rows and partials and lives as long as any of them, independent of
  // `flat`. With no objects the pointer stays null.
  if (!flat.foreign_objects.empty()) {
    objects = std::make_shared<const std::vector<kivo_syntax::ast::ForeignObject>>(flat.foreign_objects);
  }
  SpecializedProblem p;
  p.rows.reserve(flat.folded_eqs.size());
  p.partials.reserve(flat.folded_eqs.size());
  for (size_t i = 0; i < flat.folded_eqs.size(); ++i) {
    const RExpr& row = flat.folded_eqs[i];
    p.rows.push_back(specialize_row(row, objects));
    std::vector<std::pair<size_t, SpecializedPartial>> entries;
    for (size_t c : incidence[i]) {
      auto d = kivo_flat::diff::partial::partial_in(row, flat.vars[c].sym, 0.0);
      // A column without a derivative gets no entry, so readers must use the stored column number,
      // not the position in the list. For `x * y` with `x` in column 0 and `y` in column 1, the
      // entries are (0, `y`) and (1, `x`). A derivative that simplifies to 0 keeps its entry.
      if (!d) continue;
      entries.emplace_back(c, specialize_row(d->simplify(), objects));
    }
    // Added even when empty, so that `partials[i]` belongs to `rows[i]`.
    p.partials.push_back(std::move(entries));
  }
  p.snapshot_hash = flat_snapshot_hash(flat);
  return p;
}

}  // namespace kivo_flat::flat::specialize

namespace kivo_flat::flat {

std::optional<specialize::SpecializedProblem> maybe_specialize(const types::Flat& flat) {
  const char* v = std::getenv("KIVO_ADR55_SPECIALIZE");
  if (v == nullptr) return std::nullopt;
  const std::string_view s(v);
  // The match is exact and case-sensitive: `TRUE`, `yes` or an empty value leave specialization
  // off, just like an unset variable.
  if (s != "1" && s != "on" && s != "true") return std::nullopt;
  return specialize::specialize(flat);
}

}  // namespace kivo_flat::flat
