// Compilation of resolved expressions into evaluation tapes (explicit task
// stack) and the stack machine that runs them.
#include "kivo_eval/tape.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <variant>

#include "kivo_eval/arith.hpp"

#include "kivo_eval/registry.hpp"

namespace kivo_eval::tape {

namespace rx = kivo_core::rexpr;

namespace {

// Storage a per-thread scratch list keeps between uses.
constexpr size_t kKeptEntries = size_t{1} << 16;

template <class T>
void clear_kept(std::vector<T>& v) {
  if (v.capacity() > kKeptEntries) v = {};
  else v.clear();
}

struct Compiler {
  std::vector<TapeOp> ops;
  std::vector<double> consts;
  std::vector<std::string> names;
  uint32_t max_depth = 1;
  uint64_t var_limit = 0;
  uint64_t deriv_limit = 0;
  std::unordered_map<uint64_t, uint32_t> const_index;
  std::unordered_map<std::string, uint16_t> name_index;
  int64_t depth = 0;

  // Jumps of the if-else being compiled: begin-then pushes, begin-else fills
  // in `jump`, end-if pops. Branches nest, so a stack suffices.
  struct IfState {
    size_t jump_if_zero;
    size_t jump;
    int64_t depth;
  };
  std::vector<IfState> ifs;

  void grow(int64_t delta) {
    depth += delta;
    if (depth > static_cast<int64_t>(max_depth)) max_depth = static_cast<uint32_t>(depth);
  }

  // Up to this many constants are looked up by a scan of the table, which
  // needs no allocation; past it, by the index.
  static constexpr size_t kScannedConsts = 16;

  uint32_t constant(double v) {
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    if (const_index.empty()) {
      for (size_t i = 0; i < consts.size(); ++i)
        if (std::bit_cast<uint64_t>(consts[i]) == bits) return static_cast<uint32_t>(i);
      if (consts.size() >= kScannedConsts)
        for (size_t i = 0; i < consts.size(); ++i)
          const_index.emplace(std::bit_cast<uint64_t>(consts[i]), static_cast<uint32_t>(i));
    } else if (auto it = const_index.find(bits); it != const_index.end()) {
      return it->second;
    }
    if (consts.size() > std::numeric_limits<uint32_t>::max())
      throw std::logic_error("EvalTape: constant table overflow");
    const auto idx = static_cast<uint32_t>(consts.size());
    consts.push_back(v);
    if (!const_index.empty()) const_index.emplace(bits, idx);
    return idx;
  }

  // Ready for the next expression, keeping the lists' storage up to
  // kKeptEntries entries (what one very large expression needed is given
  // back rather than held by the thread); an index that was used is
  // replaced, so a large one is not cleared bucket by bucket for every later
  // expression.
  void reset() {
    clear_kept(ops);
    clear_kept(consts);
    clear_kept(names);
    max_depth = 1;
    var_limit = 0;
    deriv_limit = 0;
    if (!const_index.empty()) const_index = {};
    if (!name_index.empty()) name_index = {};
    depth = 0;
    clear_kept(ifs);
  }

  uint16_t name(const std::string& n) {
    auto it = name_index.find(n);
    if (it != name_index.end()) return it->second;
    if (names.size() >= 65536) throw std::logic_error("EvalTape: call name table overflow");
    const auto idx = static_cast<uint16_t>(names.size());
    names.push_back(n);
    name_index.emplace(n, idx);
    return idx;
  }

  void push_op(TapeOp op) { ops.push_back(op); }

  // A variable or derivative read; the limits let a run skip the per-read
  // bounds checks when the environment is long enough.
  void read(OpCode code, uint32_t sym) {
    uint64_t& limit = code == OpCode::Var ? var_limit : deriv_limit;
    limit = std::max<uint64_t>(limit, uint64_t{sym} + 1);
    push_op({code, sym});
    grow(1);
  }

