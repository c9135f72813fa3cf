// Events and state machines of a model.
#pragma once

namespace kivo_syntax::ast {

struct Event {};
struct StateMachine {};

}  // namespace kivo_syntax::ast
