// Shared fixtures of the domain-decomposition tests: the model types of the
// small test documents and the lookup of their system.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kivo_hir/hir.hpp"

namespace kivo_solve::solve::ddm::test_support {

inline size_t system_index(const kivo_hir::Hir& hir) {
  for (size_t i = 0; i < hir.models.size(); ++i)
    if (hir.models[i].kind == kivo_hir::ModelKind::System) return i;
  throw std::logic_error("no system in the test document");
}

// A nonlinear source (x, out), a nonlinear sink (in, y and `extra`, which
// the system fixes), a parameter-only source and a model with one port.
inline std::string types(std::string_view extra) {
  return fmt::format(R"(<portTypes><portType name="Pin"><variables>
  <portVariable name="v" portRole="potential"/><portVariable name="i" portRole="flow"/>
</variables></portType></portTypes>
<modelTypes>
<modelType name="Src">
  <parameters><parameter name="p" default="3"/></parameters>
  <variables><variable name="x" initial="1"/><variable name="out" initial="1"/></variables>
  <equations><equation>x * x + x = p</equation><equation>out = exp(x) / 2</equation></equations>
</modelType>
<modelType name="Sink">
  <parameters><parameter name="g" default="0.5"/></parameters>
  <variables><variable name="in" initial="1"/><variable name="y" initial="1"/><variable name="{0}" initial="0"/></variables>
  <equations><equation>y * y * y + g * y = in + {0}</equation></equations>
</modelType>
<modelType name="Const">
  <parameters><parameter name="v0" default="3"/></parameters>
</modelType>
<modelType name="Ported">
  <ports><port name="pin" portType="Pin"/></ports>
</modelType>
</modelTypes>)",
                     extra);
}

}  // namespace kivo_solve::solve::ddm::test_support
