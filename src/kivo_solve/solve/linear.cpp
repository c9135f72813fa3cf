// Dense solve and column colouring.
#include "kivo_solve/solve/linear.hpp"

#include <utility>

#include "kivo_numeric/dense_lu.hpp"

namespace kivo_solve::solve::linear {

kivo_core::Result<std::vector<double>, SolveError> solve_dense(std::vector<std::vector<double>> a,
                                                               std::vector<double> b) {
  auto r = kivo_numeric::dense_lu::solve_dense(std::move(a), std::move(b));
  if (!r) return kivo_core::err(SolveError::from(r.error()));
  return std::move(r).value();
}

namespace {

template <class Rows>
std::vector<uint32_t> greedy_colours(const Rows& rows, std::size_t n) {
  // Rows listing each column, as a compressed column -> rows index.
  std::vector<std::size_t> start(n + 1, 0);
  // Counts go one slot to the right, so the running sum below turns them into offsets: rows {0, 1}
  // and {1} give 0, 1, 2 and then 0, 1, 3, and column c owns start[c] up to start[c + 1].
  for (const auto& row : rows)
    for (std::size_t c : row)
      if (c < n) ++start[c + 1];
  for (std::size_t c = 0; c < n; ++c) start[c + 1] += start[c];
  std::vector<std::size_t> col_rows(start[n]);
  // Next free position of each column, kept apart from start, which must still bound each column's
  // rows in the colouring loop.
  std::vector<std::size_t> fill(start.begin(), start.end() - 1);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c : rows[r])
      if (c < n) col_rows[fill[c]++] = r;

  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> colour(n, kNone);
  // stamp[k] == c + 1 marks colour k used while colouring column c, so no
  // flag array is cleared per column.
  std::vector<std::size_t> stamp(n + 1, 0);
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t k = start[c]; k < start[c + 1]; ++k) {
      for (std::size_t other : rows[col_rows[k]]) {
        // Column c itself and the columns after it still hold kNone, so only neighbours already
        // coloured block a colour.
        if (other < n && colour[other] != kNone) stamp[colour[other]] = c + 1;
      }
    }
    // At most c earlier columns can block a colour, so pick ends at c or below and stays inside
    // stamp.
    uint32_t pick = 0;
    while (stamp[pick] == c + 1) ++pick;
    colour[c] = pick;
  }
  return colour;
}

}  // namespace

std::vector<uint32_t> color_columns(std::span<const std::vector<std::size_t>> rows, std::size_t n) {
  return greedy_colours(rows, n);
}

std::vector<uint32_t> color_columns(kivo_numeric::RowListsView rows, std::size_t n) {
  return greedy_colours(rows, n);
}

}  // namespace kivo_solve::solve::linear
