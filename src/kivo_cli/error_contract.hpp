// The machine-readable error report: the error object written after a
// failed run's error line, the classification of an error text, the
// process-wide document-hash and last-diagnosis slots, and the advice that
// follows every non-convergence text.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivo_solve/solve/diagnose.hpp"

namespace kivo::error_contract {

struct Classification {
  std::string_view code;  // "io.read", "solve.failed", "usage", "model.parse", "model.structure", "engine.error"
  std::optional<std::string> hint;
};

// Whether some word of the command line (program name included) is exactly "--json".
bool wants_json(std::span<const std::string> argv);
// The process's command line as the entry recorded it.
bool wants_json();
// Records the process's command line for wants_json().
void set_process_args(std::span<const std::string> argv);

// Keeps the first hash of the process; later calls change nothing.
void set_doc_hash(std::string hash);
std::optional<std::string> doc_hash();

// Replaces the recorded diagnosis with `json` (one compact JSON object).
void set_last_diagnosis(std::string json);
// Takes the recorded diagnosis out, leaving the slot empty.
std::optional<std::string> take_last_diagnosis();

// The diagnosis object of the error report (one compact JSON line).
std::string diagnosis_to_json(const kivo_solve::solve::diagnose::AiDiagnosis& d);

// The text followed by the fixed advice paragraph when it contains "did not
// converge"; otherwise the text unchanged.
std::string with_nonconvergence_advice(std::string text);

// The code and hint of an error text, by the first rule that matches.
Classification classify(std::string_view text);

// The error object of `message` as one compact JSON line (no line feed);
// takes the recorded diagnosis out of its slot.
std::string error_object(std::string_view message);
// Writes error_object(message) and a line feed to standard error.
void emit(std::string_view message);

namespace test_hooks {
// Empties both slots (the hash slot is otherwise set once per process).
void reset();
}  // namespace test_hooks

}  // namespace kivo::error_contract
