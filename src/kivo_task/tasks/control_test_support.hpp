// Test fixture of the control paths: the first-order lag x' = −x + u.
#pragma once

#include <string_view>

#include "kivo_task/tasks/test_support.hpp"

namespace kivo_task::tasks::testing {

// x' = −x + u with x(0) = 0 and u = 0 (v = 3 is a spare parameter), in
// instance p of system Plant; system Twin holds two independent copies p and q.
inline constexpr std::string_view kLag = R"(
  <modelTypes><modelType name="P">
    <parameters><parameter name="u" default="0"/><parameter name="v" default="3"/></parameters>
    <variables><variable name="x" role="state" initial="0"/></variables>
    <equations><equation>Der(x) = -x + u</equation></equations>
  </modelType></modelTypes>
  <systems><system name="Plant"><instances><instance name="p" type="P"/></instances></system>
  <system name="Twin"><instances><instance name="p" type="P"/><instance name="q" type="P"/></instances></system>
  </systems>)";

// The lag's system Plant, flattened once.
inline const Flat& lag_plant() {
  static const Flat f = flattened(kLag, "Plant");
  return f;
}

// The lag's system Twin, flattened once.
inline const Flat& lag_twin() {
  static const Flat f = flattened(kLag, "Twin");
  return f;
}

}  // namespace kivo_task::tasks::testing
