// The error of solve-time index reduction: the analysis of a differential-
// algebraic model, the symbolic derivatives it forms and the choice of dummy
// derivatives. Each variant renders one line beginning with its code.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "kivo_solve/solve/types.hpp"

namespace kivo_solve::solve::pantelides {

struct PantelidesError {
  struct NonSquareDae {
    uint64_t equations = 0;
    uint64_t unknowns = 0;
    friend bool operator==(const NonSquareDae&, const NonSquareDae&) = default;
  };
  struct DiffLimitExceeded {
    uint64_t equation = 0;
    uint64_t rounds = 0;
    friend bool operator==(const DiffLimitExceeded&, const DiffLimitExceeded&) = default;
  };
  // `equation` is 0 when the derivative was formed outside an equation list.
  struct NotDifferentiable {
    std::string reason;
    uint64_t equation = 0;
    friend bool operator==(const NotDifferentiable&, const NotDifferentiable&) = default;
  };
  struct DummyRankDeficient {
    uint64_t level = 0;
    uint64_t needed = 0;
    uint64_t rank = 0;
    friend bool operator==(const DummyRankDeficient&, const DummyRankDeficient&) = default;
  };
  using Variant = std::variant<NonSquareDae, DiffLimitExceeded, NotDifferentiable, DummyRankDeficient>;
  Variant v;

  template <class Alt, class = std::enable_if_t<std::is_constructible_v<Variant, Alt&&> &&
                                                !std::is_same_v<std::decay_t<Alt>, PantelidesError>>>
  PantelidesError(Alt&& alt) : v(std::forward<Alt>(alt)) {}

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  friend bool operator==(const PantelidesError&, const PantelidesError&) = default;

  // The one-line text, "[KIVO-DAE-PANTELIDES-00N] ...".
  std::string text() const;
  // The solver error that carries the text: SolveError Structure.
  SolveError to_solve_error() const;
};

}  // namespace kivo_solve::solve::pantelides
