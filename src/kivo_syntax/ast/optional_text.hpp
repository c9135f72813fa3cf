// OptionalText: an optional text in one pointer. Records of which a document
// holds millions (equations, declarations) leave most of their optional
// texts absent, and a std::optional<std::string> takes 40 bytes either way.
// It reads and writes as a std::optional<std::string> does and converts to
// one where one is asked for.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kivo_syntax::ast {

// Keeps a text on the heap behind one owning pointer, where null is the sole mark of absence. An
// empty string is therefore present and still costs an allocation. Constructors allocate for a
// present value, while assignments write into the string already held, if there is one. The
// unchecked accessors rely on the caller testing for presence first; value() and value_or() do
// that test themselves.
class OptionalText {
 public:
  OptionalText() noexcept = default;
  OptionalText(std::nullopt_t) noexcept {}
  OptionalText(const std::optional<std::string>& v) {
    if (v) p_ = std::make_unique<std::string>(*v);
  }
  OptionalText(std::optional<std::string>&& v) {
    if (v) p_ = std::make_unique<std::string>(std::move(*v));
  }
  // Anything a std::optional<std::string> takes as its value: a string, a
  // string literal, a string view.
  template <class U>
    requires(std::is_constructible_v<std::string, U &&> && !std::is_same_v<std::remove_cvref_t<U>, OptionalText> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::optional<std::string>>)
  OptionalText(U&& v) : p_(std::make_unique<std::string>(std::forward<U>(v))) {}

  OptionalText(const OptionalText& o) : p_(o.p_ ? std::make_unique<std::string>(*o.p_) : nullptr) {}
  // Moving takes the pointer, so the source becomes absent; a moved-from std::optional would stay
  // engaged.
  OptionalText(OptionalText&&) noexcept = default;
  OptionalText& operator=(const OptionalText& o) {
    if (this != &o) assign_from(o.p_.get());
    return *this;
  }
  OptionalText& operator=(OptionalText&&) noexcept = default;
  OptionalText& operator=(std::nullopt_t) noexcept {
    p_.reset();
    return *this;
  }
  OptionalText& operator=(const std::optional<std::string>& v) {
    assign_from(v ? &*v : nullptr);
    return *this;
  }
  // Only the characters are moved out of v, which itself stays engaged with an unspecified text.
  OptionalText& operator=(std::optional<std::string>&& v) {
    if (!v) {
      p_.reset();
    } else if (p_) {
      *p_ = std::move(*v);
    } else {
      p_ = std::make_unique<std::string>(std::move(*v));
    }
    return *this;
  }
  // Both traits are required because either branch may run: a present text is assigned to, an
  // absent one is constructed.
  template <class U>
    requires(std::is_constructible_v<std::string, U &&> && std::is_assignable_v<std::string&, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, OptionalText> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::optional<std::string>>)
  OptionalText& operator=(U&& v) {
    if (p_) {
      *p_ = std::forward<U>(v);
    } else {
      p_ = std::make_unique<std::string>(std::forward<U>(v));
    }
    return *this;
  }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Dereferencing an absent text is undefined behaviour, as there is no string behind the null
  // pointer.
  const std::string& operator*() const& noexcept { return *p_; }
  std::string& operator*() & noexcept { return *p_; }
  std::string&& operator*() && noexcept { return std::move(*p_); }
  const std::string* operator->() const noexcept { return p_.get(); }
  std::string* operator->() noexcept { return p_.get(); }

  const std::string& value() const& {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  std::string& value() & {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  template <class U>
  std::string value_or(U&& fallback) const& {
    // The cast admits fallbacks that convert to a string only explicitly, such as
    // std::string_view.
    return p_ ? *p_ : static_cast<std::string>(std::forward<U>(fallback));
  }
  template <class U>
  std::string value_or(U&& fallback) && {
    // Moves the characters but keeps the pointer, so this object still reports a value afterwards.
    return p_ ? std::move(*p_) : static_cast<std::string>(std::forward<U>(fallback));
  }

  void reset() noexcept { p_.reset(); }
  template <class... A>
  std::string& emplace(A&&... args) {
    // The new string is built before the old one is freed, so arguments may refer to the old text,
    // and a throw leaves it in place. References to the old string dangle afterwards.
    p_ = std::make_unique<std::string>(std::forward<A>(args)...);
    return *p_;
  }

  operator std::optional<std::string>() const& { return p_ ? std::optional<std::string>(*p_) : std::nullopt; }
  operator std::optional<std::string>() && {
    if (!p_) return std::nullopt;
    return std::optional<std::string>(std::move(*p_));
  }

  friend bool operator==(const OptionalText& a, const OptionalText& b) {
    // Two absent texts are equal, but an absent text differs from a present empty one.
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const OptionalText& a, std::nullopt_t) noexcept { return !a.p_; }
  friend bool operator==(const OptionalText& a, const std::optional<std::string>& b) {
    if (!a.p_ || !b) return !a.p_ && !b;
    return *a.p_ == *b;
  }
  // A text compares equal to a present value that equals it, as with
  // std::optional.
  template <class U>
    requires(std::is_convertible_v<const U&, std::string_view> && !std::is_same_v<U, OptionalText> &&
             !std::is_same_v<U, std::optional<std::string>>)
  friend bool operator==(const OptionalText& a, const U& b) {
    // An absent text equals no string, not even "".
    return a.p_ && std::string_view(*a.p_) == std::string_view(b);
  }

 private:
  // Shared by the copying assignments; null means absent. Assigning into the existing string lets
  // a short text reuse the buffer of a longer one and keeps references to the string object valid.
  void assign_from(const std::string* v) {
    if (!v) {
      p_.reset();
    } else if (p_) {
      *p_ = *v;
    } else {
      p_ = std::make_unique<std::string>(*v);
    }
  }

  std::unique_ptr<std::string> p_;
};

// Another data member or a virtual function would break this, and VarDecl, which holds one of
// these inline, has its own size limit.
static_assert(sizeof(OptionalText) == sizeof(void*));

}  // namespace kivo_syntax::ast
