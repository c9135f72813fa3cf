// The one diagnostics sink: notes, warnings, trace and profile lines of every
// stage go through it, to standard error unless a caller installs another.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kivo_core::sink {

// Receives whole lines, without their newline, one call at a time.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void line(std::string_view text) = 0;
};

// Writes one line to the installed sink (a trailing newline is dropped).
void line(std::string_view text);

// Writes text of several lines, each ended by a newline; a last line without
// one is written too. Empty text writes nothing.
void write(std::string_view text);

template <class... A>
void linef(fmt::format_string<A...> f, A&&... args) {
  line(fmt::format(f, std::forward<A>(args)...));
}

// Installs a sink for the whole process while it lives and restores the
// previous one when destroyed. Scopes nest; destroy them in reverse order.
class ScopedSink {
 public:
  explicit ScopedSink(Sink& s);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  Sink* previous_;
};

// Keeps every line in memory, in arrival order.
class CaptureSink : public Sink {
 public:
  void line(std::string_view text) override;
  std::vector<std::string> lines() const;
  // All lines, each followed by a newline.
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Captures every line while it lives: a CaptureSink installed by a ScopedSink.
class Capture {
 public:
  Capture() : scope_(sink_) {}
  std::vector<std::string> lines() const { return sink_.lines(); }
  std::string text() const { return sink_.text(); }

 private:
  CaptureSink sink_;
  ScopedSink scope_;
};

}  // namespace kivo_core::sink
