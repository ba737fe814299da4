/*
 * Runs a callback on a pthread created with a chosen stack size and waits for it to end, so the
 * caller keeps body alive the whole time.
 */
#include "support/small_stack.h"

#include <pthread.h>

#include <gtest/gtest.h>

namespace keplux::test {

void run_on_small_stack(const std::function<void()>& body, std::size_t stack_bytes) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // This fails for sizes below PTHREAD_STACK_MIN, and the ASSERT then returns before any thread is
  // made.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const int started = pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  ASSERT_EQ(started, 0);
  pthread_join(thread, nullptr);
}

}  // namespace keplux::test
