// The front ends of `bundle`, `migrate` and `format`: they print their
// outcome and end the process themselves for help, usage errors and every
// outcome that is not a success.
#pragma once

#include <span>
#include <string>

#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"

namespace kivo::cmd_check {

kivo_core::Result<void, kivo_core::Error> dispatch_bundle(std::span<const std::string> words);
kivo_core::Result<void, kivo_core::Error> dispatch_migrate(std::span<const std::string> words);
kivo_core::Result<void, kivo_core::Error> dispatch_format(std::span<const std::string> words);

}  // namespace kivo::cmd_check
