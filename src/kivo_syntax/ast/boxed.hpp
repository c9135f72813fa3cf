// Fields in one pointer for records a document holds millions of
// (declarations, equations), whose optional parts are mostly absent:
//   Boxed<T>  an optional T, read and written as a std::optional<T>;
//   TextList  a list of texts, read as a std::vector<std::string>;
//   BoxedText a text, read as a std::string, empty when absent.
// Each converts to the standard type where one is asked for.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace kivo_syntax::ast {

// Gives optional values, text lists and texts a size of one pointer by keeping the content on the
// heap and using a null pointer for absence. The three classes share one pattern: copies allocate
// their own storage, moves pass the pointer on, and assignment reuses an existing allocation where
// it can. The list and the text also turn empty input into null, and read null through a shared
// empty object, so readers need no presence test. The generic box keeps presence apart from value,
// so an empty value inside it still counts as present.
template <class T>
class Boxed {
 public:
  using value_type = T;

  Boxed() noexcept = default;
  Boxed(std::nullopt_t) noexcept {}
  Boxed(const T& v) : p_(std::make_unique<T>(v)) {}
  Boxed(T&& v) : p_(std::make_unique<T>(std::move(v))) {}
  Boxed(const std::optional<T>& v) {
    if (v) p_ = std::make_unique<T>(*v);
  }
  Boxed(std::optional<T>&& v) {
    if (v) p_ = std::make_unique<T>(std::move(*v));
  }
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  // Moving takes the pointer, so the source becomes absent, whereas a moved-from std::optional
  // stays engaged.
  Boxed(Boxed&&) noexcept = default;

  Boxed& operator=(const Boxed& o) {
    // Self-assignment is skipped; otherwise the copy goes through the shared helper, which also
    // handles an absent source.
    if (this != &o) assign(o.p_.get());
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(std::nullopt_t) noexcept {
    p_.reset();
    return *this;
  }
  Boxed& operator=(const T& v) {
    assign(&v);
    return *this;
  }
  Boxed& operator=(T&& v) {
    // A held value is assigned in place, so pointers and references to it stay valid; storage is
    // allocated only when the box was absent.
    if (p_) {
      *p_ = std::move(v);
    } else {
      p_ = std::make_unique<T>(std::move(v));
    }
    return *this;
  }
  Boxed& operator=(const std::optional<T>& v) {
    assign(v ? &*v : nullptr);
    return *this;
  }
  Boxed& operator=(std::optional<T>&& v) {
    if (!v) {
      p_.reset();
      return *this;
    }
    // Selects the overload for T&&, which reuses the storage. The source optional stays engaged
    // with a moved-from value.
    return *this = std::move(*v);
  }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Dereferencing needs a held value, as with std::optional; only value() checks and throws. A
  // const box gives const access, although the pointer inside would not enforce that.
  const T& operator*() const& noexcept { return *p_; }
  T& operator*() & noexcept { return *p_; }
  T&& operator*() && noexcept { return std::move(*p_); }
  const T* operator->() const noexcept { return p_.get(); }
  T* operator->() noexcept { return p_.get(); }
  const T& value() const& {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  template <class U>
  T value_or(U&& fallback) const& {
    // Returns a copy either way, so the box is unchanged and the result does not depend on its
    // lifetime.
    return p_ ? *p_ : static_cast<T>(std::forward<U>(fallback));
  }
  void reset() noexcept { p_.reset(); }
  template <class... A>
  T& emplace(A&&... args) {
    // The new value is built before the old one is destroyed, so the arguments may refer to the
    // old value, and a throwing constructor leaves it in place. The address changes, unlike with
    // assignment.
    p_ = std::make_unique<T>(std::forward<A>(args)...);
    return *p_;
  }

  operator std::optional<T>() const& { return p_ ? std::optional<T>(*p_) : std::nullopt; }
  // Moves the value out but keeps the allocation: the box still reports a value afterwards, in its
  // moved-from state.
  operator std::optional<T>() && {
    if (!p_) return std::nullopt;
    return std::optional<T>(std::move(*p_));
  }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    // Two absent boxes are equal and an absent one never equals a present one; values are compared
    // only when both exist.
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const Boxed& a, std::nullopt_t) noexcept { return !a.p_; }
  friend bool operator==(const Boxed& a, const std::optional<T>& b) {
    if (!a.p_ || !b) return !a.p_ && !b;
    return *a.p_ == *b;
  }

 private:
  // Shared copy path, where null means absent. The pointer may refer to the value already held,
  // since that case ends in a plain self-assignment of T.
  void assign(const T* v) {
    if (!v) {
      p_.reset();
    } else if (p_) {
      *p_ = *v;
    } else {
      p_ = std::make_unique<T>(*v);
    }
  }

  std::unique_ptr<T> p_;
};

// A list of texts in one pointer; an empty list holds no storage.
class TextList {
 public:
  using value_type = std::string;
  using const_iterator = std::vector<std::string>::const_iterator;
  using iterator = const_iterator;

