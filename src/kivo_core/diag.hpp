// Coded findings of the verification passes: the finding value, the per-pass
// collector that merges repeats, their text form, and enforcement of a list.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/core.h>

#include "kivo_core/result.hpp"

namespace kivo_core::diag {

enum class Severity { Warning, Error };

// "warning" or "error".
std::string_view to_text(Severity s);

// One finding. `pass` and `code` point at static text; the rest is owned.
struct VerifyError {
  std::string_view pass;
  std::string_view code;
  Severity severity = Severity::Error;
  std::string location;
  std::string message;
  std::string advice;  // empty when the pass has none
  std::uint32_t count = 1;

  bool operator==(const VerifyError&) const = default;
};

// A text handed to Findings::add, either borrowed or given away. The collector
// copies a borrowed text only when it keeps it, so a repeat of a known finding
// allocates nothing. Only valid as a parameter: it may refer to a temporary.
class TextArg {
 public:
  TextArg() = default;
  TextArg(std::string&& s) : view_(s), owned_(&s) {}
  TextArg(const std::string& s) : view_(s) {}
  TextArg(std::string_view s) : view_(s) {}
  TextArg(const char* s) : view_(s) {}

  std::string_view view() const { return view_; }
  std::string take() && { return owned_ ? std::move(*owned_) : std::string(view_); }

 private:
  std::string_view view_;
  std::string* owned_ = nullptr;
};

// Collects the findings of one pass, one per (code, location) in order of
// first occurrence; repeats only raise the count.
class Findings {
 public:
  explicit Findings(std::string_view pass) : pass_(pass) {}

  // Records one occurrence. A repeat keeps the first message and advice; it
  // raises the severity to Error when the repeat is an error, so a warning
  // followed by an error at the same place can never pass `enforce`.
  void add(Severity severity, std::string_view code, TextArg location, TextArg message,
           TextArg advice = {});

  const std::vector<VerifyError>& items() const { return items_; }
  std::string_view pass() const { return pass_; }
  std::vector<VerifyError> into_items() && { return std::move(items_); }

 private:
  // The map owns its copy of the location; lookups go through views so that
  // a repeat neither copies nor allocates.
  struct Key {
    std::string_view code;
    std::string location;
  };
  struct KeyView {
    std::string_view code;
    std::string_view location;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const KeyView& k) const;
    std::size_t operator()(const Key& k) const { return (*this)(KeyView{k.code, k.location}); }
  };
  struct KeyEq {
    using is_transparent = void;
    static KeyView view(const Key& k) { return {k.code, k.location}; }
    static KeyView view(const KeyView& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      KeyView x = view(a), y = view(b);
      return x.code == y.code && x.location == y.location;
    }
  };

  std::vector<VerifyError> items_;
  std::string_view pass_;
  std::unordered_map<Key, std::size_t, KeyHash, KeyEq> index_;
};

// "error: verify_core[I14]: <message> at <location>", then " — <advice>" when
// there is advice and "（共 N 处）" when N >= 2 occurrences were merged.
std::string to_text(const VerifyError& e);

// The display texts of all findings joined by "\n", no line feed at the end.
std::string render_all(std::span<const VerifyError> findings);

// Fails with the whole list, unchanged, when it holds an error (printing
// nothing); otherwise writes each warning as one line to the diagnostics sink
// unless this thread silences warnings, and succeeds.
Result<void, std::vector<VerifyError>> enforce(std::vector<VerifyError> findings);

// This thread's warning-silencing flag (false when a thread starts).
bool warnings_suppressed();
void set_warnings_suppressed(bool quiet);

// Silences this thread's warnings for its lifetime and restores the earlier
// state when it ends, so nested guards unwind in reverse order. Must end on
// the thread that made it.
class WarningSilencer {
 public:
  WarningSilencer();
  ~WarningSilencer();
  WarningSilencer(const WarningSilencer&) = delete;
  WarningSilencer& operator=(const WarningSilencer&) = delete;

 private:
  bool previous_;
};

}  // namespace kivo_core::diag

// The severity word is written as is; width and alignment are ignored.
template <>
struct fmt::formatter<kivo_core::diag::Severity> {
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    int depth = 0;
    while (it != ctx.end() && (*it != '}' || depth > 0)) {
      if (*it == '{') ++depth;
      if (*it == '}') --depth;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(kivo_core::diag::Severity s, Ctx& ctx) const {
    auto word = kivo_core::diag::to_text(s);
    return std::copy(word.begin(), word.end(), ctx.out());
  }
};

template <>
struct fmt::formatter<kivo_core::diag::VerifyError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kivo_core::diag::VerifyError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kivo_core::diag::to_text(e), ctx);
  }
};
