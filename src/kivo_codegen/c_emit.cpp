// C text of expressions, rows and Jacobian entries, and the layout of the
// generated library: one translation unit, or a dispatcher, a shared header
// and shard units for large models.
#include "kivo_codegen/c_emit.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "kivo_core/text.hpp"
#include "kivo_eval/registry.hpp"
#include "kivo_flat/diff/partial.hpp"
#include "kivo_flat/pfo_fold.hpp"

namespace kivo_codegen::c_emit {

namespace rx = kivo_core::rexpr;
using kivo_core::err;

const std::array<Builtin, 34> AOT_BUILTINS = {{
    {"sin", "sin", 1},        {"cos", "cos", 1},        {"tan", "tan", 1},        {"asin", "asin", 1},
    {"acos", "acos", 1},      {"atan", "atan", 1},      {"sign", "kivo_sign", 1}, {"<", "kivo_lt", 2},
    {"<=", "kivo_le", 2},     {">", "kivo_gt", 2},      {">=", "kivo_ge", 2},     {"==", "kivo_eq", 2},
    {"eq", "kivo_eq", 2},     {"!=", "kivo_ne", 2},     {"ne", "kivo_ne", 2},     {"min", "fmin", 2},
    {"max", "fmax", 2},       {"clamp", "kivo_clamp", 3}, {"sat", "kivo_clamp", 3}, {"sinh", "sinh", 1},
    {"cosh", "cosh", 1},      {"tanh", "tanh", 1},      {"asinh", "asinh", 1},    {"acosh", "acosh", 1},
    {"atanh", "atanh", 1},    {"exp", "exp", 1},        {"ln", "log", 1},         {"log", "log", 1},
    {"sqrt", "sqrt", 1},      {"log10", "log10", 1},    {"atan2", "atan2", 2},    {"abs", "fabs", 1},
    {"floor", "floor", 1},    {"ceil", "ceil", 1},
}};

namespace {

const Builtin* find_builtin(std::string_view name) {
  for (const Builtin& b : AOT_BUILTINS)
    if (b.name == name) return &b;
  return nullptr;
}

}  // namespace

std::string to_text(const CodegenError& e) {
  struct V {
    std::string operator()(const error::EmptyFlat&) const { return "AOT emit: empty Flat (no vars, no eqs)"; }
    std::string operator()(const error::UnsupportedCall& c) const {
      return fmt::format(
          "AOT emit: Call({}) is not a math builtin or active property function; install a property provider "
          "(KIVO_PROPS_LIB) or use the interpret path",
          kivo_core::text::debug_quoted(c.name));
    }
    std::string operator()(const error::PfoBodyNotConstant& p) const {
      return fmt::format("AOT emit: PFO call {} cannot be folded to a constant: {}", kivo_core::text::debug_quoted(p.name), p.reason);
    }
    std::string operator()(const error::RenderableSymbol& r) const {
      return fmt::format("AOT emit: Sym({}) is outside the env range ({} vars + {} params)",
                         kivo_core::ids::debug_text(r.symbol), r.slots, r.params);
    }
  };
  return std::visit(V{}, e);
}

void write_lit(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NAN";
    return;
  }
  if (std::isinf(x)) {
    out += x > 0 ? "INFINITY" : "(-INFINITY)";
    return;
  }
  if (std::trunc(x) == x && std::fabs(x) < 1e15) {
    out += fmt::format("{:.1f}", x);
    return;
  }
  // Shortest round-trip digits; to_chars picks the closest when several qualify.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const double a = std::fabs(x);
  if (a < 1e-4 || a >= 1e16) {
    out += sci;  // d[.ddd]e±XX, as C writes it
    return;
  }
  const size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp10 = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp10);
  if (!mant.empty() && mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  if (exp10 >= 0) {
    const size_t int_len = static_cast<size_t>(exp10) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len, std::string::npos);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out += digits;
  }
}

namespace {

// One piece of pending output: a subtree to write, or a fixed text.
struct Item {
  const RExpr* e = nullptr;
  std::string_view text;
};

void push_args_reversed(std::vector<Item>& stack, const std::vector<RExpr>& args) {
  for (size_t i = args.size(); i-- > 0;) {
    stack.push_back({&args[i], {}});
    if (i > 0) stack.push_back({nullptr, ", "});
  }
}

void append_prop_name(std::string& out, std::string_view name) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == '"') {
      out += "\\\"";
    } else if (b == '\\') {
      out += "\\\\";
    } else if (b < 0x20 || b >= 0x7f) {
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
    } else {
      out += ch;
    }
  }
  out += '"';
}

