#include "kivo_task/optimize/nelder_mead.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kivo_task::optimize {

namespace {

struct Vertex {
  std::vector<double> point;
  double value = 0.0;
};

// Ascending by value with strictly-less as the only comparison: a vertex
// moves before another only when its value is strictly smaller, so equal
// values keep their order and NaN never moves. Up to 20 vertices an
// insertion sort; beyond, a merge sort with the same rule (a comparison that
// NaN makes non-transitive is outside what the standard sorts accept).
void sort_vertices(std::vector<Vertex>& s, std::vector<Vertex>& scratch) {
  if (s.size() <= 20) {
    for (size_t i = 1; i < s.size(); ++i) {
      size_t j = i;
      while (j > 0 && s[i].value < s[j - 1].value) --j;
      if (j != i) {
        Vertex v = std::move(s[i]);
        for (size_t k = i; k > j; --k) s[k] = std::move(s[k - 1]);
        s[j] = std::move(v);
      }
    }
    return;
  }
  scratch.resize(s.size());
  for (size_t width = 1; width < s.size(); width *= 2) {
    for (size_t lo = 0; lo < s.size(); lo += 2 * width) {
      const size_t mid = std::min(lo + width, s.size());
      const size_t hi = std::min(lo + 2 * width, s.size());
      size_t a = lo, b = mid, o = lo;
      while (a < mid && b < hi) scratch[o++] = std::move(s[b].value < s[a].value ? s[b++] : s[a++]);
      while (a < mid) scratch[o++] = std::move(s[a++]);
      while (b < hi) scratch[o++] = std::move(s[b++]);
    }
    std::swap(s, scratch);
  }
}

}  // namespace

std::vector<double> nelder_mead_with(size_t n, std::span<const double> x0, const Objective& f, double abs_tol,
                                     double rel_tol, std::optional<std::span<const double>> steps,
                                     uint64_t max_passes) {
  // An empty start point has nothing to search; vertex n - 1 of the passes
  // would not exist.
  if (n == 0) return {};
  std::vector<Vertex> s;
  s.reserve(n + 1);
  s.push_back({std::vector<double>(x0.begin(), x0.begin() + static_cast<std::ptrdiff_t>(n)), 0.0});
  s[0].value = f(s[0].point);
  for (size_t i = 0; i < n; ++i) {
    double step = steps ? (*steps)[i] : (std::fabs(x0[i]) + 1.0) * 0.05;
    if (std::fabs(step) < 0.001) step = 0.001;
    Vertex v{s[0].point, 0.0};
    v.point[i] += step;
    v.value = f(v.point);
    s.push_back(std::move(v));
  }

  std::vector<Vertex> scratch;
  std::vector<double> c(n), r(n), t(n);
  const double dn = static_cast<double>(n);
  for (uint64_t pass = 0; pass < max_passes; ++pass) {
    sort_vertices(s, scratch);
    const double fb = s.front().value, fw = s.back().value;
    const double tol = rel_tol * std::fmax(std::fabs(fb), std::fabs(fw)) + abs_tol;
    if (std::fabs(fw - fb) <= tol) {
      // Equal values alone do not make a minimum: vertices on either side of
      // it (2.95 and 3.05 around the minimum of (x - 3)^2) have the same
      // value. Stop only when the centre of the simplex is no better.
      for (size_t j = 0; j < n; ++j) {
        double sum = 0.0;
        for (size_t v = 0; v <= n; ++v) sum += s[v].point[j];
        t[j] = sum / (dn + 1.0);
      }
      if (!(f(t) < fb - tol)) break;
    }

    for (size_t j = 0; j < n; ++j) {
      double sum = 0.0;
      for (size_t v = 0; v < n; ++v) sum += s[v].point[j] / dn;
      c[j] = sum;
    }
    Vertex& worst = s[n];
    for (size_t j = 0; j < n; ++j) r[j] = c[j] + (c[j] - worst.point[j]);
    const double fr = f(r);
    if (fr < fb) {
      for (size_t j = 0; j < n; ++j) t[j] = c[j] + 2.0 * (r[j] - c[j]);
      const double fe = f(t);
      if (fe < fr) {
        worst.point = t;
        worst.value = fe;
      } else {
        worst.point = r;
        worst.value = fr;
      }
    } else if (fr < s[n - 1].value) {
      worst.point = r;
      worst.value = fr;
    } else {
      for (size_t j = 0; j < n; ++j) t[j] = c[j] + 0.5 * (worst.point[j] - c[j]);
      const double fk = f(t);
      if (fk < fw) {
        worst.point = t;
        worst.value = fk;
      } else {
        const std::vector<double> b = s[0].point;
        for (size_t v = 1; v <= n; ++v) {
          for (size_t j = 0; j < n; ++j) s[v].point[j] = b[j] + 0.5 * (s[v].point[j] - b[j]);
          s[v].value = f(s[v].point);
        }
      }
    }
  }

  size_t best = 0;
  for (size_t v = 1; v < s.size(); ++v) {
    if (s[v].value < s[best].value) best = v;
  }
  return s[best].point;
}

std::vector<double> nelder_mead(size_t n, std::span<const double> x0, const Objective& f) {
  return nelder_mead_with(n, x0, f, 1e-12, 0.0, std::nullopt, 2000);
}

}  // namespace kivo_task::optimize
