// The process-wide diagnostics sink and its standard-error default.
#include "kivo_core/sink.hpp"

#include <cstdio>

namespace kivo_core::sink {
namespace {

class StderrSink : public Sink {
 public:
  void line(std::string_view text) override {
    std::string buf;
    buf.reserve(text.size() + 1);
    buf.append(text);
    buf += '\n';
    // One write per line keeps the line whole beside other writers.
    std::fwrite(buf.data(), 1, buf.size(), stderr);
    std::fflush(stderr);
  }
};

struct State {
  std::mutex mutex;  // serialises lines, so each arrives whole and in order
  StderrSink standard;
  Sink* current = &standard;
};

// Never destroyed, so lines written while the program ends still arrive.
State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

void line(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.current->line(text);
}

void write(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      line(text);
      return;
    }
    line(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
}

ScopedSink::ScopedSink(Sink& s) {
  State& st = state();
  std::lock_guard lock(st.mutex);
  previous_ = st.current;
  st.current = &s;
}

ScopedSink::~ScopedSink() {
  State& st = state();
  std::lock_guard lock(st.mutex);
  st.current = previous_;
}

void CaptureSink::line(std::string_view text) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(text);
}

std::vector<std::string> CaptureSink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string CaptureSink::text() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const std::string& l : lines_) {
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace kivo_core::sink
