#pragma once
// A fixture with its own runtime, and a way to run a coroutine body to its end from the test
// (bounded: a body that hangs ends the test binary with a message).
#include <utility>

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "support/eventually.h"

namespace velmora::engine::test {

class RuntimeFixture : public ::testing::Test {
 protected:
  runtime::Runtime rt{4};
  template <class T>
  T run(asio::awaitable<T> body) {
    return ::velmora::test::run_bounded(rt, std::move(body));
  }
};

}  // namespace velmora::engine::test
