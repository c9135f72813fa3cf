// Merging of repeated findings, their display text, enforcement and the
// per-thread silencing of warnings.
#include "kivo_core/diag.hpp"

#include <functional>

#include <fmt/format.h>

#include "kivo_core/sink.hpp"

namespace kivo_core::diag {

namespace {
// One flag per thread: silencing warnings on one thread leaves the others printing.
thread_local bool quiet_warnings = false;
}  // namespace

std::string_view to_text(Severity s) {
  switch (s) {
    case Severity::Warning:
      return "warning";
    case Severity::Error:
      return "error";
  }
  // Reached only by a value outside the enumeration, which then reads as the stricter severity.
  return "error";
}

std::size_t Findings::KeyHash::operator()(const KeyView& k) const {
  std::size_t h = std::hash<std::string_view>{}(k.code);
  // Boost-style mix so that (code, location) pairs that concatenate alike
  // still hash apart.
  h ^= std::hash<std::string_view>{}(k.location) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

void Findings::add(Severity severity, std::string_view code, TextArg location, TextArg message,
                   TextArg advice) {
  // A repeat of the same code and location keeps the first message and advice. It raises the count
  // and may turn a warning into an error, never the reverse.
  if (auto it = index_.find(KeyView{code, location.view()}); it != index_.end()) {
    VerifyError& held = items_[it->second];
    ++held.count;
    if (severity == Severity::Error) held.severity = Severity::Error;
    return;
  }
  VerifyError e;
  e.pass = pass_;
  e.code = code;
  e.severity = severity;
  e.location = std::move(location).take();
  e.message = std::move(message).take();
  e.advice = std::move(advice).take();
  // Must precede the push_back: the size is still the index of the new item, and e.location has
  // not been moved away yet.
  index_.emplace(Key{code, e.location}, items_.size());
  items_.push_back(std::move(e));
}

std::string to_text(const VerifyError& e) {
  std::string out;
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{}: {}[{}]: {} at {}", e.severity, e.pass, e.code, e.message, e.location);
  if (!e.advice.empty()) fmt::format_to(it, " \u2014 {}", e.advice);
  // The count appears from the second occurrence on.
  if (e.count >= 2) fmt::format_to(it, "\uFF08\u5171 {} \u5904\uFF09", e.count);
  return out;
}

std::string render_all(std::span<const VerifyError> findings) {
  std::string out;
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (i > 0) out += '\n';
    out += to_text(findings[i]);
  }
  return out;
}

// A single error hands back the whole list, warnings included, and prints nothing. Without one the
// call succeeds, whether or not the warnings are printed.
Result<void, std::vector<VerifyError>> enforce(std::vector<VerifyError> findings) {
  for (const VerifyError& f : findings) {
    if (f.severity == Severity::Error) return err(std::move(findings));
  }
  if (!quiet_warnings) {
    for (const VerifyError& f : findings) sink::line(to_text(f));
  }
  return Ok{};
}

bool warnings_suppressed() { return quiet_warnings; }
void set_warnings_suppressed(bool quiet) { quiet_warnings = quiet; }

// Keeps the earlier state, so the end of a nested silencer does not switch warnings back on inside
// an outer one.
WarningSilencer::WarningSilencer() : previous_(quiet_warnings) { quiet_warnings = true; }
WarningSilencer::~WarningSilencer() { quiet_warnings = previous_; }

}  // namespace kivo_core::diag
