// A short list of texts held contiguously, the first one inside the list
// itself: a connection end's pieces after the instance are nearly always one
// port name, and a network holds two ends per connection, so a heap block
// per end would cost more than the end itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kivo_core {

// The list is in one of two modes, told apart by cap_: 0 means the union holds the inline string
// bytes, anything else means it holds heap_. In both modes exactly the first size_ slots contain
// constructed strings; the rest is raw memory, so strings are built by placement new and ended by
// explicit destructor calls.
class Segments {
 public:
  using value_type = std::string;
  using iterator = std::string*;
  using const_iterator = const std::string*;
  using size_type = std::size_t;

  // Builds no string: the union stays raw until the first element is added.
  Segments() noexcept {}
  Segments(std::initializer_list<std::string> items) { assign(items.begin(), items.end()); }
  Segments(const std::vector<std::string>& items) { assign(items.begin(), items.end()); }  // NOLINT: converts
  Segments(std::vector<std::string>&& items) {  // NOLINT: converts
    reserve(items.size());
    for (auto& s : items) emplace_back(std::move(s));
  }
  template <class It>
  Segments(It first, It last) {
    assign(first, last);
  }
  Segments(const Segments& other) { assign(other.begin(), other.end()); }
  Segments(Segments&& other) noexcept { take(other); }
  Segments& operator=(const Segments& other) {
    if (this != &other) {
      // clear() keeps a heap block, so the copy reuses it when it is large enough.
      clear();
      assign(other.begin(), other.end());
    }
    return *this;
  }
  Segments& operator=(Segments&& other) noexcept {
    if (this != &other) {
      // Must come before take(), which overwrites heap_ and size_ without releasing what they
      // described.
      destroy();
      take(other);
    }
    return *this;
  }
  ~Segments() { destroy(); }

  std::string* data() noexcept { return cap_ ? heap_ : inline_ptr(); }
  const std::string* data() const noexcept { return cap_ ? heap_ : inline_ptr(); }
  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  std::string& operator[](size_type i) noexcept { return data()[i]; }
  const std::string& operator[](size_type i) const noexcept { return data()[i]; }
  // front(), back() and pop_back() need a non-empty list; nothing checks it.
  std::string& front() noexcept { return data()[0]; }
  const std::string& front() const noexcept { return data()[0]; }
  std::string& back() noexcept { return data()[size_ - 1]; }
  const std::string& back() const noexcept { return data()[size_ - 1]; }

  operator std::span<const std::string>() const noexcept { return {data(), size_}; }  // NOLINT: views
  std::vector<std::string> to_vector() const { return {begin(), end()}; }

  void reserve(size_type n) {
    // Never shrinks. The inline slot counts as capacity 1, so reserve(1) on a new list allocates
    // nothing.
    if (n <= capacity()) return;
    auto* grown = static_cast<std::string*>(::operator new(n * sizeof(std::string)));
    std::string* old = data();
    for (uint32_t i = 0; i < size_; ++i) {
      new (grown + i) std::string(std::move(old[i]));
      old[i].~basic_string();
    }
    if (cap_) ::operator delete(heap_);
    // heap_ shares its bytes with the inline string, so it may be set only after the loop has
    // moved that string out and destroyed it.
    heap_ = grown;
    cap_ = static_cast<uint32_t>(n);
  }
  template <class... Args>
  std::string& emplace_back(Args&&... args) {
    // Pushing onto a new list gives capacities 1, 4, 8, 16: the floor of 4 applies when the inline
    // slot overflows.
    if (size_ == capacity()) reserve(std::max<size_type>(4, 2 * size_type{size_}));
    std::string* at = new (data() + size_) std::string(std::forward<Args>(args)...);
    ++size_;
    return *at;
  }
  void push_back(const std::string& s) { emplace_back(s); }
  void push_back(std::string&& s) { emplace_back(std::move(s)); }
  void pop_back() noexcept { data()[--size_].~basic_string(); }
  void clear() noexcept {
    std::string* d = data();
    for (uint32_t i = 0; i < size_; ++i) d[i].~basic_string();
    size_ = 0;
  }

  friend bool operator==(const Segments& a, const Segments& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const Segments& a, const std::vector<std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  size_type capacity() const noexcept { return cap_ ? cap_ : 1; }
  std::string* inline_ptr() noexcept { return std::launder(reinterpret_cast<std::string*>(&inline_)); }
  const std::string* inline_ptr() const noexcept {
    return std::launder(reinterpret_cast<const std::string*>(&inline_));
  }
  template <class It>
  void assign(It first, It last) {
    // Expects an empty list, since the distance is reserved as the total size. The range is walked
    // twice, for the distance and for the copy, so single-pass iterators do not fit.
    reserve(static_cast<size_type>(std::distance(first, last)));
    for (; first != last; ++first) emplace_back(*first);
  }
  void destroy() noexcept {
    clear();
    if (cap_) ::operator delete(heap_);
    cap_ = 0;
  }
  // Leaves `other` empty and inline.
  void take(Segments& other) noexcept {
    // A heap block changes owner by pointer; zeroing other.cap_ keeps the block from being deleted
    // twice.
    if (other.cap_) {
      heap_ = other.heap_;
      cap_ = other.cap_;
      size_ = other.size_;
      other.cap_ = 0;
      other.size_ = 0;
    } else {
      cap_ = 0;
      size_ = other.size_;
      if (size_) {
        new (inline_ptr()) std::string(std::move(*other.inline_ptr()));
        // Setting size_ to 0 hides the moved-from string from other's destructor, so it has to be
        // ended here.
        other.inline_ptr()->~basic_string();
        other.size_ = 0;
      }
    }
  }

  uint32_t size_ = 0;
  uint32_t cap_ = 0;  // 0: the one inline slot; else the heap block's length
  union {
    std::string* heap_;
    alignas(std::string) unsigned char inline_[sizeof(std::string)];
  };
};

}  // namespace kivo_core
