// Fields in one pointer for records a resolved model holds by the hundred
// thousand (instances, connections), whose optional parts are mostly absent:
//   BoxedList<T>  a list, read like a std::vector; an empty one holds no storage;
//   OptText       an optional text, read and written as a std::optional<std::string>.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kivo_syntax/ast/boxed.hpp"

namespace kivo_hir {

template <class T>
class BoxedList {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;

  BoxedList() noexcept = default;
  BoxedList(const std::vector<T>& v) { *this = v; }
  BoxedList(std::vector<T>&& v) { *this = std::move(v); }
  BoxedList(const BoxedList& o) { *this = o.list(); }
  BoxedList(BoxedList&&) noexcept = default;
  BoxedList& operator=(const BoxedList& o) {
    if (this != &o) *this = o.list();
    return *this;
  }
  BoxedList& operator=(BoxedList&&) noexcept = default;
  BoxedList& operator=(const std::vector<T>& v) { return *this = std::vector<T>(v); }
  BoxedList& operator=(std::vector<T>&& v) {
    if (v.empty()) {
      p_.reset();
    } else {
      p_ = std::make_unique<std::vector<T>>(std::move(v));
    }
    return *this;
  }

  // The list as a vector: an empty one when none is held.
  const std::vector<T>& list() const noexcept { return p_ ? *p_ : empty_list(); }
  operator const std::vector<T>&() const noexcept { return list(); }
  operator std::span<const T>() const noexcept { return list(); }

  bool empty() const noexcept { return !p_ || p_->empty(); }
  size_t size() const noexcept { return p_ ? p_->size() : 0; }
  const_iterator begin() const noexcept { return list().begin(); }
  const_iterator end() const noexcept { return list().end(); }
  const T& operator[](size_t i) const { return (*p_)[i]; }
  void push_back(T v) {
    if (!p_) p_ = std::make_unique<std::vector<T>>();
    p_->push_back(std::move(v));
  }

  friend bool operator==(const BoxedList& a, const BoxedList& b) { return a.list() == b.list(); }
  friend bool operator==(const BoxedList& a, const std::vector<T>& b) { return a.list() == b; }

 private:
  static const std::vector<T>& empty_list() noexcept {
    static const std::vector<T> none;
    return none;
  }
  std::unique_ptr<std::vector<T>> p_;
};

class OptText : public kivo_syntax::ast::Boxed<std::string> {
 public:
  using Boxed::Boxed;
  using Boxed::operator=;
  OptText(const char* v) : Boxed(std::string(v)) {}
  OptText& operator=(const char* v) {
    Boxed::operator=(std::string(v));
    return *this;
  }
};

}  // namespace kivo_hir