  TextList() noexcept = default;
  TextList(const std::vector<std::string>& v) { *this = v; }
  TextList(std::vector<std::string>&& v) { *this = std::move(v); }
  TextList(std::initializer_list<std::string> v) { *this = std::vector<std::string>(v); }
  TextList(const TextList& o) : p_(o.p_ ? std::make_unique<std::vector<std::string>>(*o.p_) : nullptr) {}
  TextList(TextList&&) noexcept = default;
  TextList& operator=(const TextList& o) {
    // Goes through the vector overload, so a source without storage arrives as the empty list and
    // clears this one.
    if (this != &o) *this = o.list();
    return *this;
  }
  TextList& operator=(TextList&&) noexcept = default;
  TextList& operator=(const std::vector<std::string>& v) {
    // Emptiness is tested first to keep the rule that an empty list has no allocation; the old
    // storage is freed, not kept for reuse.
    if (v.empty()) {
      p_.reset();
    } else if (p_) {
      *p_ = v;
    } else {
      p_ = std::make_unique<std::vector<std::string>>(v);
    }
    return *this;
  }
  TextList& operator=(std::vector<std::string>&& v) {
    if (v.empty()) {
      p_.reset();
    } else if (p_) {
      *p_ = std::move(v);
    } else {
      p_ = std::make_unique<std::vector<std::string>>(std::move(v));
    }
    return *this;
  }
  // Assigns as a vector does: `list = {"a", "b"}`.
  TextList& operator=(std::initializer_list<std::string> v) { return *this = std::vector<std::string>(v); }

  // The list as a vector: an empty one when none is held.
  const std::vector<std::string>& list() const noexcept { return p_ ? *p_ : empty_list(); }
  // The reference points into this list's storage or to the shared empty vector, so it must not be
  // used after the list is cleared, moved from or destroyed.
  operator const std::vector<std::string>&() const noexcept { return list(); }
  // Hands the texts over and leaves the list empty.
  std::vector<std::string> take() noexcept {
    if (!p_) return {};
    // Moving the vector out leaves the allocation behind, so it is released next to return to the
    // null state.
    std::vector<std::string> out = std::move(*p_);
    p_.reset();
    return out;
  }

  bool empty() const noexcept { return !p_ || p_->empty(); }
  size_t size() const noexcept { return p_ ? p_->size() : 0; }
  const_iterator begin() const noexcept { return list().begin(); }
  const_iterator end() const noexcept { return list().end(); }
  // Needs a held list and an index below size(); unlike begin() and end(), element access has no
  // fallback for null. The same holds for front() and back().
  const std::string& operator[](size_t i) const { return (*p_)[i]; }
  const std::string& front() const { return p_->front(); }
  const std::string& back() const { return p_->back(); }
  void push_back(std::string v) {
    // The first append creates the vector, as an empty list has none.
    if (!p_) p_ = std::make_unique<std::vector<std::string>>();
    p_->push_back(std::move(v));
  }
  void clear() noexcept { p_.reset(); }

