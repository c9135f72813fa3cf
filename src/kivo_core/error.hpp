// Error: a user-facing message with a chain of context lines that callers add
// as the failure travels up to the program entry.
#pragma once

#include <string>
#include <vector>

#include "kivo_core/result.hpp"

namespace kivo_core {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The innermost message, as the failing stage wrote it.
  const std::string& message() const { return message_; }
  // Context lines in the order they were added (innermost first).
  const std::vector<std::string>& context() const { return context_; }

  // Adds one context line; the newest is the outermost.
  Error& add_context(std::string line) & {
    context_.push_back(std::move(line));
    return *this;
  }
  Error&& add_context(std::string line) && {
    context_.push_back(std::move(line));
    return std::move(*this);
  }

  // The whole chain, outermost first, each further cause joined with ": ".
  std::string render() const;

  // Every line of the chain, outermost first.
  std::vector<std::string> chain() const;

 private:
  std::string message_;
  std::vector<std::string> context_;
};

// Adds a context line to the error of a failed result and passes a
// successful one through unchanged.
template <class T>
Result<T, Error> with_context(Result<T, Error> r, std::string line) {
  if (!r.ok()) return err(std::move(r).error().add_context(std::move(line)));
  return r;
}

}  // namespace kivo_core