// Writes the items in order on an explicit stack (so deep rows cannot
// exhaust the call stack); each node appends its opening text and pushes
// its children and closing texts.
kivo_core::Result<void, CodegenError> write_items(std::string& out, std::vector<Item> stack, EmitContext& ctx) {
  std::reverse(stack.begin(), stack.end());
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    if (!it.e) {
      out += it.text;
      continue;
    }
    const RExpr& e = *it.e;
    if (ctx.temps != nullptr) {
      if (const auto t = ctx.temps->find(e.identity()); t != ctx.temps->end()) {
        out += t->second;
        continue;
      }
    }
    switch (e.kind()) {
      case rx::Kind::Const:
        write_lit(out, e.get<rx::Const>().value);
        break;
      case rx::Kind::Bool:
        out += e.get<rx::Bool>().value ? "1.0" : "0.0";
        break;
      case rx::Kind::Sym: {
        const SymId s = e.get<rx::Sym>().sym;
        if (ctx.substitution && ctx.substitution->first == s) {
          out += ctx.substitution->second;
        } else if (s.value < ctx.slots) {
          out += "env[";
          out += std::to_string(s.value);
          out += ']';
        } else {
          return err(CodegenError(error::RenderableSymbol{s, ctx.slots, 0}));
        }
        break;
      }
      case rx::Kind::Der:
      case rx::Kind::OpaqueDerivative:
        out += "0.0";
        break;
      case rx::Kind::Neg:
        out += "(-(";
        stack.push_back({nullptr, "))"});
        stack.push_back({&e.get<rx::Neg>().operand, {}});
        break;
      case rx::Kind::Add:
      case rx::Kind::Sub:
      case rx::Kind::Mul:
      case rx::Kind::Div: {
        static constexpr std::string_view ops[] = {" + ", " - ", " * ", " / "};
        const auto op = ops[static_cast<size_t>(e.kind()) - static_cast<size_t>(rx::Kind::Add)];
        out += '(';
        stack.push_back({nullptr, ")"});
        stack.push_back({&rx::child_at(e, 1), {}});
        stack.push_back({nullptr, op});
        stack.push_back({&rx::child_at(e, 0), {}});
        break;
      }
      case rx::Kind::Pow: {
        const auto& p = e.get<rx::Pow>();
        out += "pow(";
        stack.push_back({nullptr, ")"});
        stack.push_back({&p.right, {}});
        stack.push_back({nullptr, ", "});
        stack.push_back({&p.left, {}});
        break;
      }
      case rx::Kind::IfElse: {
        const auto& c = e.get<rx::IfElse>();
        out += "((";
        stack.push_back({nullptr, "))"});
        stack.push_back({&c.else_value, {}});
        stack.push_back({nullptr, ") : ("});
        stack.push_back({&c.then_value, {}});
        stack.push_back({nullptr, ") != 0.0 ? ("});
        stack.push_back({&c.cond, {}});
        break;
      }
      case rx::Kind::Call: {
        const auto& c = e.get<rx::Call>();
        const size_t a = c.args.size();
        if ((c.name == "hold" || c.name == "noEvent") && a == 1) {
          out += '(';
          stack.push_back({nullptr, ")"});
          stack.push_back({&c.args[0], {}});
          break;
        }
        if (const Builtin* b = find_builtin(c.name)) {
          if (b->arity != a) return err(CodegenError(error::UnsupportedCall{fmt::format("{}/{}", c.name, a)}));
          out += b->c_name;
          out += '(';
          stack.push_back({nullptr, ")"});
          push_args_reversed(stack, c.args);
          break;
        }
        if (kivo_eval::registry::is_property_function(c.name)) {
          ctx.uses_props = true;
          out += "kivo_prop_call(";
          append_prop_name(out, c.name);
          out += fmt::format(", {}, {}, ", c.name.size(), a);
          if (a == 0) {
            out += "(const double *)0)";
          } else {
            out += "(const double[]){";
            stack.push_back({nullptr, "})"});
            push_args_reversed(stack, c.args);
          }
          break;
        }
        return err(CodegenError(error::UnsupportedCall{c.name}));
      }
    }
  }
  return {};
}

}  // namespace

bool has_opaque_derivative(const RExpr& root) {
  std::vector<const RExpr*> work{&root};
  while (!work.empty()) {
    const RExpr* e = work.back();
    work.pop_back();
    if (e->kind() == rx::Kind::OpaqueDerivative) return true;
    if (e->is_leaf()) continue;
    if (const auto* c = e->get_if<rx::Call>()) {
      for (const auto& x : c->args) work.push_back(&x);
      continue;
    }
    for (size_t i = 0; i < e->arity(); ++i) work.push_back(&rx::child_at(*e, i));
  }
  return false;
}

