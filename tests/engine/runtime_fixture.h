#pragma once
// A fixture with its own runtime, and a way to run a coroutine body to its end from the test.
#include <utility>

#include <gtest/gtest.h>

#include "engine/runtime/runtime.h"
#include "engine/runtime/task.h"

namespace velmora::engine::test {

class RuntimeFixture : public ::testing::Test {
 protected:
  Runtime rt{4};
  template <class T>
  T run(asio::awaitable<T> body) {
    return block_on(rt, std::move(body));
  }
};

}  // namespace velmora::engine::test
