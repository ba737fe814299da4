// Runs a piece of code on a thread with a small stack, the way a user with `ulimit -s 1024`
// would run the program: code that recurses on hostile input crashes here instead of passing.
#pragma once

#include <cstddef>
#include <functional>

namespace keplux::test {

inline constexpr std::size_t kSmallStack = 1024 * 1024;

// Runs `body` to its end on a new thread with `stack_bytes` of stack, then returns.
void run_on_small_stack(const std::function<void()>& body, std::size_t stack_bytes = kSmallStack);

}  // namespace keplux::test