kivo_core::Result<void, CodegenError> write_row(std::string& out, const RExpr& e, EmitContext& ctx) {
  return write_items(out, {Item{&e, {}}}, ctx);
}

namespace {

// The children a written expression descends into: time derivatives and
// opaque derivatives are written as constants.
size_t written_arity(const RExpr& e) {
  return e.kind() == rx::Kind::Der || e.kind() == rx::Kind::OpaqueDerivative ? 0 : e.arity();
}

// Whether the written expression nests deeper than kFlatDepth.
bool deeper_than_flat(const RExpr& root) {
  std::vector<std::pair<const RExpr*, size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    const auto [e, depth] = stack.back();
    stack.pop_back();
    if (depth > kFlatDepth) return true;
    for (size_t i = 0, n = written_arity(*e); i < n; ++i) stack.emplace_back(&rx::child_at(*e, i), depth + 1);
  }
  return false;
}

// The temporaries of one deep statement.
struct Temps {
  std::unordered_map<const void*, std::string> by_node;
  std::unordered_map<std::string, std::string> by_text;  // equal texts share one temporary
  std::string decls;                                     // their declarations, innermost first
  size_t next = 0;
};

// Puts every subtree of `root` that would nest kFlatDepth levels or more,
// and every subtree the tree shares, into a temporary, innermost first, so
// no written text nests deeper and none is written twice. A
// subtree under a branch of an if-expression that holds a property call
// stays inline: hoisting would call the provider for a branch not taken.
kivo_core::Result<void, CodegenError> hoist_deep(const RExpr& root, EmitContext& ctx, Temps& t,
                                                 std::string_view indent) {
  struct Frame {
    const RExpr* e;
    size_t next, arity, height;
    bool props, guarded;
  };
  ctx.temps = &t.by_node;
  // How often each shared node is met: a subtree met twice is written once.
  std::unordered_map<const void*, uint32_t> uses;
  std::vector<const RExpr*> walk{&root};
  while (!walk.empty()) {
    const RExpr* e = walk.back();
    walk.pop_back();
    if (uses[e->identity()]++ != 0) continue;
    for (size_t i = 0, n = written_arity(*e); i < n; ++i) walk.push_back(&rx::child_at(*e, i));
  }
  std::vector<Frame> work{{&root, 0, written_arity(root), 1, false, false}};
  std::string text;
  while (!work.empty()) {
    Frame& top = work.back();
    if (top.next < top.arity) {
      const size_t i = top.next++;
      const RExpr* child = &rx::child_at(*top.e, i);
      if (t.by_node.count(child->identity()) != 0) {  // a shared subtree already held
        top.height = std::max<size_t>(top.height, 2);
        continue;
      }
      const bool guarded = top.guarded || (top.e->kind() == rx::Kind::IfElse && i > 0);
      work.push_back({child, 0, written_arity(*child), 1, false, guarded});
      continue;
    }
    const Frame done = top;
    work.pop_back();
    const auto* call = done.e->get_if<rx::Call>();
    const bool props = done.props || (call != nullptr && kivo_eval::registry::is_property_function(call->name));
    size_t height = done.height;
    const bool shared = done.arity > 0 && uses[done.e->identity()] > 1;
    if ((height >= kFlatDepth || shared) && !work.empty() && !(done.guarded && props)) {
      text.clear();
      KIVO_TRY(write_items(text, {Item{done.e, {}}}, ctx));
      const auto [slot, fresh] = t.by_text.try_emplace(text);
      if (fresh) {
        slot->second = fmt::format("_kivo_t{}", t.next++);
        t.decls += fmt::format("{}const double {} = {};\n", indent, slot->second, text);
      }
      t.by_node.emplace(done.e->identity(), slot->second);
      height = 1;
    }
    if (!work.empty()) {
      Frame& parent = work.back();
      parent.height = std::max(parent.height, height + 1);
      parent.props = parent.props || props;
    }
  }
  return {};
}

}  // namespace

kivo_core::Result<void, CodegenError> write_assign_stmt(std::string& out, std::string_view lhs, const RExpr& e,
                                                        EmitContext& ctx) {
  if (!deeper_than_flat(e)) {
    out += "    ";
    out += lhs;
    out += " = ";
    KIVO_TRY(write_row(out, e, ctx));
    out += ";\n";
    return {};
  }
  Temps t;
  KIVO_TRY(hoist_deep(e, ctx, t, "      "));
  out += "    {\n";
  out += t.decls;
  out += "      ";
  out += lhs;
  out += " = ";
  KIVO_TRY(write_row(out, e, ctx));
  out += ";\n    }\n";
  ctx.temps = nullptr;
  return {};
}

