/*
 * Flattens run commands by walking methods on an explicit stack instead of recursing. Each
 * declared method starts its own walk with a fresh visited set, while all walks append to one
 * shared result. A fix or free reached from two starting methods is therefore listed twice,
 * whereas assignments are grouped under the method the walk started from.
 */
#include "kivo_flat/flat/methods.hpp"

#include <string_view>
#include <unordered_set>

namespace kivo_flat::flat::methods {

namespace {

using Cmd = kivo_syntax::ast::MethodCmd;

// With duplicate names the first declared method wins.
const kivo_syntax::ast::Method* find(std::span<const kivo_syntax::ast::Method> methods, std::string_view name) {
  for (const auto& m : methods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// Runs the commands of `name` for `root`, with nested runs expanded in place
// on an explicit stack of (method, next command).
void walk(const std::string& root, const std::string& name, std::span<const kivo_syntax::ast::Method> methods,
          Expansion& out, std::unordered_set<std::string>& visited) {
  struct Frame {
    const kivo_syntax::ast::Method* method;
    size_t next;
  };
  std::vector<Frame> stack;
  auto enter = [&](const std::string& n) {
    // Names are marked before lookup and stay marked after their frame is popped, so a repeated
    // run adds nothing even without a cycle.
    if (!visited.insert(n).second) return;
    if (const auto* m = find(methods, n)) stack.push_back({m, 0});
  };
  enter(name);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.method->commands.size()) {
      stack.pop_back();
      continue;
    }
    // Advancing first lets the caller resume after its run command. The reference points into the
    // method, not the stack, so it survives a push.
    const Cmd& cmd = top.method->commands[top.next++];
    if (const auto* fix = std::get_if<Cmd::Fix>(&cmd.v)) {
      const size_t dot = fix->name.find('.');
      if (dot != std::string::npos) out.fixes.push_back({fix->name.substr(0, dot), fix->name.substr(dot + 1), fix->value});
    } else if (const auto* free = std::get_if<Cmd::Free>(&cmd.v)) {
      const size_t dot = free->name.find('.');
      if (dot != std::string::npos) out.frees.push_back({free->name.substr(0, dot), free->name.substr(dot + 1)});
    } else if (const auto* run = std::get_if<Cmd::Run>(&cmd.v)) {
      enter(run->name);  // may invalidate `top`
    } else if (const auto* set = std::get_if<Cmd::Set>(&cmd.v)) {
      // The entry is created by the first set, so a method that reaches none has no key here.
      out.assignments[root].push_back({set->path, set->value});
    }
  }
}

}  // namespace

Expansion expand_methods(std::span<const kivo_syntax::ast::Method> methods) {
  Expansion out;
  for (const auto& m : methods) {
    std::unordered_set<std::string> visited;
    walk(m.name, m.name, methods, out, visited);
  }
  return out;
}

}  // namespace kivo_flat::flat::methods
