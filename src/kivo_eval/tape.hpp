// Evaluation tapes: a resolved expression compiled once into compact
// instructions for a small stack machine, bit-identical to the tree walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_core/rexpr.hpp"
#include "kivo_eval/builtins.hpp"
#include "kivo_eval/eval.hpp"

namespace kivo_eval::tape {

enum class OpCode : uint8_t {
  Const,             // operand: index into consts
  Var,               // operand: symbol identifier
  Deriv,             // operand: symbol identifier
  Neg,
  Add,
  Sub,
  Mul,
  Div,
  Pow,
  Builtin1,          // operand: Builtin1Op
  Builtin2,          // operand: Builtin2Op
  Builtin3,          // operand: Builtin3Op
  Call,              // operand: name index (low 16 bits), argument count (high 16 bits)
  OpaqueDerivative,  // operand: name index
  PreArity,          // "pre" with a wrong argument count
  JumpIfZero,        // operand: instruction index
  Jump,              // operand: instruction index
};

struct TapeOp {
  OpCode code = OpCode::Const;
  uint32_t operand = 0;

  static TapeOp call(uint16_t name, uint16_t argc) {
    return {OpCode::Call, static_cast<uint32_t>(name) | (static_cast<uint32_t>(argc) << 16)};
  }
  uint16_t name_index() const { return static_cast<uint16_t>(operand & 0xffffu); }
  uint16_t arg_count() const { return static_cast<uint16_t>(operand >> 16); }
  friend bool operator==(const TapeOp&, const TapeOp&) = default;
};

// A read-only table of a tape (its instructions or its constants), a view
// into the tape's one block of memory.
template <class T>
class TapeTable {
 public:
  using value_type = T;
  using size_type = size_t;
  using const_iterator = const T*;
  using iterator = const T*;

  TapeTable() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* data() const { return data_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  const T& operator[](size_t i) const { return data_[i]; }
  const T& front() const { return data_[0]; }
  const T& back() const { return data_[size_ - 1]; }

  friend bool operator==(const TapeTable& a, const TapeTable& b) { return equal(a, b.begin(), b.size()); }
  friend bool operator==(const TapeTable& a, const std::vector<T>& b) { return equal(a, b.data(), b.size()); }

 private:
  friend class EvalTape;
  TapeTable(const T* data, uint32_t size) : data_(data), size_(size) {}
  static bool equal(const TapeTable& a, const T* b, size_t n) {
    if (a.size_ != n) return false;
    for (size_t i = 0; i < n; ++i)
      if (!(a.data_[i] == b[i])) return false;
    return true;
  }
  const T* data_ = nullptr;
  uint32_t size_ = 0;
};

// The call-name table of a tape: name i is the text between offsets i and
// i + 1 of one character run in the tape's block.
class TapeNames {
 public:
  TapeNames() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view operator[](size_t i) const { return {chars() + offsets_[i], offsets_[i + 1] - offsets_[i]}; }

  friend bool operator==(const TapeNames& a, const std::vector<std::string>& b) {
    if (a.size_ != b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  }

 private:
  friend class EvalTape;
  friend class RowProgram;
  TapeNames(const uint32_t* offsets, uint32_t size) : offsets_(offsets), size_(size) {}
  // The characters follow the size_ + 1 offsets.
  const char* chars() const { return reinterpret_cast<const char*>(offsets_ + size_ + 1); }
  const uint32_t* offsets_ = nullptr;
  uint32_t size_ = 0;
};

// Bytes of a tape's instructions and their handler codes: one code per
// instruction and the end code after the last, padded so that reading one
// instruction's width past the last instruction stays inside the block.
constexpr size_t tape_code_bytes(size_t n_ops) { return n_ops * sizeof(TapeOp) + ((n_ops + 1 + 7) & ~size_t{7}); }

// A compiled expression. Its constants, instructions and call names lie in
// that order in one block of memory, taken from chunks that each thread
// fills one block after the other: tapes compiled in sequence lie together
// in memory, whatever else (their trees, say) the thread allocates
// meanwhile. The tape itself keeps the block's address and the tables'
// sizes, from which each table is found: a system keeps one tape per row
// and per Jacobian entry, so the tape stays small.
class EvalTape {
  // The block; first, so that the 32-bit fields that follow pack after it.
  const std::byte* block_ = nullptr;

 public:
  uint32_t max_depth = 1;

  EvalTape() = default;
  EvalTape(const EvalTape& other);
  EvalTape(EvalTape&& other) noexcept;
  EvalTape& operator=(const EvalTape& other);
  EvalTape& operator=(EvalTape&& other) noexcept;
  ~EvalTape();

