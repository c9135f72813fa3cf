// RowLists: one list of column indexes per row, every list in one array
// (row r's columns lie between start[r] and start[r + 1]), and RowListsView,
// the read-only view the solvers take. A model of a million one-entry rows
// holds its incidence in two arrays instead of a million small vectors.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <stdexcept>
#include <vector>

namespace kivo_numeric {

// The start list of no rows.
inline constexpr std::size_t kNoRowsStart[1] = {0};

// Rows of columns in one array; read through operator[] as spans.
class RowListsView {
 public:
  RowListsView() : start_(kNoRowsStart) {}
  RowListsView(std::span<const std::size_t> start, std::span<const uint32_t> cols) : start_(start), cols_(cols) {
    if (start_.empty()) start_ = kNoRowsStart;
  }

  std::size_t size() const { return start_.size() - 1; }
  bool empty() const { return size() == 0; }
  // Entries over all rows.
  std::size_t entries() const { return start_.back() - start_.front(); }
  std::span<const uint32_t> operator[](std::size_t r) const {
    return cols_.subspan(start_[r] - start_.front(), start_[r + 1] - start_[r]);
  }

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::span<const uint32_t>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;
    iterator() = default;
    iterator(std::span<const std::size_t> start, std::span<const uint32_t> cols, std::size_t r)
        : start_(start), cols_(cols), r_(r) {}
    value_type operator*() const { return cols_.subspan(start_[r_] - start_.front(), start_[r_ + 1] - start_[r_]); }
    iterator& operator++() {
      ++r_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++r_;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.r_ == b.r_; }

   private:
    std::span<const std::size_t> start_;
    std::span<const uint32_t> cols_;
    std::size_t r_ = 0;
  };
  iterator begin() const { return {start_, cols_, 0}; }
  iterator end() const { return {start_, cols_, size()}; }

 private:
  std::span<const std::size_t> start_;
  std::span<const uint32_t> cols_;
};

class RowLists {
 public:
  RowLists() : start_{0} {}

  // The lists of any range of column ranges (vectors of vectors, views),
  // each kept in its order.
  template <class Lists>
  static RowLists of(const Lists& lists) {
    RowLists out;
    std::size_t total = 0;
    for (const auto& row : lists) total += row.size();
    out.start_.reserve(std::size(lists) + 1);
    out.cols_.reserve(total);
    for (const auto& row : lists) out.push_row(row);
    return out;
  }

  // Appends a row listing `cols`.
  template <class Cols>
  void push_row(const Cols& cols) {
    for (const auto c : cols) cols_.push_back(static_cast<uint32_t>(c));
    start_.push_back(cols_.size());
  }

  // Appends the rows of `other`, in order.
  void append(const RowLists& other) {
    const std::size_t at = cols_.size();
    cols_.insert(cols_.end(), other.cols_.begin(), other.cols_.end());
    for (std::size_t r = 1; r < other.start_.size(); ++r) start_.push_back(at + other.start_[r]);
  }

  void reserve(std::size_t rows, std::size_t entries) {
    start_.reserve(rows + 1);
    cols_.reserve(entries);
  }

  // Replaces row r's columns by as many others, in place.
  void overwrite_row(std::size_t r, std::span<const uint32_t> cols) {
    if (r >= size() || cols.size() != start_[r + 1] - start_[r])
      throw std::logic_error("internal error: RowLists::overwrite_row with another column count");
    std::copy(cols.begin(), cols.end(), cols_.begin() + static_cast<std::ptrdiff_t>(start_[r]));
  }

  std::size_t size() const { return start_.size() - 1; }
  bool empty() const { return size() == 0; }
  std::size_t entries() const { return cols_.size(); }
  std::span<const uint32_t> operator[](std::size_t r) const { return view()[r]; }
  RowListsView view() const { return {start_, cols_}; }
  operator RowListsView() const { return view(); }  // NOLINT: a view, as a vector converts to a span
  RowListsView::iterator begin() const { return view().begin(); }
  RowListsView::iterator end() const { return view().end(); }

  // Row by row, as vectors (for comparisons in tests and for callers that
  // edit single rows).
  std::vector<std::vector<uint32_t>> lists() const {
    std::vector<std::vector<uint32_t>> out(size());
    for (std::size_t r = 0; r < size(); ++r) out[r].assign((*this)[r].begin(), (*this)[r].end());
    return out;
  }

  friend bool operator==(const RowLists& a, const RowLists& b) { return a.start_ == b.start_ && a.cols_ == b.cols_; }

 private:
  std::vector<std::size_t> start_;
  std::vector<uint32_t> cols_;
};

}  // namespace kivo_numeric
