// Port types, ports and partitions of the syntax tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kivo_core/span.hpp"
#include "kivo_syntax/ast/equation.hpp"
#include "kivo_syntax/ast/types.hpp"

namespace kivo_syntax::ast {

// How a connection node of a port type treats its flows: Kcl sums them to
// zero; Balance leaves the balance to the component, which needs a flow
// variable.
enum class Conservation : uint8_t { Kcl = 0, Balance = 1 };

struct PortTypeDef {
  std::string name;
  std::optional<std::string> connector_family;
  std::vector<VarDecl> vars;
  std::vector<VarDecl> params;
  std::vector<DocRef> docs;
  Span span;
  Conservation conservation = Conservation::Kcl;
};

// The nominal direction of a port.
enum class PortCategory : uint8_t { Bi = 0, Inlet = 1, Outlet = 2 };

struct PortDecl {
  std::string name;
  std::string port_type;
  uint32_t size = 1;
  std::optional<std::string> port_set;
  PortCategory category = PortCategory::Bi;
  std::optional<std::string> connect_class;
  Span span;
};

// The binding of a partition to a zone model; never created by the reader.
struct PartitionBinding {
  std::string model;
  std::vector<std::string> members;
  std::vector<std::pair<std::string, double>> values;
};

struct PartitionDecl {
  uint32_t id = 0;  // 1 or more; 0 means "no partition"
  std::string name;
  std::string discipline;
  std::optional<uint32_t> time_layer;
  std::vector<std::string> members;
  std::optional<PartitionBinding> binding;
};

}  // namespace kivo_syntax::ast
