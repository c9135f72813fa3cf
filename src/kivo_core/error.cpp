// Rendering of an error's context chain.
#include "kivo_core/error.hpp"

namespace kivo_core {

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out;
  // Room for each context line plus the message, so the pushes below never reallocate.
  out.reserve(context_.size() + 1);
  for (auto it = context_.rbegin(); it != context_.rend(); ++it) out.push_back(*it);
  out.push_back(message_);
  return out;
}

std::string Error::render() const {
  std::string out;
  // The newest line is stored last, hence the backward walk. Without context the message stands
  // alone, with no separator.
  for (auto it = context_.rbegin(); it != context_.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += message_;
  return out;
}

}  // namespace kivo_core
