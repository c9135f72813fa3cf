// libFuzzer harness: the workbench's HTTP request reader on any bytes, fed in
// small pieces as a socket would, then the checks and routes that need no
// child process (the run route is answered before any run: no token here).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "config.hpp"
#include "server.hpp"

namespace {

class Pieces : public kivo_vantle::ByteSource {
 public:
  Pieces(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  long read_some(char* buffer, size_t n) override {
    size_t take = std::min({n, size_ - pos_, static_cast<size_t>(1 + (pos_ * 7) % 13)});
    std::memcpy(buffer, data_ + pos_, take);
    pos_ += take;
    return static_cast<long>(take);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Pieces source(data, size);
  kivo_vantle::ReadResult read = kivo_vantle::read_request(source);
  if (read.outcome == kivo_vantle::ReadOutcome::Drop) return 0;
  static const kivo_vantle::VantleConfig config;  // no token: every run is refused
  kivo_vantle::Response r = kivo_vantle::respond(read, config, 8080);
  (void)kivo_vantle::response_bytes(r, kivo_vantle::page_address(8080));
  return 0;
}
