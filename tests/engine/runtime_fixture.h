#pragma once
// A fixture with its own runtime, and a way to run a coroutine body to its end from the test.
#include <utility>

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "runtime/task.h"

namespace velmora::engine::test {

class RuntimeFixture : public ::testing::Test {
 protected:
  runtime::Runtime rt{4};
  template <class T>
  T run(asio::awaitable<T> body) {
    return runtime::block_on(rt, std::move(body));
  }
};

}  // namespace velmora::engine::test