kivo_core::Result<void, CodegenError> write_bin(std::string& out, std::string_view op, const RExpr& left,
                                                const RExpr& right, EmitContext& ctx) {
  return write_items(out, {Item{nullptr, "("}, Item{&left, {}}, Item{nullptr, op}, Item{&right, {}}, Item{nullptr, ")"}},
                     ctx);
}

kivo_core::Result<void, CodegenError> write_partial_stmt(std::string& out, std::string_view array, uint64_t index,
                                                         const RExpr& row, SymId column_sym,
                                                         const std::optional<RExpr>& entry, size_t slots,
                                                         std::string_view step_text, bool& uses_props) {
  EmitContext ctx{slots, std::nullopt, false};
  if (entry && !has_opaque_derivative(*entry)) {
    KIVO_TRY(write_assign_stmt(out, fmt::format("{}[{}]", array, index), *entry, ctx));
    uses_props = uses_props || ctx.uses_props;
    return {};
  }
  if (column_sym.value >= slots) return err(CodegenError(error::RenderableSymbol{column_sym, slots, 0}));
  out += fmt::format(
      "    {{ double _kivo_x0 = env[{}]; double _kivo_a = fabs(_kivo_x0); double _kivo_h = {} * (_kivo_a > 1.0 ? "
      "_kivo_a : 1.0); double _kivo_xp = _kivo_x0 + _kivo_h; double _kivo_xm = _kivo_x0 - _kivo_h; ",
      column_sym.value, step_text);
  // A deep row gets the temporaries of both evaluations first, each set
  // under its own names.
  const bool deep = deeper_than_flat(row);
  Temps plus, minus;
  if (deep) {
    ctx.substitution = std::pair<SymId, std::string_view>(column_sym, "_kivo_xp");
    KIVO_TRY(hoist_deep(row, ctx, plus, "      "));
    minus.next = plus.next;
    ctx.substitution = std::pair<SymId, std::string_view>(column_sym, "_kivo_xm");
    KIVO_TRY(hoist_deep(row, ctx, minus, "      "));
    out += '\n';
    out += plus.decls;
    out += minus.decls;
    out += "      ";
  }
  out += fmt::format("{}[{}] = ((", array, index);
  ctx.substitution = std::pair<SymId, std::string_view>(column_sym, "_kivo_xp");
  ctx.temps = deep ? &plus.by_node : nullptr;
  KIVO_TRY(write_row(out, row, ctx));
  out += ") - (";
  ctx.substitution = std::pair<SymId, std::string_view>(column_sym, "_kivo_xm");
  ctx.temps = deep ? &minus.by_node : nullptr;
  KIVO_TRY(write_row(out, row, ctx));
  ctx.temps = nullptr;
  out += deep ? ")) / (2.0 * _kivo_h);\n    }\n" : ")) / (2.0 * _kivo_h); }\n";
  uses_props = uses_props || ctx.uses_props;
  return {};
}

std::vector<std::vector<size_t>> compute_row_incidences(const Flat& flat) {
  std::unordered_map<uint32_t, size_t> column;
  column.reserve(flat.vars.size());
  for (size_t j = 0; j < flat.vars.size(); ++j) column[flat.vars[j].sym.value] = j;
  std::vector<std::vector<size_t>> out;
  out.reserve(flat.folded_eqs.size());
  for (const RExpr& row : flat.folded_eqs) {
    std::vector<size_t> cols;
    row.for_each_sym([&](SymId s) {
      const auto it = column.find(s.value);
      if (it != column.end()) cols.push_back(it->second);
    });
    std::sort(cols.begin(), cols.end());
    cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
    out.push_back(std::move(cols));
  }
  return out;
}

std::optional<RExpr> jacobian_entry(const RExpr& row, SymId wrt) {
  std::optional<RExpr> d = kivo_flat::diff::partial::partial_in(row, wrt, 0.0);
  if (!d) return std::nullopt;
  return d->simplify();
}

bool dense_exceeds_limit(uint64_t rows, uint64_t cols) {
  uint64_t product = 0;
  if (__builtin_mul_overflow(rows, cols, &product)) return true;
  return product > DENSE_PARTIAL_LIMIT;
}

std::optional<size_t> rows_per_shard(size_t rows) {
  if (rows <= SINGLE_FILE_MAX_ROWS) return std::nullopt;
  size_t shards = rows < 10'240 ? 4 : rows >> 11;
  shards = std::min(shards, MAX_SHARDS);
  return (rows + shards - 1) / shards;
}

