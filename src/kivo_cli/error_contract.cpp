/*
 * Turns the text of a failed run into a single JSON error object for programs that read the
 * output. The command line, the document hash and the last diagnosis are recorded beforehand in
 * one mutex-guarded slot object. When an error is emitted, its text is classified by substring
 * rules, joined with the hash and the diagnosis, and written as one line. Reading the hash leaves
 * it in place, whereas building an error object uses the diagnosis up.
 */
#include "kivo_cli/error_contract.hpp"

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "kivo_cli/banner.hpp"
#include "kivo_cli/json_out.hpp"
#include "kivo_core/sink.hpp"

namespace kivo::error_contract {

namespace {

// One mutex guards all three values; it is not recursive, so a function holding it must not call
// another one here that locks.
struct Slots {
  std::mutex mutex;
  std::optional<std::string> hash;
  std::optional<std::string> diagnosis;
  std::vector<std::string> argv;
};

// The object is allocated on first use and never deleted, so it stays usable even while other
// static objects are being destroyed at exit.
Slots& slots() {
  static Slots* s = new Slots;
  return *s;
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// Markers are tried in list order, not by position in the text, and the hint keeps its marker:
// "bad name. Fix: rename x\n" gives "Fix: rename x".
std::optional<std::string> fix_hint(std::string_view text) {
  for (std::string_view marker : {std::string_view("Fix: "), std::string_view("fix: "), std::string_view("修法：")}) {
    const size_t at = text.find(marker);
    if (at == std::string_view::npos) continue;
    std::string_view tail = text.substr(at);
    while (!tail.empty() && (tail.back() == ' ' || tail.back() == '\n' || tail.back() == '\t' ||
                             tail.back() == '\r')) {
      tail.remove_suffix(1);
    }
    return std::string(tail);
  }
  return std::nullopt;
}

}  // namespace

bool wants_json(std::span<const std::string> argv) {
  for (const std::string& a : argv) {
    if (a == "--json") return true;
  }
  return false;
}

// Locks, then hands the recorded words to the span overload, which takes no lock itself. Before
// any words are recorded the answer is false.
bool wants_json() {
  Slots& s = slots();
  std::lock_guard lock(s.mutex);
  return wants_json(s.argv);
}

void set_process_args(std::span<const std::string> argv) {
  Slots& s = slots();
  std::lock_guard lock(s.mutex);
  s.argv.assign(argv.begin(), argv.end());
}

void set_doc_hash(std::string hash) {
  Slots& s = slots();
  std::lock_guard lock(s.mutex);
  if (!s.hash) s.hash = std::move(hash);
}

std::optional<std::string> doc_hash() {
  Slots& s = slots();
  std::lock_guard lock(s.mutex);
  return s.hash;
}

void set_last_diagnosis(std::string json) {
  Slots& s = slots();
  std::lock_guard lock(s.mutex);
  s.diagnosis = std::move(json);
}

std::optional<std::string> take_last_diagnosis() {
  Slots& s = slots();
  std::lock_guard lock(s.mutex);
  std::optional<std::string> out = std::move(s.diagnosis);
  // Moving from an optional leaves it engaged with a moved-from string, so the reset is what
  // really empties the slot.
  s.diagnosis.reset();
  return out;
}

std::string with_nonconvergence_advice(std::string text) {
  // The appended advice leaves the matched phrase in the text, so a second call would append the
  // advice again.
  if (!contains(text, "did not converge")) return text;
  // The adaptive integrators choose their own steps and do not read
  // `--steps`: their advice ends with the start values alone.
  const bool adaptive = text.starts_with("simulate --method bdf") || text.starts_with("simulate --method radau") ||
                        text.starts_with("simulate --method esdirk");
  text +=
      "\n修法：若不收敛落在条件方程的 kink（c=0 边界）处，手写的 min/max/abs/mid 形状（ifelse）不触发 "
      "MNCP，请改用 library/nonsmooth.func.kivo 的库函数 mid/pos/min/max/abs "
      "显式表达互补或单侧语义；";
  text += adaptive ? "否则检查初值（该积分方法自行选择步长，不读 --steps）。" : "否则减小步长（--steps）或检查初值。";
  return text;
}

// Rule order decides when several match: "solve (x): Permission denied" is io.read, not
// solve.failed. Matching is case-sensitive and on substrings, not whole words.
Classification classify(std::string_view text) {
  if (contains(text, "could not be opened / read") || contains(text, "No such file or directory") ||
      contains(text, "Permission denied")) {
    return {"io.read",
            "Check the path (relative paths resolve against the current working directory) and its permissions."};
  }
  // An integration's failure carries the method's context first
  // ("simulate --method bdf (variable-order sparse BDF(1..5)): ..."); it is a
  // solver failure even when a later word happens to contain "parse".
  if (text.starts_with("solve (") || text.starts_with("simulate (") || text.starts_with("simulate --method ") ||
      contains(text, "did not converge") || contains(text, "solve_stational") || contains(text, "SolveError")) {
    return {"solve.failed",
            "Read the detailed message for the failing stage; for no-convergence, inspect the model's initial "
            "values / scaling or give a better start."};
  }
  if (contains(text, "unknown command") || contains(text, "is not a registered subcommand") ||
      contains(text, "during automatic partitioning") || text.starts_with("usage:")) {
    return {"usage", std::nullopt};
  }
  if (contains(text, "F10") || contains(text, "canonical-name violation") || contains(text, "parse") ||
      contains(text, "syntax") || contains(text, "XML")) {
    return {"model.parse", "Run `kivo check <file>` for the front-end diagnostic."};
  }
  if (contains(text, "struct[") || contains(text, "structure")) {
    return {"model.structure", "Run `kivo check <file>`; the structural report names the stage."};
  }
  // Only this fallback takes its hint from the message itself; the hint is empty when no marker
  // occurs.
  return {"engine.error", fix_hint(text)};
}

std::string error_object(std::string_view message) {
  const Classification c = classify(message);
  nlohmann::json obj = nlohmann::json::object();
  obj["apiVersion"] = "kivo.error/v1";
  obj["code"] = std::string(c.code);
  // The diagnosis key is left out when nothing was recorded, while docHash and hint are always
  // present and null when empty.
  if (auto d = take_last_diagnosis()) obj["diagnosis"] = nlohmann::json::parse(*d, nullptr, false);
  const auto hash = doc_hash();
  obj["docHash"] = hash ? nlohmann::json(*hash) : nlohmann::json(nullptr);
  obj["engineVersion"] = std::string(ENGINE_VERSION);
  obj["hint"] = c.hint ? nlohmann::json(*c.hint) : nlohmann::json(nullptr);
  obj["message"] = std::string(message);
  return json_out::dump(obj);
}

void emit(std::string_view message) { kivo_core::sink::line(error_object(message)); }

namespace test_hooks {
// The recorded command line is kept, so wants_json() answers as before.
void reset() {
  Slots& s = slots();
  std::lock_guard lock(s.mutex);
  s.hash.reset();
  s.diagnosis.reset();
}
}  // namespace test_hooks

}  // namespace kivo::error_contract
