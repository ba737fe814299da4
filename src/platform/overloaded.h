// A visitor built from lambdas, one per variant alternative, for std::visit.
#pragma once

namespace keplux {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace keplux