namespace {

using kivo_core::Result;

constexpr std::string_view kStepText = "1e-06";

CodegenError fold_error(const kivo_flat::pfo_fold::PfoFoldError& e) {
  return CodegenError(error::PfoBodyNotConstant{e.call, e.reason});
}

// Everything the entry statements of a model need, shared by both forms.
struct Layout {
  const Flat* model = nullptr;
  size_t slots = 0, cols = 0, rows = 0;
  uint64_t nnz = 0;
  bool dense_stub = false;
  std::vector<std::vector<size_t>> incidence;
  std::vector<uint64_t> offset;  // sparse position of each row's first entry
};

Layout layout_of(const Flat& model) {
  Layout l;
  l.model = &model;
  l.slots = model.symbols.size();
  l.cols = model.vars.size();
  l.rows = model.folded_eqs.size();
  l.incidence = compute_row_incidences(model);
  l.offset.reserve(l.rows);
  for (const auto& inc : l.incidence) {
    l.offset.push_back(l.nnz);
    l.nnz += inc.size();
  }
  l.dense_stub = dense_exceeds_limit(l.rows, l.cols);
  return l;
}

// The entries of rows [begin, end): per row, one expression per incident column.
std::vector<std::vector<std::optional<RExpr>>> entries_of(const Layout& l, size_t begin, size_t end) {
  std::vector<std::vector<std::optional<RExpr>>> out;
  out.reserve(end - begin);
  for (size_t r = begin; r < end; ++r) {
    std::vector<std::optional<RExpr>> row;
    row.reserve(l.incidence[r].size());
    for (size_t c : l.incidence[r]) row.push_back(jacobian_entry(l.model->folded_eqs[r], l.model->vars[c].sym));
    out.push_back(std::move(row));
  }
  return out;
}

Result<void, CodegenError> residual_stmt(std::string& out, const Layout& l, size_t r, bool& uses_props) {
  EmitContext ctx{l.slots, std::nullopt, false};
  KIVO_TRY(write_assign_stmt(out, fmt::format("out[{}]", r), l.model->folded_eqs[r], ctx));
  uses_props = uses_props || ctx.uses_props;
  return {};
}

// Dense entries of rows [begin, end); entries[i] holds those of row ebase + i.
Result<void, CodegenError> dense_stmts(std::string& out, const Layout& l, size_t begin, size_t end,
                                       const std::vector<std::vector<std::optional<RExpr>>>& entries,
                                       size_t ebase, bool& uses_props) {
  for (size_t r = begin; r < end; ++r) {
    const auto& inc = l.incidence[r];
    for (size_t k = 0; k < inc.size(); ++k) {
      const uint64_t index = uint64_t{r} * l.cols + inc[k];
      KIVO_TRY(write_partial_stmt(out, "out", index, l.model->folded_eqs[r], l.model->vars[inc[k]].sym,
                                  entries[r - ebase][k], l.slots, kStepText, uses_props));
    }
  }
  return {};
}

Result<void, CodegenError> sparse_stmts(std::string& out, const Layout& l, size_t begin, size_t end,
                                        const std::vector<std::vector<std::optional<RExpr>>>& entries,
                                        size_t ebase, bool& uses_props) {
  for (size_t r = begin; r < end; ++r) {
    const auto& inc = l.incidence[r];
    for (size_t k = 0; k < inc.size(); ++k) {
      KIVO_TRY(write_partial_stmt(out, "vals", l.offset[r] + k, l.model->folded_eqs[r], l.model->vars[inc[k]].sym,
                                  entries[r - ebase][k], l.slots, kStepText, uses_props));
    }
  }
  return {};
}

constexpr std::string_view kSingleHelpers =
    "static double kivo_sign(double x) { return isnan(x) ? x : (x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0)); }\n"
    "static double kivo_lt(double a, double b) { return a < b ? 1.0 : 0.0; }\n"
    "static double kivo_le(double a, double b) { return a <= b ? 1.0 : 0.0; }\n"
    "static double kivo_gt(double a, double b) { return a > b ? 1.0 : 0.0; }\n"
    "static double kivo_ge(double a, double b) { return a >= b ? 1.0 : 0.0; }\n"
    "static double kivo_eq(double a, double b) { return a == b ? 1.0 : 0.0; }\n"
    "static double kivo_ne(double a, double b) { return a != b ? 1.0 : 0.0; }\n"
    "static int kivo_aot_status_code = 0;\n"
    "int kivo_aot_status(void) { return kivo_aot_status_code; }\n"
    "void kivo_aot_status_reset(void) { kivo_aot_status_code = 0; }\n"
    "static double kivo_clamp(double x, double lo, double hi) {\n"
    "if (isnan(x) || isnan(lo) || isnan(hi)) return NAN;\n"
    "if (lo > hi) { kivo_aot_status_code = 1; return NAN; }\n"
    "return x < lo ? lo : (x > hi ? hi : x);\n"
    "}\n"
    "typedef int (*kivo_prop_query_fn)(const char *name, int name_len, int argc, const double *argv, double *out);\n"
    "static kivo_prop_query_fn kivo_aot_prop_query_cb = (kivo_prop_query_fn)0;\n"
    "void kivo_aot_set_property_query(kivo_prop_query_fn fn) { kivo_aot_prop_query_cb = fn; }\n"
    "\n";

constexpr std::string_view kSharedHelpers =
    "extern int kivo_aot_status_code;\n"
    "typedef int (*kivo_prop_query_fn)(const char *name, int name_len, int argc, const double *argv, double *out);\n"
    "extern kivo_prop_query_fn kivo_aot_prop_query_cb;\n"
    "static inline double kivo_sign(double x) { return isnan(x) ? x : (x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0)); }\n"
    "static inline double kivo_lt(double a, double b) { return a < b ? 1.0 : 0.0; }\n"
    "static inline double kivo_le(double a, double b) { return a <= b ? 1.0 : 0.0; }\n"
    "static inline double kivo_gt(double a, double b) { return a > b ? 1.0 : 0.0; }\n"
    "static inline double kivo_ge(double a, double b) { return a >= b ? 1.0 : 0.0; }\n"
    "static inline double kivo_eq(double a, double b) { return a == b ? 1.0 : 0.0; }\n"
    "static inline double kivo_ne(double a, double b) { return a != b ? 1.0 : 0.0; }\n"
    "static inline double kivo_clamp(double x, double lo, double hi) {\n"
    "if (isnan(x) || isnan(lo) || isnan(hi)) return NAN;\n"
    "if (lo > hi) { kivo_aot_status_code = 1; return NAN; }\n"
    "return x < lo ? lo : (x > hi ? hi : x);\n"
    "}\n"
    "\n";

void append_prop_block(std::string& out, bool inline_helper) {
  out +=
      "#define KIVO_AOT_USES_PROPS 1\n"
      "#ifdef KIVO_AOT_LINK_PROPS\n"
      "extern int kivo_property_query(const char *name, int name_len, int argc, const double *argv, double *out);\n"
      "#endif\n";
  out += inline_helper ? "static inline double" : "static double";
  out +=
      " kivo_prop_call(const char *name, int name_len, int argc, const double *argv) {\n"
      "double val = 0.0;\n"
      "int rc;\n"
      "if (kivo_aot_prop_query_cb) {\n"
      "rc = kivo_aot_prop_query_cb(name, name_len, argc, argv, &val);\n"
      "} else {\n"
      "#ifdef KIVO_AOT_LINK_PROPS\n"
      "rc = kivo_property_query(name, name_len, argc, argv, &val);\n"
      "#else\n"
      "kivo_aot_status_code = 2;\n"
      "return NAN;\n"
      "#endif\n"
      "}\n"
      "if (rc == 0) return val;\n"
      "if (rc == 3 || rc == 4) return NAN;\n"
      "kivo_aot_status_code = (rc != 0 ? rc : 2);\n"
      "return NAN;\n"
      "}\n"
      "\n";
}

constexpr std::string_view kDenseStub =
    "    /* dense Jacobian exceeds DENSE_PARTIAL_LIMIT; use kivo_aot_partial_sparse */\n"
    "    (void)env; (void)out;\n";

std::string nnz_line(uint64_t nnz) { return fmt::format("size_t kivo_aot_partial_nnz(void) {{ return (size_t){}ULL; }}\n", nnz); }
std::string abi_line() { return fmt::format("unsigned int kivo_aot_abi_version(void) {{ return {}u; }}\n", ABI_VERSION); }

bool empty_model(const Flat& flat) { return flat.vars.empty() && flat.folded_eqs.empty(); }

Result<std::string, CodegenError> emit_folded(const Flat& model) {
  const Layout l = layout_of(model);
  bool props = false;
  std::string body;
  body.reserve(l.rows * 64 + 4096);
  body += fmt::format("/* total env slots = {} (flat.symbols.len(); vars and params indexed by SymId.0) */\n", l.slots);
  body += fmt::format("/* total rows = {}, total partial cols = {}, partial nnz = {} */\n\n", l.rows, l.cols, l.nnz);
  body += "void kivo_aot_residual(const double *env, double *out, int n) {\n";
  body += "    (void)n; /* unused: env is sized by compile-time layout */\n";
  for (size_t r = 0; r < l.rows; ++r) KIVO_TRY(residual_stmt(body, l, r, props));
  body += "}\n\n";
  const auto entries = entries_of(l, 0, l.rows);
  body += "void kivo_aot_partial(const double *env, double *out, int n) {\n    (void)n;\n";
  if (l.dense_stub) {
    body += kDenseStub;
  } else {
    body += "    /* out is laid out row-major: out[i * ncols + j] = d F_i / d env[j] */\n";
    KIVO_TRY(dense_stmts(body, l, 0, l.rows, entries, 0, props));
  }
  body += "}\n\n";
  body += nnz_line(l.nnz);
  body += '\n';
  body += "void kivo_aot_partial_sparse(const double *env, double *vals, int n) {\n    (void)n;\n";
  if (l.nnz > 0) {
    KIVO_TRY(sparse_stmts(body, l, 0, l.rows, entries, 0, props));
  } else {
    body += "    (void)env; (void)vals;\n";
  }
  body += "}\n\n";
  body += abi_line();

  std::string text;
  text.reserve(body.size() + 1024);
  text +=
      "// Auto-generated by kivo-codegen (do not edit).\n"
      "// env layout = flat.symbols.len() slots, indexed by SymId.0 (matches kivo_engine::eval::Env).\n"
      "#include <math.h>\n"
      "#include <stddef.h>\n"
      "\n";
  text += kSingleHelpers;
  if (props) append_prop_block(text, false);
  text += body;
  return text;
}

}  // namespace