  void patch(size_t at) {
    const size_t target = ops.size();
    if (target > std::numeric_limits<uint32_t>::max()) throw std::logic_error("EvalTape: bytecode length overflow");
    ops[at].operand = static_cast<uint32_t>(target);
  }
};

// A variable or derivative limit as stored: values that do not fit mean
// "check every read".
uint32_t stored_limit(uint64_t limit) {
  return static_cast<uint32_t>(std::min<uint64_t>(limit, std::numeric_limits<uint32_t>::max()));
}

struct Task {
  enum class Kind : uint8_t { Visit, Emit, BeginThen, BeginElse, EndIf } kind;
  const RExpr* node = nullptr;
  TapeOp op{};
  uint32_t args = 0;
};

}  // namespace

EvalTape EvalTape::compile(const RExpr& root) {
  // The compiler's lists are kept per thread: compiling a model's many small
  // rows allocates only each tape's block.
  thread_local Compiler c;
  // The task stack: entries below `top` are live; it grows by doubling.
  thread_local std::vector<Task> tasks;
  c.reset();
  size_t top = 0;
  auto push = [&](const Task& t) {
    if (top == tasks.size()) tasks.resize(std::max<size_t>(64, 2 * tasks.size()));
    tasks[top++] = t;
  };
  push({Task::Kind::Visit, &root});
  while (top > 0) {
    const Task task = tasks[--top];
    switch (task.kind) {
      case Task::Kind::Emit:
        c.push_op(task.op);
        c.grow(1 - static_cast<int64_t>(task.args));
        continue;
      case Task::Kind::BeginThen:
        c.push_op({OpCode::JumpIfZero, 0});
        c.grow(-1);
        c.ifs.push_back({c.ops.size() - 1, 0, c.depth});
        continue;
      case Task::Kind::BeginElse: {
        c.push_op({OpCode::Jump, 0});
        auto& s = c.ifs.back();
        s.jump = c.ops.size() - 1;
        c.patch(s.jump_if_zero);
        c.depth = s.depth;
        continue;
      }
      case Task::Kind::EndIf:
        c.patch(c.ifs.back().jump);
        c.ifs.pop_back();
        continue;
      case Task::Kind::Visit:
        break;
    }
    const RExpr& e = *task.node;
    const RExpr& v = e;
    auto emit = [&](TapeOp op, uint32_t n) { push({Task::Kind::Emit, nullptr, op, n}); };
    auto visit = [&](const RExpr& child) { push({Task::Kind::Visit, &child}); };
    switch (e.kind()) {
      case rx::Kind::Const:
        c.push_op({OpCode::Const, c.constant(v.get<rx::Const>().value)});
        c.grow(1);
        break;
      case rx::Kind::Bool:
        c.push_op({OpCode::Const, c.constant(v.get<rx::Bool>().value ? 1.0 : 0.0)});
        c.grow(1);
        break;
      case rx::Kind::Sym:
        c.read(OpCode::Var, v.get<rx::Sym>().sym.value);
        break;
      case rx::Kind::Der:
        c.read(OpCode::Deriv, v.get<rx::Der>().sym.value);
        break;
      case rx::Kind::OpaqueDerivative:
        c.push_op({OpCode::OpaqueDerivative, c.name(v.get<rx::OpaqueDerivative>().name)});
        c.grow(1);
        break;
      case rx::Kind::Neg:
        emit({OpCode::Neg, 0}, 1);
        visit(v.get<rx::Neg>().operand);
        break;
      case rx::Kind::Add:
      case rx::Kind::Sub:
      case rx::Kind::Mul:
      case rx::Kind::Div:
      case rx::Kind::Pow: {
        static constexpr OpCode codes[] = {OpCode::Add, OpCode::Sub, OpCode::Mul, OpCode::Div, OpCode::Pow};
        emit({codes[static_cast<size_t>(e.kind()) - static_cast<size_t>(rx::Kind::Add)], 0}, 2);
        visit(rx::child_at(e, 1));
        visit(rx::child_at(e, 0));
        break;
      }
      case rx::Kind::Call: {
        const auto& call = v.get<rx::Call>();
        const size_t n = call.args.size();
        if (std::string_view(call.name) == "pre") {
          if (n == 1) {
            visit(call.args[0]);
          } else {
            c.push_op({OpCode::PreArity, 0});
            c.grow(1);
          }
          break;
        }
        std::optional<TapeOp> inline_op;
        if (n == 1) {
          if (auto op = builtin1_from_name(call.name)) inline_op = TapeOp{OpCode::Builtin1, static_cast<uint32_t>(*op)};
        } else if (n == 2) {
          if (auto op = builtin2_from_name(call.name)) inline_op = TapeOp{OpCode::Builtin2, static_cast<uint32_t>(*op)};
        } else if (n == 3) {
          if (auto op = builtin3_from_name(call.name)) inline_op = TapeOp{OpCode::Builtin3, static_cast<uint32_t>(*op)};
        }
        if (!inline_op) {
          if (n > 65535) throw std::logic_error("EvalTape: call arg count overflow");
          inline_op = TapeOp::call(c.name(call.name), static_cast<uint16_t>(n));
        }
        emit(*inline_op, static_cast<uint32_t>(n));
        for (size_t i = n; i-- > 0;) visit(call.args[i]);
        break;
      }
      case rx::Kind::IfElse: {
        const auto& ie = v.get<rx::IfElse>();
        push({Task::Kind::EndIf});
        visit(ie.else_value);
        push({Task::Kind::BeginElse});
        visit(ie.then_value);
        push({Task::Kind::BeginThen});
        visit(ie.cond);
        break;
      }
    }
  }
  // What one very large expression needed is given back.
  if (tasks.size() > kKeptEntries) tasks = {};
  EvalTape tape;
  tape.max_depth = c.max_depth;
  tape.var_limit_ = stored_limit(c.var_limit);
  tape.deriv_limit_ = stored_limit(c.deriv_limit);
  tape.assign(c.ops, c.consts, c.names);
  return tape;
}

// ---------------------------------------------------------------------------
// The block: constants, instructions, name offsets, name characters.

namespace {

constexpr size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

constexpr size_t code_bytes(size_t n_ops) { return tape_code_bytes(n_ops); }

// Rows and Jacobian entries each keep a tape: its size counts per entry.
static_assert(sizeof(EvalTape) <= 32);

}  // namespace

// ---------------------------------------------------------------------------
// Handler codes: beside each instruction the block keeps the code of the
// handler that runs it. A constant or variable followed by an instruction
// that consumes it at once (arithmetic, negation, a one- or two-argument
// built-in) runs as one fused handler, which halves the dispatches of a
// typical row; the instructions themselves stay as compiled.

namespace {

enum Handler : uint8_t {
  // 0 ... 16: the instruction's own opcode.
  H_VAR_ADD = 17, H_VAR_SUB, H_VAR_MUL, H_VAR_DIV, H_VAR_POW, H_VAR_NEG, H_VAR_B1, H_VAR_B2,
  H_CONST_ADD, H_CONST_SUB, H_CONST_MUL, H_CONST_DIV, H_CONST_POW, H_CONST_NEG, H_CONST_B1, H_CONST_B2,
  // Two leaves and the operation on them: variable-variable, variable-
  // constant, constant-variable and constant-constant, each with add, sub,
  // mul, div, pow and a two-argument built-in.
  H_PAIRS,
  // After the last instruction: the run is over.
  H_END = H_PAIRS + 24,
  // On the jump of an if-else whose branches are each one read, perhaps
  // negated: both reads, and the value kept without a branch.
  H_SELECT,
  H_COUNT,
};

// The offset of an instruction within a family of fused handlers, -1 when it
// does not fuse: add, sub, mul, div, pow, then for one leaf neg, b1, b2 and
// for two leaves b2.
int consumer(OpCode code, bool two_leaves) {
  switch (code) {
    case OpCode::Add: return 0;
    case OpCode::Sub: return 1;
    case OpCode::Mul: return 2;
    case OpCode::Div: return 3;
    case OpCode::Pow: return 4;
    case OpCode::Neg: return two_leaves ? -1 : 5;
    case OpCode::Builtin1: return two_leaves ? -1 : 6;
    case OpCode::Builtin2: return two_leaves ? 5 : 7;
    default: return -1;
  }
}

// Into `h`, the handler of each instruction; `target` is scratch.
void plan_handlers(const std::vector<TapeOp>& ops, std::vector<uint8_t>& h, std::vector<char>& target) {
  const size_t n = ops.size();
  h.assign(align8(n + 1), 0);
  h[n] = H_END;
  target.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    h[i] = static_cast<uint8_t>(ops[i].code);
    if (ops[i].code == OpCode::Jump || ops[i].code == OpCode::JumpIfZero)
      target[std::min<size_t>(ops[i].operand, n)] = 1;
  }
  auto is_leaf = [&](size_t i) { return ops[i].code == OpCode::Var || ops[i].code == OpCode::Const; };
  for (size_t i = 0; i + 1 < n; ++i) {
    const OpCode leaf = ops[i].code;
    if (!is_leaf(i) || target[i + 1]) continue;
    if (i + 2 < n && is_leaf(i + 1) && !target[i + 2]) {
      const int k = consumer(ops[i + 2].code, true);
      if (k >= 0) {
        const int pair = (leaf == OpCode::Var ? 0 : 2) + (ops[i + 1].code == OpCode::Var ? 0 : 1);
        h[i] = static_cast<uint8_t>(H_PAIRS + 6 * pair + k);
        i += 2;  // both run inside the fused handler
        continue;
      }
    }
    const int k = consumer(ops[i + 1].code, false);
    if (k < 0) continue;
    h[i] = static_cast<uint8_t>((leaf == OpCode::Var ? H_VAR_ADD : H_CONST_ADD) + k);
    ++i;  // the consumer runs inside the fused handler
  }
  // JumpIfZero else; read [Neg]; Jump end; else: read [Neg]; end:
  auto one_read = [&](size_t from, size_t to) {
    const OpCode code = ops[from].code;
    return (code == OpCode::Var || code == OpCode::Const || code == OpCode::Deriv) &&
           (to == from + 1 || (to == from + 2 && ops[from + 1].code == OpCode::Neg));
  };
  for (size_t i = 0; i < n; ++i) {
    if (ops[i].code != OpCode::JumpIfZero) continue;
    const size_t else_at = ops[i].operand;
    if (else_at < i + 3 || else_at > n || ops[else_at - 1].code != OpCode::Jump) continue;
    const size_t end = ops[else_at - 1].operand;
    if (end <= else_at || end > n) continue;
    if (one_read(i + 1, else_at - 1) && one_read(else_at, end)) h[i] = H_SELECT;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Tape blocks. Each thread takes chunks of growing size (1 KB doubling to
// 64 KB, so a thread that compiles a few tapes wastes little) and cuts them
// into blocks one after the other. A block starts with a pointer to its
// chunk; the chunk counts its live blocks, plus one while its thread still
// cuts from it, and is freed when the count drops to zero, on whichever
// thread frees the last block.

namespace {

struct Chunk {
  std::atomic<size_t> refs;
};

constexpr size_t MAX_CHUNK = 64 * 1024;

void unref(Chunk* c) {
  if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    c->~Chunk();
    ::operator delete(c);
  }
}

Chunk* new_chunk(size_t bytes, size_t refs) {
  return new (::operator new(bytes)) Chunk{refs};
}

class BlockArena {
 public:
  BlockArena() = default;
  BlockArena(const BlockArena&) = delete;
  BlockArena& operator=(const BlockArena&) = delete;
  ~BlockArena() { retire(); }

  std::byte* take(size_t bytes) {
    const size_t need = sizeof(Chunk*) + align8(bytes);
    if (sizeof(Chunk) + need > MAX_CHUNK / 4) {
      // A large block gets a chunk of its own.
      Chunk* c = new_chunk(sizeof(Chunk) + need, 1);
      return place(c, reinterpret_cast<std::byte*>(c + 1));
    }
    if (chunk_ == nullptr || static_cast<size_t>(end_ - next_) < need) {
      retire();
      while (size_ < MAX_CHUNK && size_ < 4 * need) size_ *= 2;
      chunk_ = new_chunk(size_, 1);
      next_ = reinterpret_cast<std::byte*>(chunk_ + 1);
      end_ = reinterpret_cast<std::byte*>(chunk_) + size_;
      size_ = std::min(2 * size_, MAX_CHUNK);
    }
    chunk_->refs.fetch_add(1, std::memory_order_relaxed);
    std::byte* block = place(chunk_, next_);
    next_ += need;
    return block;
  }

 private:
  static std::byte* place(Chunk* c, std::byte* at) {
    std::memcpy(at, &c, sizeof(Chunk*));
    return at + sizeof(Chunk*);
  }

  void retire() {
    if (chunk_ != nullptr) unref(chunk_);
    chunk_ = nullptr;
  }

  Chunk* chunk_ = nullptr;
  std::byte* next_ = nullptr;
  std::byte* end_ = nullptr;
  size_t size_ = 1024;
};

std::byte* take_block(size_t bytes) {
  thread_local BlockArena arena;
  return arena.take(bytes);
}

void free_block(const std::byte* block) {
  Chunk* c;
  std::memcpy(&c, block - sizeof(Chunk*), sizeof(Chunk*));
  unref(c);
}

}  // namespace

size_t EvalTape::block_bytes() const {
  const TapeNames table = names();
  const size_t chars = n_names_ == 0 ? 0 : table.offsets_[n_names_];
  return align8(n_consts_ * sizeof(double) + code_bytes(n_ops_) +
                (n_names_ == 0 ? 0 : (n_names_ + 1) * sizeof(uint32_t)) + chars);
}

void EvalTape::assign(const std::vector<TapeOp>& op_list, const std::vector<double>& const_list,
                      const std::vector<std::string>& name_list) {
  release();
  size_t chars = 0;
  for (const auto& n : name_list) chars += n.size();
  const size_t offsets_at = const_list.size() * sizeof(double) + code_bytes(op_list.size());
  const size_t chars_at = offsets_at + (name_list.empty() ? 0 : (name_list.size() + 1) * sizeof(uint32_t));
  const size_t total = align8(chars_at + chars);
  if (total > std::numeric_limits<uint32_t>::max()) throw std::logic_error("EvalTape: bytecode length overflow");
  std::byte* base = take_block(total);
  if (!const_list.empty()) std::memcpy(base, const_list.data(), const_list.size() * sizeof(double));
  if (!op_list.empty()) {
    std::byte* code = base + const_list.size() * sizeof(double);
    std::memcpy(code, op_list.data(), op_list.size() * sizeof(TapeOp));
    thread_local std::vector<uint8_t> handlers;
    thread_local std::vector<char> targets;
    plan_handlers(op_list, handlers, targets);
    std::memcpy(code + op_list.size() * sizeof(TapeOp), handlers.data(), handlers.size());
    clear_kept(handlers);
    clear_kept(targets);
  }
  if (!name_list.empty()) {
    uint32_t at = 0;
    for (size_t i = 0; i < name_list.size(); ++i) {
      std::memcpy(base + offsets_at + i * sizeof(uint32_t), &at, sizeof(uint32_t));
      if (!name_list[i].empty()) std::memcpy(base + chars_at + at, name_list[i].data(), name_list[i].size());
      at += static_cast<uint32_t>(name_list[i].size());
    }
    std::memcpy(base + offsets_at + name_list.size() * sizeof(uint32_t), &at, sizeof(uint32_t));
  }
  n_consts_ = static_cast<uint32_t>(const_list.size());
  n_ops_ = static_cast<uint32_t>(op_list.size());
  n_names_ = static_cast<uint32_t>(name_list.size());
  block_ = base;
}

void EvalTape::release() {
  if (block_ != nullptr) free_block(block_);
  block_ = nullptr;
  n_consts_ = 0;
  n_ops_ = 0;
  n_names_ = 0;
}

void EvalTape::copy_shape(const EvalTape& other) {
  max_depth = other.max_depth;
  var_limit_ = other.var_limit_;
  deriv_limit_ = other.deriv_limit_;
  n_consts_ = other.n_consts_;
  n_ops_ = other.n_ops_;
  n_names_ = other.n_names_;
}

void EvalTape::copy_block(const EvalTape& other) {
  copy_shape(other);
  if (other.block() == nullptr) return;
  const size_t bytes = other.block_bytes();
  std::byte* base = take_block(bytes);
  if (bytes != 0) std::memcpy(base, other.block(), bytes);
  block_ = base;
}

EvalTape::EvalTape(const EvalTape& other) { copy_block(other); }

EvalTape EvalTape::renamed(std::span<const uint32_t> from, std::span<const uint32_t> to) const {
  EvalTape out(*this);
  if (out.block() == nullptr) return out;
  // The copy's block is its own; the fused handlers after the instructions
  // depend on the codes alone, so only the operands change.
  auto* code = const_cast<TapeOp*>(out.ops().data());
  uint64_t limit = 0;
  for (uint32_t i = 0; i < out.n_ops_; ++i) {
    TapeOp& op = code[i];
    if (op.code != OpCode::Var) continue;
    for (size_t k = 0; k < from.size() && k < to.size(); ++k)
      if (from[k] == op.operand) {
        op.operand = to[k];
        break;
      }
    limit = std::max<uint64_t>(limit, uint64_t{op.operand} + 1);
  }
  out.var_limit_ = stored_limit(limit);
  return out;
}

EvalTape::EvalTape(EvalTape&& other) noexcept { *this = std::move(other); }

EvalTape& EvalTape::operator=(const EvalTape& other) {
  if (this == &other) return *this;
  release();
  copy_block(other);
  return *this;
}

EvalTape& EvalTape::operator=(EvalTape&& other) noexcept {
  if (this == &other) return *this;
  release();
  copy_shape(other);
  // The block changes hands.
  block_ = other.block_;
  other.block_ = nullptr;
  other.n_consts_ = 0;
  other.n_ops_ = 0;
  other.n_names_ = 0;
  other.max_depth = 1;
  other.var_limit_ = 0;
  other.deriv_limit_ = 0;
  return *this;
}

EvalTape::~EvalTape() { release(); }

// ---------------------------------------------------------------------------
// The stack machine.

namespace {

// The error paths: the text is built here, only when a run fails.
[[gnu::cold, gnu::noinline]] bool fail_missing(EvalError& error, OpCode code, uint32_t sym) {
  error = EvalError{EvalError::Kind::PfoBodyExpr, code == OpCode::Var ? missing_var_text(sym) : missing_deriv_text(sym)};
  return false;
}

[[gnu::cold, gnu::noinline]] bool fail_with(EvalError& error, EvalError&& e) {
  error = std::move(e);
  return false;
}

[[gnu::cold, gnu::noinline]] bool fail_text(EvalError& error, EvalError::Kind kind, std::string_view text) {
  error = EvalError{kind, std::string(text)};
  return false;
}

// The stack keeps its top value in a register, `top`; slots s[1] ... hold
// the values below it and s[0] receives whatever `top` held before the first
// push, so a depth of d uses d slots. `sp` is s + depth. The machine hands
// both by value to the out-of-line paths and takes them back, so that they
// stay in registers in the instruction loop.
struct Machine {
  double* sp;
  double top;
};

// A call through the evaluator's name chain needs its n arguments side by
// side: the n - 1 below the top move down one slot, over the value below
// them, which is kept aside and put back after the call. A null sp tells a
// failure, whose error is in `error`.
[[gnu::noinline]] Machine call_on_stack(std::string_view name, size_t n, Machine m, const RuntimeContext& ctx,
                                        EvalError& error) {
  if (n == 0) {
    *m.sp++ = m.top;
    auto r = call_with_ctx(name, {}, ctx);
    if (!r.ok()) {
      fail_with(error, std::move(r).error());
      return {nullptr, 0.0};
    }
    return {m.sp, *r};
  }
  double* args = m.sp - n;
  const double below = args[0];
  std::memmove(args, args + 1, (n - 1) * sizeof(double));
  args[n - 1] = m.top;
  auto r = call_with_ctx(name, std::span<const double>(args, n), ctx);
  if (!r.ok()) {
    fail_with(error, std::move(r).error());
    return {nullptr, 0.0};
  }
  args[0] = below;
  return {args + 1, *r};
}

// An inline three-argument built-in over the top three values.
[[gnu::noinline]] Machine apply3_on_stack(Builtin3Op b, Machine m, EvalError& error) {
  m.sp -= 2;
  auto r = apply3(b, m.sp[0], m.sp[1], m.top);
  if (!r.ok()) {
    fail_with(error, std::move(r).error());
    return {nullptr, 0.0};
  }
  return {m.sp, *r};
}

// The code a machine runs: a tape's own, or a row program's. A row
// program's call operands index `calls` (name index, argument count); a
// tape's hold both themselves, and its `calls` is null.
struct Code {
  const TapeOp* ops;
  const uint8_t* handlers;
  const double* consts;
  TapeNames names;
  const uint32_t* calls;
};

Code code_of(const EvalTape& tape) {
  const TapeTable<TapeOp> ops = tape.ops();
  return {ops.data(), reinterpret_cast<const uint8_t*>(ops.data() + ops.size()), tape.consts().data(), tape.names(),
          nullptr};
}

// One: one tape (or one row of a program), from its first instruction to
// its end. Rows: many tapes (RowRun). Program: every row of a program from
// the first on (ProgramRun).
enum class Mode { One, Rows, Program };

// A run of many tapes in one machine loop: tapes[i] goes to out[i]; `i` is
// the row being run, `depth` the slots of the stack.
struct RowRun {
  const EvalTape* tapes;
  size_t n;
  double* out;
  size_t i;
  size_t depth;
};

// A run of a row program: row i goes to out[i], up to `end`; after a failure
// `at` is the failing row's slot.
struct ProgramRun {
  double* out;
  double* end;
  double* at;
};

// The common path's conditions for one tape of a row run, as try_run checks
// them: inline built-ins not shadowed, every read inside the arrays, and a
// stack deep enough.
[[gnu::always_inline]] inline bool row_runs_plain(const EvalTape& tape, const Env& env, size_t depth) {
  return tape.reads_inside(env) && tape.max_depth <= depth && !env.ctx.builtin_shadow &&
         !registry::HAS_BUILTIN_SHADOW.load(std::memory_order_relaxed);
}

// Shadow: the inline built-ins go through the name chain. Checked: a
// variable or derivative read may lie beyond the environment's arrays.
// Mode::Rows: after the tape ends, the machine goes straight on with the
// next tape of `rows` while that one meets the common path's conditions, and
// returns at the first that does not (or at the end), rows->i naming it.
// Mode::Program: each row's end stores its value and the machine goes on
// with the next row's instructions, which follow, until prog->end.
// Dispatch is threaded (each instruction jumps straight to the next one's
// handler), which the branch predictor follows far better than one shared
// switch. `arg` is the operand of the instruction being run.
template <bool Shadow, bool Checked, Mode M = Mode::One>
bool run_ops(const Code& first, size_t first_pc, const Env& env, double* s, double& value, EvalError& error,
             RowRun* rows = nullptr, ProgramRun* prog = nullptr) {
  static const void* const HANDLERS[] = {
      &&op_const, &&op_var,     &&op_deriv,    &&op_neg,   &&op_add,      &&op_sub,       &&op_mul,
      &&op_div,   &&op_pow,     &&op_builtin1, &&op_builtin2, &&op_builtin3, &&op_call, &&op_opaque,
      &&op_pre_arity, &&op_jump_if_zero, &&op_jump,
      &&var_add, &&var_sub, &&var_mul, &&var_div, &&var_pow, &&var_neg, &&var_b1, &&var_b2,
      &&const_add, &&const_sub, &&const_mul, &&const_div, &&const_pow, &&const_neg, &&const_b1, &&const_b2,
      &&vv_add, &&vv_sub, &&vv_mul, &&vv_div, &&vv_pow, &&vv_b2,
      &&vc_add, &&vc_sub, &&vc_mul, &&vc_div, &&vc_pow, &&vc_b2,
      &&cv_add, &&cv_sub, &&cv_mul, &&cv_div, &&cv_pow, &&cv_b2,
      &&cc_add, &&cc_sub, &&cc_mul, &&cc_div, &&cc_pow, &&cc_b2,
      &&done, &&op_select,
  };
  static_assert(sizeof(HANDLERS) / sizeof(HANDLERS[0]) == H_COUNT);
  static_assert(M == Mode::One || (!Shadow && !Checked));
  const TapeOp* code = first.ops;
  const uint8_t* handler = first.handlers;
  const double* consts = first.consts;
  TapeNames names = first.names;
  [[maybe_unused]] double* out = prog != nullptr ? prog->out : nullptr;
  [[maybe_unused]] double* const out_end = prog != nullptr ? prog->end : nullptr;
  const double* const vars = env.vars.data();
  const double* const derivs = env.derivs.data();
  [[maybe_unused]] const size_t n_vars = env.vars.size();
  [[maybe_unused]] const size_t n_derivs = env.derivs.size();
  double* sp = s;
  double top = 0.0;
  size_t pc = first_pc;
  uint32_t arg;

#define KIVO_TAPE_NEXT()           \
  do {                             \
    arg = code[pc].operand;        \
    goto* HANDLERS[handler[pc++]]; \
  } while (0)
#define KIVO_PUSH(v) \
  do {               \
    *sp++ = top;     \
    top = (v);       \
  } while (0)
  // Runs an out-of-line stack operation; a null sp is a failure.
#define KIVO_STACK_CALL(call)       \
  do {                              \
    const Machine m_ = (call);      \
    if (m_.sp == nullptr) goto failed; \
    sp = m_.sp;                     \
    top = m_.top;                   \
  } while (0)
  // A read beyond the arrays fails the run.
#define KIVO_MISSING(op, sym)         \
  do {                                \
    fail_missing(error, (op), (sym)); \
    goto failed;                      \
  } while (0)
#define KIVO_NAMED(name, n) KIVO_STACK_CALL(call_on_stack((name), (n), Machine{sp, top}, env.ctx, error))

  KIVO_TAPE_NEXT();
op_const:
  KIVO_PUSH(consts[arg]);
  KIVO_TAPE_NEXT();
op_var:
  if constexpr (Checked)
    if (arg >= n_vars) KIVO_MISSING(OpCode::Var, arg);
  KIVO_PUSH(vars[arg]);
  KIVO_TAPE_NEXT();
op_deriv:
  if constexpr (Checked)
    if (arg >= n_derivs) KIVO_MISSING(OpCode::Deriv, arg);
  KIVO_PUSH(derivs[arg]);
  KIVO_TAPE_NEXT();
op_neg:
  top = arith::neg(top);
  KIVO_TAPE_NEXT();
op_add:
  top = arith::add(*--sp, top);
  KIVO_TAPE_NEXT();
op_sub:
  top = arith::sub(*--sp, top);
  KIVO_TAPE_NEXT();
op_mul:
  top = arith::mul(*--sp, top);
  KIVO_TAPE_NEXT();
op_div:
  top = arith::div(*--sp, top);
  KIVO_TAPE_NEXT();
op_pow:
  top = arith::pow(*--sp, top);
  KIVO_TAPE_NEXT();
op_builtin1: {
  const auto b = static_cast<Builtin1Op>(arg);
  if constexpr (Shadow) {
    KIVO_NAMED(name_of(b), 1);
  } else {
    top = apply1(b, top);
  }
  KIVO_TAPE_NEXT();
}
op_builtin2: {
  const auto b = static_cast<Builtin2Op>(arg);
  if constexpr (Shadow) {
    KIVO_NAMED(name_of(b), 2);
  } else {
    top = apply2(b, *--sp, top);
  }
  KIVO_TAPE_NEXT();
}
op_builtin3: {
  const auto b = static_cast<Builtin3Op>(arg);
  if constexpr (Shadow) {
    KIVO_NAMED(name_of(b), 3);
  } else {
    KIVO_STACK_CALL(apply3_on_stack(b, Machine{sp, top}, error));
  }
  KIVO_TAPE_NEXT();
}
op_call:
  if (first.calls != nullptr) {
    KIVO_NAMED(names[first.calls[2 * size_t{arg}]], first.calls[2 * size_t{arg} + 1]);
  } else {
    KIVO_NAMED(names[arg & 0xffffu], arg >> 16);
  }
  KIVO_TAPE_NEXT();
op_opaque:
  fail_text(error, EvalError::Kind::OpaqueDerivative, names[arg]);
  goto failed;
op_pre_arity:
  fail_text(error, EvalError::Kind::BuiltinDomain, "pre expects exactly one argument");
  goto failed;
op_jump_if_zero: {
  // Exactly zero of either sign selects the else-branch; NaN is true.
  const double cond = top;
  top = *--sp;
  if (cond == 0.0) pc = arg;
  KIVO_TAPE_NEXT();
}
op_jump:
  pc = arg;
  KIVO_TAPE_NEXT();
op_select: {
  // A checked run reads only the branch taken: the other one's read may lie
  // outside the arrays.
  if constexpr (Checked) goto op_jump_if_zero;
  // The then-read is at pc, the else-read at arg; a branch of two
  // instructions negates its read.
  const uint32_t end = code[arg - 1].operand;
  auto read = [&](TapeOp op, bool negate) {
    const double* base = op.code == OpCode::Var ? vars : op.code == OpCode::Const ? consts : derivs;
    return std::bit_cast<uint64_t>(base[op.operand]) ^ (uint64_t{negate} << 63);
  };
  const uint64_t then_bits = read(code[pc], arg - 1 - pc == 2);
  const uint64_t else_bits = read(code[arg], end - arg == 2);
  // Exactly zero of either sign selects the else-branch; NaN is true.
  const uint64_t take_else = uint64_t{0} - uint64_t{top == 0.0};
  top = std::bit_cast<double>((else_bits & take_else) | (then_bits & ~take_else));
  pc = end;
  KIVO_TAPE_NEXT();
}

  // Fused handlers: the leaf's value v, then the instruction after it.
#define KIVO_LEAF_VAR()                                          \
  if constexpr (Checked)                                         \
    if (arg >= n_vars) KIVO_MISSING(OpCode::Var, arg); \
  const double v = vars[arg]
#define KIVO_LEAF_CONST() const double v = consts[arg]
#define KIVO_FUSED_BINARY(label, LEAF, fn) \
  label : {                                \
    LEAF();                                \
    ++pc;                                  \
    top = arith::fn(top, v);               \
    KIVO_TAPE_NEXT();                      \
  }
#define KIVO_FUSED(prefix, LEAF)                                   \
  KIVO_FUSED_BINARY(prefix##_add, LEAF, add)                       \
  KIVO_FUSED_BINARY(prefix##_sub, LEAF, sub)                       \
  KIVO_FUSED_BINARY(prefix##_mul, LEAF, mul)                       \
  KIVO_FUSED_BINARY(prefix##_div, LEAF, div)                       \
  KIVO_FUSED_BINARY(prefix##_pow, LEAF, pow)                       \
  prefix##_neg : {                                                 \
    LEAF();                                                        \
    ++pc;                                                          \
    KIVO_PUSH(arith::neg(v));                                      \
    KIVO_TAPE_NEXT();                                              \
  }                                                                \
  prefix##_b1 : {                                                  \
    LEAF();                                                        \
    const auto b = static_cast<Builtin1Op>(code[pc++].operand);    \
    if constexpr (Shadow) {                                        \
      KIVO_PUSH(v);                                                \
      KIVO_NAMED(name_of(b), 1);                                   \
    } else {                                                       \
      KIVO_PUSH(apply1(b, v));                                     \
    }                                                              \
    KIVO_TAPE_NEXT();                                              \
  }                                                                \
  prefix##_b2 : {                                                  \
    LEAF();                                                        \
    const auto b = static_cast<Builtin2Op>(code[pc++].operand);    \
    if constexpr (Shadow) {                                        \
      KIVO_PUSH(v);                                                \
      KIVO_NAMED(name_of(b), 2);                                   \
    } else {                                                       \
      top = apply2(b, top, v);                                     \
    }                                                              \
    KIVO_TAPE_NEXT();                                              \
  }
  KIVO_FUSED(var, KIVO_LEAF_VAR)
  KIVO_FUSED(const, KIVO_LEAF_CONST)

  // Two leaves: u from this instruction, w from the next one.
#define KIVO_READ_VAR(name, at)                                        \
  if constexpr (Checked)                                               \
    if ((at) >= n_vars) KIVO_MISSING(OpCode::Var, (at));             \
  const double name = vars[(at)]
#define KIVO_READ_CONST(name, at) const double name = consts[(at)]
#define KIVO_PAIR_BINARY(label, READ1, READ2, fn) \
  label : {                                       \
    READ1(u, arg);                                \
    READ2(w, code[pc].operand);                   \
    pc += 2;                                      \
    KIVO_PUSH(arith::fn(u, w));                   \
    KIVO_TAPE_NEXT();                             \
  }
#define KIVO_PAIR(prefix, READ1, READ2)                             \
  KIVO_PAIR_BINARY(prefix##_add, READ1, READ2, add)                 \
  KIVO_PAIR_BINARY(prefix##_sub, READ1, READ2, sub)                 \
  KIVO_PAIR_BINARY(prefix##_mul, READ1, READ2, mul)                 \
  KIVO_PAIR_BINARY(prefix##_div, READ1, READ2, div)                 \
  KIVO_PAIR_BINARY(prefix##_pow, READ1, READ2, pow)                 \
  prefix##_b2 : {                                                   \
    READ1(u, arg);                                                  \
    READ2(w, code[pc].operand);                                     \
    const auto b = static_cast<Builtin2Op>(code[pc + 1].operand);   \
    pc += 2;                                                        \
    if constexpr (Shadow) {                                         \
      KIVO_PUSH(u);                                                 \
      KIVO_PUSH(w);                                                 \
      KIVO_NAMED(name_of(b), 2);                                    \
    } else {                                                        \
      KIVO_PUSH(apply2(b, u, w));                                   \
    }                                                               \
    KIVO_TAPE_NEXT();                                               \
  }
  KIVO_PAIR(vv, KIVO_READ_VAR, KIVO_READ_VAR)
  KIVO_PAIR(vc, KIVO_READ_VAR, KIVO_READ_CONST)
  KIVO_PAIR(cv, KIVO_READ_CONST, KIVO_READ_VAR)
  KIVO_PAIR(cc, KIVO_READ_CONST, KIVO_READ_CONST)

done:
  // The result is the one value left, the first slot's.
  if constexpr (M == Mode::Program) {
    // The next row's first instruction is a push, which puts this value in
    // the first slot; the last row's goes there below.
    *out++ = top;
    if (out == out_end) {
      s[0] = top;
      return true;
    }
    sp = s;
    KIVO_TAPE_NEXT();
  }
  s[0] = top;
  if constexpr (M == Mode::Rows) {
    rows->out[rows->i] = top;
    const size_t i = ++rows->i;
    if (i == rows->n) return true;
    const EvalTape* tape = rows->tapes + i;
    if (!row_runs_plain(*tape, env, rows->depth)) return true;
    const TapeTable<TapeOp> tape_ops = tape->ops();
    code = tape_ops.data();
    handler = reinterpret_cast<const uint8_t*>(code + tape_ops.size());
    consts = tape->consts().data();
    names = tape->names();
    sp = s;
    top = 0.0;
    pc = 0;
    KIVO_TAPE_NEXT();
  }
  value = top;
  return true;
failed:
  if constexpr (M == Mode::Program) prog->at = out;
  return false;
#undef KIVO_PAIR
#undef KIVO_PAIR_BINARY
#undef KIVO_READ_CONST
#undef KIVO_READ_VAR
#undef KIVO_FUSED
#undef KIVO_FUSED_BINARY
#undef KIVO_LEAF_CONST
#undef KIVO_LEAF_VAR
#undef KIVO_NAMED
#undef KIVO_MISSING
#undef KIVO_STACK_CALL
#undef KIVO_PUSH
#undef KIVO_TAPE_NEXT
}

}  // namespace

namespace {

// What a run of one tape needs to know of it besides its code.
struct Shape {
  uint32_t ops;
  uint32_t var_limit;
  uint32_t deriv_limit;
  bool fast;
};

// A run of one tape off the common path: shadowed inline built-ins, reads
// that need checks, or a tape with no instructions.
bool run_checked(const Code& code, size_t pc, const Shape& shape, const Env& env, double* s, bool shadow,
                 double& value, EvalError& error) {
  constexpr uint32_t unknown = std::numeric_limits<uint32_t>::max();
  const bool checked = shape.var_limit > env.vars.size() || shape.deriv_limit > env.derivs.size() ||
                       shape.var_limit == unknown || shape.deriv_limit == unknown;
  if (shape.ops == 0) {
    // Only a default-constructed tape has no instructions.
    value = s[0];
    return true;
  }
  if (shadow)
    return checked ? run_ops<true, true>(code, pc, env, s, value, error)
                   : run_ops<true, false>(code, pc, env, s, value, error);
  return checked ? run_ops<false, true>(code, pc, env, s, value, error)
                 : run_ops<false, false>(code, pc, env, s, value, error);
}

// A run of one tape, whose instructions start at `pc` of `code`.
[[gnu::always_inline]] inline bool run_alone(const Code& code, size_t pc, const Shape& shape, const Env& env,
                                             double* s, double& value, EvalError& error) {
  // Registered run-time built-ins under an inline name take over the inline
  // instructions, also in tapes compiled before the registration.
  const bool shadow = env.ctx.builtin_shadow || registry::HAS_BUILTIN_SHADOW.load(std::memory_order_relaxed);
  // The common case first: inline built-ins, every read inside the arrays
  // (the limits of a compiled tape are below `unknown`, which is the largest
  // value, exactly when `fast` is set).
  if (!shadow && shape.fast && shape.var_limit <= env.vars.size() && shape.deriv_limit <= env.derivs.size())
      [[likely]]
    return run_ops<false, false>(code, pc, env, s, value, error);
  return run_checked(code, pc, shape, env, s, shadow, value, error);
}

}  // namespace

bool EvalTape::try_run(const Env& env, std::span<double> stack, double& value, EvalError& error) const {
  return run_alone(code_of(*this), 0, Shape{n_ops_, var_limit_, deriv_limit_, fast()}, env, stack.data(), value,
                   error);
}

EvalResult<double> EvalTape::run_slice(const Env& env, std::span<double> stack) const {
  double value = 0.0;
  EvalError error;
  if (try_run(env, stack, value, error)) return value;
  return kivo_core::err(std::move(error));
}

EvalResult<double> EvalTape::eval(const Env& env) const {
  if (max_depth <= 32) {
    std::array<double, 32> stack{};
    return run_slice(env, stack);
  }
  std::vector<double> stack(max_depth, 0.0);
  return run_slice(env, stack);
}

bool TapeScratch::try_run_rows(std::span<const EvalTape> tapes, const Env& env, std::span<double> out,
                               size_t& failed) {
  if (out.size() < tapes.size()) throw std::logic_error("TapeScratch::try_run_rows: fewer outputs than tapes");
  if (stack.size() < 32) stack.resize(32, 0.0);
  RowRun rows{tapes.data(), tapes.size(), out.data(), 0, stack.size()};
  double unused = 0.0;
  while (rows.i < rows.n) {
    const EvalTape& tape = tapes[rows.i];
    if (row_runs_plain(tape, env, rows.depth)) {
      // Runs on until a tape leaves the common path; rows.i is then that
      // tape's, or the failing one's.
      if (!run_ops<false, false, Mode::Rows>(code_of(tape), 0, env, stack.data(), unused, error, &rows)) {
        failed = rows.i;
        return false;
      }
      continue;
    }
    if (!try_run(tape, env, out[rows.i])) {
      failed = rows.i;
      return false;
    }
    rows.depth = stack.size();
    ++rows.i;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Row programs.

namespace {

// The rows a group runs at a time: each slot of its stack holds one value
// per row.
constexpr size_t kGroupLanes = 64;
// Runs of one shape shorter than this go through the machine like any row.
constexpr size_t kGroupMinRows = 8;

bool is_read(OpCode code) { return code == OpCode::Var || code == OpCode::Deriv; }

// The stack slots a row of straight-line instructions needs: leaves,
// arithmetic and the inline built-ins of one or two arguments, none of
// which can fail, leaving one value. 0 for any other row.
uint32_t straight_depth(const TapeOp* ops, uint32_t n) {
  uint32_t depth = 0;
  uint32_t most = 0;
  for (uint32_t k = 0; k < n; ++k) {
    switch (ops[k].code) {
      case OpCode::Const:
      case OpCode::Var:
      case OpCode::Deriv:
        most = std::max(most, ++depth);
        break;
      case OpCode::Neg:
      case OpCode::Builtin1:
        if (depth < 1) return 0;
        break;
      case OpCode::Add:
      case OpCode::Sub:
      case OpCode::Mul:
      case OpCode::Div:
      case OpCode::Pow:
      case OpCode::Builtin2:
        if (depth < 2) return 0;
        --depth;
        break;
      default:
        return 0;
    }
  }
  return depth == 1 ? most : 0;
}

// Row `at` continues the group whose first row is `first`, `distance` rows
// before it: the same instructions, the same operand wherever it is no
// read, and each read `distance` steps on from the first row's.
bool continues_group(const TapeOp* first, const TapeOp* at, uint32_t n, const int64_t* steps, int64_t distance) {
  for (uint32_t k = 0; k < n; ++k) {
    if (at[k].code != first[k].code) return false;
    if (is_read(first[k].code)) {
      if (int64_t{at[k].operand} != int64_t{first[k].operand} + steps[k] * distance) return false;
    } else if (at[k].operand != first[k].operand) {
      return false;
    }
  }
  return true;
}

using arith::Pair;

inline Pair load_pair(const double* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store_pair(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }

// An operand in one chunk of rows: its lanes in place (p), or one value for
// every lane (p null, the value v).
struct Lanes {
  const double* p = nullptr;
  double v = 0.0;
  double operator[](size_t j) const { return p != nullptr ? p[j] : v; }
};

// d[j] = f(a[j], b[j]) for the m lanes, two lanes at a time; f takes two
// doubles or two pairs.
template <bool AInPlace, bool BInPlace, typename F>
[[gnu::always_inline]] inline void lanes_binary(double* d, Lanes a, Lanes b, size_t m, F f) {
  const Pair a_all = {a.v, a.v};
  const Pair b_all = {b.v, b.v};
  size_t j = 0;
  for (; j + 2 <= m; j += 2) {
    const Pair x = AInPlace ? load_pair(a.p + j) : a_all;
    const Pair y = BInPlace ? load_pair(b.p + j) : b_all;
    store_pair(d + j, f(x, y));
  }
  for (; j < m; ++j) d[j] = f(AInPlace ? a.p[j] : a.v, BInPlace ? b.p[j] : b.v);
}

template <typename F>
[[gnu::always_inline]] inline void lanes_binary(double* d, Lanes a, Lanes b, size_t m, F f) {
  if (a.p != nullptr) {
    if (b.p != nullptr) lanes_binary<true, true>(d, a, b, m, f);
    else lanes_binary<true, false>(d, a, b, m, f);
  } else if (b.p != nullptr) {
    lanes_binary<false, true>(d, a, b, m, f);
  } else {
    lanes_binary<false, false>(d, a, b, m, f);
  }
}

}  // namespace

// Rows first ... first + rows - 1 of a group into out[0 ...], kGroupLanes
// rows at a time, by the group's plan; `lanes` holds a slot of kGroupLanes
// values for each slot the plan writes.
void RowProgram::run_group(const LaneStep* plan, size_t steps, const double* consts, const Env& env, size_t rows,
                           double* lanes, double* out) {
  const double* const tables[3] = {env.vars.data(), env.derivs.data(), consts};
  for (size_t c = 0; c < rows; c += kGroupLanes) {
    const size_t m = std::min(kGroupLanes, rows - c);
    auto operand = [&](const LaneOperand& o) {
      switch (o.kind) {
        case LaneOperand::Kind::Slot: return Lanes{lanes + o.at * static_cast<int64_t>(kGroupLanes), 0.0};
        case LaneOperand::Kind::Stream: return Lanes{tables[o.table] + o.at + static_cast<int64_t>(c), 0.0};
        case LaneOperand::Kind::Scalar: break;
      }
      return Lanes{nullptr, tables[o.table][o.at]};
    };
    for (size_t k = 0; k < steps; ++k) {
      const LaneStep& st = plan[k];
      double* d = st.dst == kToOut ? out + c : lanes + static_cast<size_t>(st.dst) * kGroupLanes;
      const Lanes a = operand(st.a);
      switch (st.code) {
#define KIVO_LANES_ARITH(code, fn)                                                       \
  case LaneStep::Code::code:                                                             \
    lanes_binary(d, a, operand(st.b), m, [](auto x, auto y) { return arith::fn(x, y); }); \
    break;
        KIVO_LANES_ARITH(Add, add)
        KIVO_LANES_ARITH(Sub, sub)
        KIVO_LANES_ARITH(Mul, mul)
        KIVO_LANES_ARITH(Div, div)
#undef KIVO_LANES_ARITH
        case LaneStep::Code::Pow: {
          const Lanes b = operand(st.b);
          for (size_t j = 0; j < m; ++j) d[j] = arith::pow(a[j], b[j]);
          break;
        }
        case LaneStep::Code::Builtin2: {
          const Lanes b = operand(st.b);
          const auto op = static_cast<Builtin2Op>(st.builtin);
          for (size_t j = 0; j < m; ++j) d[j] = apply2(op, a[j], b[j]);
          break;
        }
        case LaneStep::Code::Neg: {
          size_t j = 0;
          if (a.p != nullptr) {
            for (; j + 2 <= m; j += 2) store_pair(d + j, arith::neg(load_pair(a.p + j)));
          }
          for (; j < m; ++j) d[j] = arith::neg(a[j]);
          break;
        }
        case LaneStep::Code::Builtin1: {
          const auto op = static_cast<Builtin1Op>(st.builtin);
          for (size_t j = 0; j < m; ++j) d[j] = apply1(op, a[j]);
          break;
        }
        case LaneStep::Code::Copy:
          for (size_t j = 0; j < m; ++j) d[j] = a[j];
          break;
        case LaneStep::Code::Gather: {
          const double* read = tables[st.a.table] + (st.a.at + st.step * static_cast<int64_t>(c));
          for (size_t j = 0; j < m; ++j) d[j] = read[st.step * static_cast<int64_t>(j)];
          break;
        }
      }
    }
  }
}

void RowProgram::plan_group(const TapeOp* ops, uint32_t n, const int64_t* steps, Group& g) {
  using Kind = LaneOperand::Kind;
  using Code = LaneStep::Code;
  g.plan_at = static_cast<uint32_t>(plan_.size());
  // The operands on the row's stack, slot d for a value computed at depth d.
  std::vector<LaneOperand> stack;
  int32_t slots = 0;
  auto computed = [&](LaneStep st) {
    st.dst = static_cast<int32_t>(stack.size());
    slots = std::max(slots, st.dst + 1);
    stack.push_back({Kind::Slot, 0, st.dst});
    plan_.push_back(st);
  };
  auto pop = [&] {
    const LaneOperand o = stack.back();
    stack.pop_back();
    return o;
  };
  for (uint32_t k = 0; k < n; ++k) {
    const TapeOp op = ops[k];
    LaneStep st;
    st.builtin = op.operand;
    switch (op.code) {
      case OpCode::Const: stack.push_back({Kind::Scalar, 2, op.operand}); continue;
      case OpCode::Var:
      case OpCode::Deriv: {
        const uint8_t table = op.code == OpCode::Var ? 0 : 1;
        if (steps[k] == 1) {
          stack.push_back({Kind::Stream, table, op.operand});
        } else if (steps[k] == 0) {
          stack.push_back({Kind::Scalar, table, op.operand});
        } else {
          st.code = Code::Gather;
          st.a = {Kind::Stream, table, op.operand};
          st.step = steps[k];
          computed(st);
        }
        continue;
      }
      case OpCode::Neg: st.code = Code::Neg; break;
      case OpCode::Builtin1: st.code = Code::Builtin1; break;
      case OpCode::Add: st.code = Code::Add; break;
      case OpCode::Sub: st.code = Code::Sub; break;
      case OpCode::Mul: st.code = Code::Mul; break;
      case OpCode::Div: st.code = Code::Div; break;
      case OpCode::Pow: st.code = Code::Pow; break;
      case OpCode::Builtin2: st.code = Code::Builtin2; break;
      default: continue;  // straight_depth admits no other instruction
    }
    if (st.code == Code::Neg || st.code == Code::Builtin1) {
      st.a = pop();
    } else {
      st.b = pop();
      st.a = pop();
    }
    computed(st);
  }
  // The row's value goes straight out from the step that computes it, or is
  // copied out when the row is a single read.
  const LaneOperand last = stack.back();
  if (last.kind == Kind::Slot && plan_.size() > g.plan_at && plan_.back().dst == last.at) {
    plan_.back().dst = kToOut;
  } else {
    LaneStep copy;
    copy.code = Code::Copy;
    copy.dst = kToOut;
    copy.a = last;
    plan_.push_back(copy);
  }
  g.plan_steps = static_cast<uint32_t>(plan_.size() - g.plan_at);
  group_depth_ = std::max(group_depth_, static_cast<uint32_t>(slots));
}

size_t RowProgram::grouped_rows() const {
  size_t n = 0;
  for (const Group& g : groups_) n += g.count;
  return n;
}

void RowProgram::find_groups() {
  groups_.clear();
  plan_.clear();
  group_depth_ = 0;
  const auto* ops = reinterpret_cast<const TapeOp*>(block_.data() + ops_at_);
  const size_t rows = rows_.size();
  std::vector<int64_t> steps;
  // Whether every row is straight-line: the rows of a group are (they have
  // their head's instructions), every other row is looked at as a head.
  straight_ = true;
  size_t r = 0;
  while (r + kGroupMinRows <= rows) {
    const Row& head = rows_[r];
    const Row& next = rows_[r + 1];
    const uint32_t depth = head.fast ? straight_depth(ops + head.start, head.ops) : 0;
    straight_ = straight_ && depth > 0;
    if (depth == 0 || !next.fast || next.ops != head.ops) {
      ++r;
      continue;
    }
    const TapeOp* first = ops + head.start;
    const TapeOp* second = ops + next.start;
    steps.clear();
    for (uint32_t k = 0; k < head.ops; ++k)
      steps.push_back(is_read(first[k].code) ? int64_t{second[k].operand} - int64_t{first[k].operand} : 0);
    size_t end = r + 1;
    while (end < rows && rows_[end].fast && rows_[end].ops == head.ops &&
           continues_group(first, ops + rows_[end].start, head.ops, steps.data(), static_cast<int64_t>(end - r)))
      ++end;
    if (end - r < kGroupMinRows) {
      ++r;
      continue;
    }
    Group g{static_cast<uint32_t>(r), static_cast<uint32_t>(end - r), 0, 0};
    plan_group(first, head.ops, steps.data(), g);
    groups_.push_back(g);
    r = end;
  }
  for (; r < rows; ++r) straight_ = straight_ && rows_[r].fast && straight_depth(ops + rows_[r].start, rows_[r].ops) > 0;
}

RowProgram RowProgram::build(std::span<const EvalTape> tapes) {
  size_t total = 0;
  for (const EvalTape& t : tapes) total += t.ops().size() + 1;
  if (total > std::numeric_limits<uint32_t>::max()) throw std::logic_error("RowProgram: bytecode length overflow");
  std::vector<TapeOp> ops;
  std::vector<uint8_t> handlers;
  ops.reserve(total);
  handlers.reserve(total);
  // Constants by bit pattern, names by text and call sites by name and
  // argument count, each once for the whole program.
  std::vector<double> consts;
  std::vector<std::string_view> names;
  std::vector<uint32_t> calls;
  std::unordered_map<uint64_t, uint32_t> const_index;
  std::unordered_map<std::string_view, uint32_t> name_index;
  std::unordered_map<uint64_t, uint32_t> call_index;
  // The last constant looked up answers a repeat without the index: rows of
  // one shape name the same constants one after the other.
  uint64_t last_bits = 0;
  uint32_t last_at = std::numeric_limits<uint32_t>::max();
  auto constant = [&](double v) {
    const auto bits = std::bit_cast<uint64_t>(v);
    if (last_at != std::numeric_limits<uint32_t>::max() && bits == last_bits) return last_at;
    const auto [it, added] = const_index.try_emplace(bits, static_cast<uint32_t>(consts.size()));
    if (added) consts.push_back(v);
    last_bits = bits;
    last_at = it->second;
    return last_at;
  };
  auto name = [&](std::string_view n) {
    const auto [it, added] = name_index.try_emplace(n, static_cast<uint32_t>(names.size()));
    if (added) names.push_back(n);
    return it->second;
  };
  auto call_site = [&](uint32_t name_at, uint32_t argc) {
    const auto [it, added] =
        call_index.try_emplace((uint64_t{name_at} << 32) | argc, static_cast<uint32_t>(calls.size() / 2));
    if (added) {
      calls.push_back(name_at);
      calls.push_back(argc);
    }
    return it->second;
  };

  RowProgram p;
  p.rows_.reserve(tapes.size());
  p.fast_ = true;
  for (const EvalTape& t : tapes) {
    const auto start = static_cast<uint32_t>(ops.size());
    p.rows_.push_back({start, static_cast<uint32_t>(t.ops().size()), t.max_depth, t.var_limit_, t.deriv_limit_, t.fast()});
    p.max_depth_ = std::max(p.max_depth_, t.max_depth);
    p.var_limit_ = std::max(p.var_limit_, t.var_limit_);
    p.deriv_limit_ = std::max(p.deriv_limit_, t.deriv_limit_);
    p.fast_ = p.fast_ && t.fast();
    const Code code = code_of(t);
    const TapeTable<TapeOp> t_ops = t.ops();
    for (size_t i = 0; i < t_ops.size(); ++i) {
      TapeOp op = t_ops[i];
      switch (op.code) {
        case OpCode::Const: op.operand = constant(t.consts()[op.operand]); break;
        case OpCode::Jump:
        case OpCode::JumpIfZero: op.operand += start; break;
        case OpCode::Call: op.operand = call_site(name(t.names()[op.name_index()]), op.arg_count()); break;
        case OpCode::OpaqueDerivative: op.operand = name(t.names()[op.operand]); break;
        default: break;
      }
      ops.push_back(op);
      handlers.push_back(code.handlers[i]);
    }
    // The row's end: its value goes out, and the next row starts.
    ops.push_back(TapeOp{});
    handlers.push_back(H_END);
  }

  size_t chars = 0;
  for (std::string_view n : names) chars += n.size();
  p.ops_at_ = consts.size() * sizeof(double);
  p.handlers_at_ = p.ops_at_ + ops.size() * sizeof(TapeOp);
  p.calls_at_ = p.handlers_at_ + align8(handlers.size());
  p.names_at_ = p.calls_at_ + calls.size() * sizeof(uint32_t);
  const size_t chars_at = p.names_at_ + (names.size() + 1) * sizeof(uint32_t);
  p.names_ = static_cast<uint32_t>(names.size());
  p.block_.assign(align8(chars_at + chars), std::byte{0});
  std::byte* base = p.block_.data();
  auto put = [&](size_t at, const auto& v) {
    if (!v.empty()) std::memcpy(base + at, v.data(), v.size() * sizeof(v[0]));
  };
  put(0, consts);
  put(p.ops_at_, ops);
  put(p.handlers_at_, handlers);
  put(p.calls_at_, calls);
  uint32_t at = 0;
  for (size_t i = 0; i <= names.size(); ++i) {
    std::memcpy(base + p.names_at_ + i * sizeof(uint32_t), &at, sizeof(uint32_t));
    if (i == names.size()) break;
    if (!names[i].empty()) std::memcpy(base + chars_at + at, names[i].data(), names[i].size());
    at += static_cast<uint32_t>(names[i].size());
  }
  p.find_groups();
  return p;
}

std::vector<uint32_t> RowProgram::read_symbols() const {
  const auto* ops = reinterpret_cast<const TapeOp*>(block_.data() + ops_at_);
  const size_t count = (handlers_at_ - ops_at_) / sizeof(TapeOp);
  uint32_t top = 0;
  for (size_t i = 0; i < count; ++i)
    if (ops[i].code == OpCode::Var || ops[i].code == OpCode::Deriv) top = std::max(top, ops[i].operand);
  std::vector<uint32_t> out;
  std::vector<char> seen(count > 0 ? size_t{top} + 1 : 0, 0);
  for (size_t i = 0; i < count; ++i) {
    if (ops[i].code != OpCode::Var && ops[i].code != OpCode::Deriv) continue;
    if (seen[ops[i].operand]) continue;
    seen[ops[i].operand] = 1;
    out.push_back(ops[i].operand);
  }
  return out;
}

RowProgram RowProgram::renumbered(std::span<const uint32_t> to) const& {
  RowProgram p = *this;
  p.renumber(to);
  return p;
}

RowProgram RowProgram::renumbered(std::span<const uint32_t> to) && {
  RowProgram p = std::move(*this);
  *this = RowProgram();
  p.renumber(to);
  return p;
}

void RowProgram::renumber(std::span<const uint32_t> to) {
  RowProgram& p = *this;
  auto* ops = reinterpret_cast<TapeOp*>(p.block_.data() + p.ops_at_);
  p.var_limit_ = 0;
  p.deriv_limit_ = 0;
  for (Row& r : p.rows_) {
    r.var_limit = 0;
    r.deriv_limit = 0;
    for (size_t i = r.start; i < size_t{r.start} + r.ops; ++i) {
      TapeOp& op = ops[i];
      if (op.code != OpCode::Var && op.code != OpCode::Deriv) continue;
      if (op.operand >= to.size()) throw std::logic_error("RowProgram::renumbered: a read has no new identifier");
      op.operand = to[op.operand];
      uint32_t& limit = op.code == OpCode::Var ? r.var_limit : r.deriv_limit;
      limit = std::max(limit, op.operand + 1);
    }
    p.var_limit_ = std::max(p.var_limit_, r.var_limit);
    p.deriv_limit_ = std::max(p.deriv_limit_, r.deriv_limit);
  }
  p.find_groups();
}

template <typename F>
bool RowProgram::with_code(F&& f) const {
  const std::byte* base = block_.data();
  const TapeNames names(reinterpret_cast<const uint32_t*>(base + names_at_), names_);
  const Code code{reinterpret_cast<const TapeOp*>(base + ops_at_), reinterpret_cast<const uint8_t*>(base + handlers_at_),
                  reinterpret_cast<const double*>(base), names, reinterpret_cast<const uint32_t*>(base + calls_at_)};
  return f(code);
}

bool RowProgram::run(const Env& env, TapeScratch& scratch, std::span<double> out, size_t& failed) const {
  if (out.size() > rows_.size()) throw std::logic_error("RowProgram::run: more outputs than rows");
  if (out.empty()) return true;
  // The machine's stack and the groups' lanes share the scratch stack.
  const size_t slots = std::max<size_t>(max_depth_, size_t{group_depth_} * kGroupLanes);
  if (scratch.stack.size() < slots) scratch.stack.resize(slots, 0.0);
  double* s = scratch.stack.data();
  return with_code([&](const Code& code) {
    const bool shadow = env.ctx.builtin_shadow || registry::HAS_BUILTIN_SHADOW.load(std::memory_order_relaxed);
    if (!shadow && fast_ && var_limit_ <= env.vars.size() && deriv_limit_ <= env.derivs.size()) [[likely]] {
      // Every row on the common path: the groups lane by lane, the rows
      // between them in one machine loop each.
      double unused = 0.0;
      auto machine = [&](size_t from, size_t to) {
        ProgramRun run{out.data() + from, out.data() + to, nullptr};
        if (run_ops<false, false, Mode::Program>(code, rows_[from].start, env, s, unused, scratch.error, nullptr,
                                                 &run))
          return true;
        failed = static_cast<size_t>(run.at - out.data());
        return false;
      };
      const size_t end = out.size();
      size_t row = 0;
      for (const Group& g : groups_) {
        if (g.first >= end) break;
        if (row < g.first && !machine(row, g.first)) return false;
        const size_t stop = std::min<size_t>(size_t{g.first} + g.count, end);
        run_group(plan_.data() + g.plan_at, g.plan_steps, code.consts, env, stop - g.first, s, out.data() + g.first);
        row = stop;
      }
      return row == end || machine(row, end);
    }
    // Row by row, each as its tape runs alone.
    for (size_t i = 0; i < out.size(); ++i) {
      const Row& r = rows_[i];
      if (!run_alone(code, r.start, Shape{r.ops, r.var_limit, r.deriv_limit, r.fast}, env, s, out[i],
                     scratch.error)) {
        failed = i;
        return false;
      }
    }
    return true;
  });
}

bool RowProgram::cannot_fail(const Env& env) const {
  const bool shadow = env.ctx.builtin_shadow || registry::HAS_BUILTIN_SHADOW.load(std::memory_order_relaxed);
  return straight_ && !shadow && fast_ && var_limit_ <= env.vars.size() && deriv_limit_ <= env.derivs.size();
}

bool RowProgram::run_row(const Env& env, TapeScratch& scratch, size_t i, double& value) const {
  const Row& r = rows_[i];
  if (scratch.stack.size() < r.max_depth) scratch.stack.resize(r.max_depth, 0.0);
  double* s = scratch.stack.data();
  return with_code([&](const Code& code) {
    return run_alone(code, r.start, Shape{r.ops, r.var_limit, r.deriv_limit, r.fast}, env, s, value, scratch.error);
  });
}

}  // namespace kivo_eval::tape
