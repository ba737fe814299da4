// A visitor built from lambdas, one per variant alternative, for std::visit.
#pragma once

namespace keplux {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace keplux
