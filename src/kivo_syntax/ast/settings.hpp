// Model sections that set values: settings, initial values, observe groups,
// methods, selectors and presets.
#pragma once

namespace kivo_syntax::ast {

struct SetAssign {};
struct InitialAssign {};
struct Observe {};
struct Method {};
struct Selector {};
struct PresetAssign {};

}  // namespace kivo_syntax::ast