  TapeTable<TapeOp> ops() const { return {reinterpret_cast<const TapeOp*>(code_at()), n_ops_}; }
  // Distinct by bit pattern (+0.0 and -0.0 are two entries), in order of
  // first appearance.
  TapeTable<double> consts() const { return {reinterpret_cast<const double*>(block_), n_consts_}; }
  TapeNames names() const {
    if (n_names_ == 0) return {};
    return {reinterpret_cast<const uint32_t*>(code_at() + tape_code_bytes(n_ops_)), n_names_};
  }

  // Iterative compilation (no recursion over expression depth). The table
  // limits throw std::logic_error with their "EvalTape: ..." text.
  static EvalTape compile(const RExpr& e);

  // A copy in which every variable read of identifier from[i] reads to[i]
  // instead (other reads unchanged): the tape that compiling the same tree
  // over the renamed symbols gives, without walking a tree.
  EvalTape renamed(std::span<const uint32_t> from, std::span<const uint32_t> to) const;
  // Runs on `stack`, which must hold at least max_depth slots; its prior
  // contents do not matter.
  EvalResult<double> run_slice(const Env& env, std::span<double> stack) const;
  // run_slice without an error value on the way: true with the value in
  // `value`, or false with the error stored in `error`. An error's text is
  // built only when the run fails.
  bool try_run(const Env& env, std::span<double> stack, double& value, EvalError& error) const;
  // Runs on 32 zeroed slots on the call stack when max_depth <= 32, else on a
  // heap array of max_depth slots.
  EvalResult<double> eval(const Env& env) const;

  // One above the largest derivative identifier the tape reads itself;
  // UINT32_MAX when that is not known.
  uint32_t deriv_limit() const { return deriv_limit_; }

  // The tape runs without per-read checks on env's arrays: it has
  // instructions and every variable and derivative it reads lies inside them.
  bool reads_inside(const Env& env) const {
    return fast() && var_limit_ <= env.vars.size() && deriv_limit_ <= env.derivs.size();
  }

 private:
  friend class RowProgram;
  void assign(const std::vector<TapeOp>& ops, const std::vector<double>& consts,
              const std::vector<std::string>& names);
  // The sizes, depth and limits of `other`; copy_block also copies its block.
  void copy_shape(const EvalTape& other);
  void copy_block(const EvalTape& other);
  void release();
  // Null for a default-constructed or moved-from tape.
  const std::byte* block() const { return block_; }
  const std::byte* code_at() const { return block_ + size_t{n_consts_} * sizeof(double); }
  size_t block_bytes() const;
  // The tape has instructions and both limits are known (below the largest
  // value): a run whose arrays reach the limits needs no checks.
  bool fast() const { return n_ops_ != 0 && var_limit_ != kUnknownLimit && deriv_limit_ != kUnknownLimit; }
  static constexpr uint32_t kUnknownLimit = UINT32_MAX;

  uint32_t n_consts_ = 0;
  uint32_t n_ops_ = 0;
  uint32_t n_names_ = 0;
  // One above the largest variable and derivative identifiers the tape
  // reads (kUnknownLimit meaning "unknown, check every read"); a run whose
  // arrays are long enough skips the per-read checks.
  uint32_t var_limit_ = 0;
  uint32_t deriv_limit_ = 0;
};

struct TapeScratch;

// Many rows as one program: the instructions, handler codes, constants and
// call names of every row's tape in one block, each row ended by an
// instruction that stores its value and goes straight on with the next row.
// A run checks once whether the whole program may run without per-read
// checks; it then reads no per-row data. The program is a copy: it stays
// valid when the tapes it was built from change or go, and does not follow
// them.
class RowProgram {
 public:
  RowProgram() = default;

  // The tapes' rows in order. The table limits throw std::logic_error with
  // their "RowProgram: ..." text.
  static RowProgram build(std::span<const EvalTape> tapes);

  size_t rows() const { return rows_.size(); }
  // How many rows run lane by lane in groups of one shape.
  size_t grouped_rows() const;

  // The identifiers the rows read as values or derivatives, each once, in
  // order of first read.
  std::vector<uint32_t> read_symbols() const;
  // A copy whose rows read value and derivative to[id] wherever they read
  // id, with its read limits taken from the new identifiers; every
  // identifier read must lie below to.size(). A caller that gathers the
  // symbols a program reads into a small table of its own runs the copy
  // on that table with values bit-identical to the original's.
  RowProgram renumbered(std::span<const uint32_t> to) const&;
  // The same, made from this program's own tables rather than a copy of
  // them: the program is left empty.
  RowProgram renumbered(std::span<const uint32_t> to) &&;

  // Runs rows 0 ... out.size() - 1 into out (at most rows() of them), with
  // values bit-identical to try_run on each row's tape. Stops at the first
  // failing row: false with its index in `failed` and its error in
  // scratch.error (the very error try_run gives), the rows before it written.
  bool run(const Env& env, TapeScratch& scratch, std::span<double> out, size_t& failed) const;
  // Whether run on env cannot fail: every row is straight-line arithmetic,
  // leaves and inline built-ins (none of which fails), no built-in is
  // shadowed, and every read lies inside env's arrays.
  bool cannot_fail(const Env& env) const;
  // Runs row i (below rows()) alone, bit-identical to try_run on its tape:
  // true with its value in `value`, or false with the error in
  // scratch.error.
  bool run_row(const Env& env, TapeScratch& scratch, size_t i, double& value) const;

