// The check every writing command makes before doing its work: an output
// path must not name one of the command's input files, or the write would
// replace the user's document with generated text.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "kivo_core/error.hpp"
#include "kivo_core/result.hpp"

namespace kivo_io::output_guard {

// Whether `output` names the same file as `input`: both exist and share
// device and inode (hard links, symbolic links, "./d.kivo" and "d.kivo"), or
// their paths are equal once resolved.
bool same_file(const std::string& output, const std::string& input);

// An error naming the option, the output and the input when `output` is the
// same file as one of `inputs`; nothing otherwise.
kivo_core::Result<void, kivo_core::Error> refuse_input_as_output(std::string_view option, const std::string& output,
                                                                 std::span<const std::string> inputs);

}  // namespace kivo_io::output_guard