  friend bool operator==(const TextList& a, const TextList& b) { return a.list() == b.list(); }
  friend bool operator==(const TextList& a, const std::vector<std::string>& b) { return a.list() == b; }

 private:
  static const std::vector<std::string>& empty_list() noexcept {
    // One immutable vector serves all empty lists, so returning a reference to it costs no
    // allocation.
    static const std::vector<std::string> none;
    return none;
  }
  std::unique_ptr<std::vector<std::string>> p_;
};

// A text in one pointer; an empty text holds no storage.
class BoxedText {
 public:
  BoxedText() noexcept = default;
  BoxedText(std::string_view v) { *this = v; }
  BoxedText(const std::string& v) { *this = std::string_view(v); }
  BoxedText(std::string&& v) { *this = std::move(v); }
  // The pointer must be a non-null, null-terminated string, because the view measures its length.
  BoxedText(const char* v) { *this = std::string_view(v); }
  BoxedText(const BoxedText& o) { *this = o.str(); }
  BoxedText(BoxedText&&) noexcept = default;
  BoxedText& operator=(const BoxedText& o) {
    if (this != &o) *this = std::string_view(o.str());
    return *this;
  }
  BoxedText& operator=(BoxedText&&) noexcept = default;
  BoxedText& operator=(std::string_view v) {
    if (v.empty()) {
      p_.reset();
    } else if (p_) {
      // Writes into the existing string, so its capacity can be reused.
      p_->assign(v);
    } else {
      p_ = std::make_unique<std::string>(v);
    }
    return *this;
  }
  BoxedText& operator=(const std::string& v) { return *this = std::string_view(v); }
  // An exact match for literals; without it they would convert equally well to a view, a string or
  // another BoxedText, and the call would be ambiguous.
  BoxedText& operator=(const char* v) { return *this = std::string_view(v); }
  BoxedText& operator=(std::string&& v) {
    if (v.empty()) {
      p_.reset();
    } else if (p_) {
      *p_ = std::move(v);
    } else {
      p_ = std::make_unique<std::string>(std::move(v));
    }
    return *this;
  }

  // The text: an empty one when none is held.
  const std::string& str() const noexcept { return p_ ? *p_ : empty_text(); }
  operator const std::string&() const noexcept { return str(); }
  // Hands the text over and leaves this one empty.
  std::string take() noexcept {
    // The early return covers absent text; otherwise the emptied string is freed as well, so the
    // object ends up null.
    if (!p_) return {};
    std::string out = std::move(*p_);
    p_.reset();
    return out;
  }
  bool empty() const noexcept { return !p_ || p_->empty(); }
  size_t size() const noexcept { return p_ ? p_->size() : 0; }
  const char* c_str() const noexcept { return str().c_str(); }

  friend bool operator==(const BoxedText& a, const BoxedText& b) { return a.str() == b.str(); }
  // Compares in place, without building a temporary BoxedText that would allocate.
  friend bool operator==(const BoxedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const BoxedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const BoxedText& a, const char* b) { return a.str() == b; }

 private:
  static const std::string& empty_text() noexcept {
    static const std::string none;
    return none;
  }
  std::unique_ptr<std::string> p_;
};

// Stops the build if a further member or a larger pointer type makes any of the three exceed one
// pointer.
static_assert(sizeof(Boxed<int>) == sizeof(void*) && sizeof(TextList) == sizeof(void*) &&
              sizeof(BoxedText) == sizeof(void*));

}  // namespace kivo_syntax::ast

// Writes the text as a std::string is written.
template <>
struct fmt::formatter<kivo_syntax::ast::BoxedText> : fmt::formatter<std::string_view> {
  // Format specifications are parsed by the inherited string_view formatter, so width and
  // alignment work: {:>15} puts two spaces before a 13-character text.
  template <class Ctx>
  auto format(const kivo_syntax::ast::BoxedText& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string_view(t.str()), ctx);
  }
};