 private:
  // What a row needs to run alone, as its tape would: where its
  // instructions start, how many it has, and its depth and read limits.
  struct Row {
    uint32_t start = 0;
    uint32_t ops = 0;
    uint32_t max_depth = 1;
    uint32_t var_limit = 0;
    uint32_t deriv_limit = 0;
    bool fast = false;
  };

  // Constants, instructions (each row's, then its end slot), handler codes,
  // call sites (name index and argument count), name offsets, name
  // characters; offsets in bytes.
  std::vector<std::byte> block_;
  size_t ops_at_ = 0;
  size_t handlers_at_ = 0;
  size_t calls_at_ = 0;
  size_t names_at_ = 0;
  uint32_t names_ = 0;
  std::vector<Row> rows_;
  // Runs of consecutive rows of one straight-line shape: the same
  // instructions, constants and built-ins, each variable or derivative read
  // moving by a fixed step from one row to the next (a ladder of like
  // components gives such runs). A run goes lane by lane, one step of its
  // plan for many rows at a time, each row taking the very operations of its
  // own tape in the same order. The plan is the first row's instructions as
  // steps on lane slots: a read that moves by one entry per row, stays on
  // one entry, or is a constant is no step of its own but the operand of the
  // step that takes it, read in place.
  struct LaneOperand {
    enum class Kind : uint8_t { Slot, Stream, Scalar };
    Kind kind = Kind::Slot;
    // For Stream and Scalar: 0 values, 1 derivatives, 2 constants.
    uint8_t table = 0;
    // The slot, or the first row's entry of the table.
    int64_t at = 0;
  };
  struct LaneStep {
    enum class Code : uint8_t { Add, Sub, Mul, Div, Pow, Neg, Builtin1, Builtin2, Copy, Gather };
    Code code = Code::Copy;
    uint32_t builtin = 0;
    // The slot written; kToOut: the rows' values.
    int32_t dst = 0;
    LaneOperand a, b;
    // Gather: the read's step from row to row (table and entry in a).
    int64_t step = 0;
  };
  static constexpr int32_t kToOut = -1;
  struct Group {
    uint32_t first = 0;
    uint32_t count = 0;
    uint32_t plan_at = 0;
    uint32_t plan_steps = 0;
  };
  std::vector<Group> groups_;
  std::vector<LaneStep> plan_;
  // Every row is straight-line (see cannot_fail).
  bool straight_ = false;
  // The most lane slots a group's plan needs.
  uint32_t group_depth_ = 0;
  // Runs `rows` rows of a group by its plan of `steps` steps into out.
  static void run_group(const LaneStep* plan, size_t steps, const double* consts, const Env& env, size_t rows,
                        double* lanes, double* out);
  // The plan of a group whose first row's n instructions are `ops`, with
  // the read steps `steps`, appended to plan_.
  void plan_group(const TapeOp* ops, uint32_t n, const int64_t* steps, Group& g);
  // Finds the groups of the rows as they read now.
  void find_groups();
  // renumbered's work, on this program.
  void renumber(std::span<const uint32_t> to);
  // Calls f with the machine code of the whole block and returns its answer.
  template <typename F>
  bool with_code(F&& f) const;
  // The largest depth and limits of all rows; fast_: every row has
  // instructions and known limits.
  uint32_t max_depth_ = 1;
  uint32_t var_limit_ = 0;
  uint32_t deriv_limit_ = 0;
  bool fast_ = false;
};

// A reusable per-thread stack for evaluating many tapes.
struct TapeScratch {
  std::vector<double> stack;
  // The error of the last failed try_run.
  EvalError error;

  // The stack extended with zeros to the tape's max_depth.
  std::span<double> for_tape(const EvalTape& tape) {
    if (stack.size() < tape.max_depth) stack.resize(tape.max_depth, 0.0);
    return stack;
  }
  EvalResult<double> run(const EvalTape& tape, const Env& env) { return tape.run_slice(env, for_tape(tape)); }
  // The value in `value`, true; or false with the error in `error`.
  bool try_run(const EvalTape& tape, const Env& env, double& value) {
    return tape.try_run(env, for_tape(tape), value, error);
  }
  // Runs tapes[i] into out[i] in order, with values bit-identical to
  // try_run on each tape; out must hold as many values as there are tapes.
  // Stops at the first failing tape: false with its index in `failed` and
  // its error in `error`, the rows before it written.
  bool try_run_rows(std::span<const EvalTape> tapes, const Env& env, std::span<double> out, size_t& failed);
};

}  // namespace kivo_eval::tape
