// The visitor of several lambdas for std::visit.
#pragma once

namespace kivo_task {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace kivo_task
