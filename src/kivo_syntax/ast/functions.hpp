// Functions and foreign objects of a document or model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/span.hpp"
#include "kivo_core/surface_expr.hpp"

namespace kivo_syntax::ast {

enum class FunctionKind : uint8_t { Pure, External };

// One declared input of a function.
struct InputDef {
  std::string name;                 // empty when the attribute is absent
  std::optional<std::string> type;  // the `type` attribute as written
  std::optional<std::string> unit;  // the `unit` attribute as written
};

// The binding of an external function to a symbol of a native library.
struct ExternDecl {
  std::string ffi = "c";  // comparison form of the `ffi` attribute
  std::string library;    // as written; empty when absent
  std::string symbol;     // as written; empty when absent
  bool thread_safe = true;
  kivo_core::Span span;
};

enum class DerivMode : uint8_t { Analytic, Fd, Opaque };

// A native symbol that computes a derivative of the given order.
struct DerivativeSymbolDecl {
  std::string symbol;  // empty when absent
  uint32_t order = 1;
  kivo_core::Span span;
};

// The derivative model of an external function.
struct DerivDecl {
  DerivMode mode = DerivMode::Opaque;
  // (wrt, derivative with respect to that input), in document order.
  std::vector<std::pair<std::string, kivo_core::surface_expr::Expr>> partials;
  std::vector<DerivativeSymbolDecl> symbols;
  // Inputs declared with a zero derivative (`zeroDerivative` and
  // `noDerivative` alike), in document order.
  std::vector<std::string> zero_wrt;
  kivo_core::Span span;
};

// Finite-difference settings of an external function.
struct FdSettings {
  double step = 1e-6;  // always finite and above 0
  bool relative = true;
};

struct FunctionDef {
  std::string name;  // as written; empty when absent
  FunctionKind kind = FunctionKind::Pure;
  std::optional<std::string> evaluator;
  std::optional<std::string> returns;
  std::vector<std::string> input_names;  // the names of `inputs`, same order
  std::vector<InputDef> inputs;
  std::vector<std::string> output_names;
  std::vector<std::string> local_names;
  // The value as an expression of the inputs, from `body` or a lowered
  // `algorithm`.
  std::optional<kivo_core::surface_expr::Expr> body;
  std::optional<ExternDecl> extern_decl;
  std::optional<DerivDecl> derivative;
  std::optional<FdSettings> fd;
  // The directory of the document the function was read from.
  std::optional<std::string> source_dir;
  kivo_core::Span span;  // the `function` element
};

// One `set` statement of a foreign-object method: a target path and a value.
struct MethodStmt {
  std::string path;  // as written
  kivo_core::surface_expr::Expr value;
};

// One method of a foreign object, called as `<object>.<method>(…)`.
struct MethodStub {
  std::string name;  // never empty
  std::vector<MethodStmt> body;
  kivo_core::Span span;
};

// A foreign object of the document; names are compared byte for byte.
struct ForeignObject {
  std::string name;    // as written, never empty
  std::string class_;  // the `class` attribute; empty when absent
  std::vector<MethodStub> methods;
  kivo_core::Span span;
};

}  // namespace kivo_syntax::ast
