// The option reader that `report` and `export` share: value options matched
// whole, help as an error, unknown dash words refused, one positional path.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"

namespace kivo_io::options {

struct ValueOption {
  std::initializer_list<std::string_view> words;
  std::string_view missing;  // the message when no value follows
  // Takes the next word unchanged; may refuse it.
  std::function<kivo_core::Result<void, kivo_core::Error>(const std::string&)> set;
};

// A setter that stores the value in `field` (a string or an optional one).
template <class T>
std::function<kivo_core::Result<void, kivo_core::Error>(const std::string&)> keep(T& field) {
  return [&field](const std::string& v) -> kivo_core::Result<void, kivo_core::Error> {
    field = v;
    return {};
  };
}

// Left to right; an option given twice keeps its last value. Returns the
// positional path (the empty word counts), or nothing when none was given.
kivo_core::Result<std::optional<std::string>, kivo_core::Error> parse(std::span<const std::string> words,
                                                                      std::initializer_list<ValueOption> opts,
                                                                      const std::string& help);

}  // namespace kivo_io::options