Result<std::string, CodegenError> emit(const Flat& flat) {
  if (empty_model(flat)) return err(CodegenError(error::EmptyFlat{}));
  // Property-function calls with constant arguments are folded first.
  const auto folded = kivo_flat::pfo_fold::fold_flat_pfo_calls(flat);
  if (!folded) return err(fold_error(folded.error()));
  return emit_folded(folded->model());
}

Result<EmittedProgram, CodegenError> emit_program(const Flat& flat) {
  if (empty_model(flat)) return err(CodegenError(error::EmptyFlat{}));
  const std::optional<size_t> per = rows_per_shard(flat.folded_eqs.size());
  if (!per) {
    KIVO_TRY_ASSIGN(std::string text, emit(flat));
    return EmittedProgram(Single{std::move(text)});
  }
  KIVO_TRY_ASSIGN(Sharded s, emit_sharded_inner(flat, *per));
  return EmittedProgram(std::move(s));
}

Result<Sharded, CodegenError> emit_sharded_inner(const Flat& flat, size_t per) {
  const auto folded = kivo_flat::pfo_fold::fold_flat_pfo_calls(flat);
  if (!folded) return err(fold_error(folded.error()));
  const Layout l = layout_of(folded->model());
  per = std::max<size_t>(per, 1);
  const size_t shards = l.rows == 0 ? 1 : (l.rows + per - 1) / per;
  Sharded out;
  out.header_name = "kivo_aot_common.h";
  const std::string include_line = "#include \"kivo_aot_common.h\"\n\n";
  std::vector<std::pair<std::string, std::string>> shard_units;
  shard_units.reserve(shards);
  for (size_t k = 0; k < shards; ++k) {
    const size_t begin = std::min(l.rows, k * per);
    const size_t end = std::min(l.rows, (k + 1) * per);
    const auto entries = entries_of(l, begin, end);
    const size_t chunks = end > begin ? (end - begin + CHUNK_ROWS - 1) / CHUNK_ROWS : 1;
    auto chunk_range = [&](size_t m) {
      return std::pair<size_t, size_t>(begin + CHUNK_ROWS * m, std::min(end, begin + CHUNK_ROWS * (m + 1)));
    };
    std::string u;
    u.reserve((end - begin) * 192 + 1024);
    u += fmt::format("// Auto-generated by kivo-codegen (shard {}: rows {}..{}).\n", k, begin, end);
    u += include_line;
    for (size_t m = 0; m < chunks; ++m) {
      const auto [b, e] = chunk_range(m);
      u += fmt::format("static void kivo_res_chunk_{}_{}(const double *env, double *out) {{\n", k, m);
      for (size_t r = b; r < e; ++r) KIVO_TRY(residual_stmt(u, l, r, out.uses_props));
      u += "}\n\n";
    }
    u += fmt::format("void kivo_aot_res_shard_{}(const double *env, double *out) {{\n", k);
    for (size_t m = 0; m < chunks; ++m) u += fmt::format("    kivo_res_chunk_{}_{}(env, out);\n", k, m);
    u += "}\n\n";
    auto chunk_has_entries = [&](size_t b, size_t e) {
      for (size_t r = b; r < e; ++r)
        if (!l.incidence[r].empty()) return true;
      return false;
    };
    for (size_t m = 0; m < chunks; ++m) {
      const auto [b, e] = chunk_range(m);
      u += fmt::format("static void kivo_part_sparse_chunk_{}_{}(const double *env, double *vals) {{\n", k, m);
      if (chunk_has_entries(b, e)) {
        KIVO_TRY(sparse_stmts(u, l, b, e, entries, begin, out.uses_props));
      } else {
        u += "    (void)env; (void)vals;\n";
      }
      u += "}\n\n";
    }
    u += fmt::format("void kivo_aot_part_sparse_shard_{}(const double *env, double *vals) {{\n", k);
    for (size_t m = 0; m < chunks; ++m) u += fmt::format("    kivo_part_sparse_chunk_{}_{}(env, vals);\n", k, m);
    u += "}\n\n";
    if (!l.dense_stub) {
      for (size_t m = 0; m < chunks; ++m) {
        const auto [b, e] = chunk_range(m);
        u += fmt::format("static void kivo_part_dense_chunk_{}_{}(const double *env, double *out) {{\n", k, m);
        if (chunk_has_entries(b, e)) {
          KIVO_TRY(dense_stmts(u, l, b, e, entries, begin, out.uses_props));
        } else {
          u += "    (void)env; (void)out;\n";
        }
        u += "}\n\n";
      }
      u += fmt::format("void kivo_aot_part_dense_shard_{}(const double *env, double *out) {{\n", k);
      for (size_t m = 0; m < chunks; ++m) u += fmt::format("    kivo_part_dense_chunk_{}_{}(env, out);\n", k, m);
      u += "}\n\n";
    }
    shard_units.emplace_back(fmt::format("kivo_aot_shard_{}.c", k), std::move(u));
  }

  std::string& h = out.header;
  h.reserve(shards * 160 + 2048);
  h +=
      "// Auto-generated by kivo-codegen (shared multi-TU header).\n"
      "#ifndef KIVO_AOT_COMMON_H\n"
      "#define KIVO_AOT_COMMON_H\n"
      "#include <math.h>\n"
      "#include <stddef.h>\n"
      "\n";
  h += kSharedHelpers;
  if (out.uses_props) append_prop_block(h, true);
  for (size_t k = 0; k < shards; ++k) {
    h += fmt::format("void kivo_aot_res_shard_{}(const double *env, double *out);\n", k);
    h += fmt::format("void kivo_aot_part_sparse_shard_{}(const double *env, double *vals);\n", k);
    if (!l.dense_stub) h += fmt::format("void kivo_aot_part_dense_shard_{}(const double *env, double *out);\n", k);
  }
  h += "#endif /* KIVO_AOT_COMMON_H */\n";

  std::string d;
  d.reserve(shards * 128 + 1024);
  d += "// Auto-generated by kivo-codegen (multi-TU dispatcher).\n";
  d += fmt::format("/* total env slots = {}, rows = {}, cols = {}, nnz = {}, shards = {} */\n", l.slots, l.rows, l.cols,
                   l.nnz, shards);
  d += include_line;
  d +=
      "int kivo_aot_status_code = 0;\n"
      "int kivo_aot_status(void) { return kivo_aot_status_code; }\n"
      "void kivo_aot_status_reset(void) { kivo_aot_status_code = 0; }\n"
      "kivo_prop_query_fn kivo_aot_prop_query_cb = (kivo_prop_query_fn)0;\n"
      "void kivo_aot_set_property_query(kivo_prop_query_fn fn) { kivo_aot_prop_query_cb = fn; }\n"
      "\n";
  d += "void kivo_aot_residual(const double *env, double *out, int n) {\n    (void)n;\n";
  for (size_t k = 0; k < shards; ++k) d += fmt::format("    kivo_aot_res_shard_{}(env, out);\n", k);
  d += "}\n\n";
  d += "void kivo_aot_partial(const double *env, double *out, int n) {\n    (void)n;\n";
  if (l.dense_stub) {
    d += kDenseStub;
  } else {
    for (size_t k = 0; k < shards; ++k) d += fmt::format("    kivo_aot_part_dense_shard_{}(env, out);\n", k);
  }
  d += "}\n\n";
  d += nnz_line(l.nnz);
  d += '\n';
  d += "void kivo_aot_partial_sparse(const double *env, double *vals, int n) {\n    (void)n;\n";
  for (size_t k = 0; k < shards; ++k) d += fmt::format("    kivo_aot_part_sparse_shard_{}(env, vals);\n", k);
  d += "}\n\n";
  d += abi_line();

  out.units.reserve(shards + 1);
  out.units.emplace_back("kivo_aot_main.c", std::move(d));
  for (auto& u : shard_units) out.units.push_back(std::move(u));
  return out;
}

}  // namespace kivo_codegen::c_emit
