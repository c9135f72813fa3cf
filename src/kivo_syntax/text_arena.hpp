// Copies of short texts in large blocks that never move, so views of them
// stay valid for as long as the arena lives.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace kivo_syntax {

class TextArena {
 public:
  // A copy of `v` held by the arena; an empty text is an empty view.
  std::string_view keep(std::string_view v) {
    if (v.empty()) return {};
    if (v.size() > free_left_) {
      const size_t size = std::max<size_t>(v.size(), kBlock);
      // Uninitialised: every byte handed out is written first.
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      free_at_ = blocks_.back().get();
      free_left_ = size;
    }
    char* out = free_at_;
    std::memcpy(out, v.data(), v.size());
    free_at_ += v.size();
    free_left_ -= v.size();
    return std::string_view(out, v.size());
  }

 private:
  static constexpr size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_at_ = nullptr;
  size_t free_left_ = 0;
};

}  // namespace kivo_syntax
