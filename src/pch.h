#pragma once
// Heavy, stable headers shared by most translation units: the standard library, fmt, JSON,
// Asio and the coroutine kit built on it (parsed once per build instead of once per batch).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/async_mutex.h"
#include "runtime/blocking_pool.h"
#include "runtime/join_set.h"
#include "runtime/notify.h"
#include "runtime/oneshot.h"
#include "runtime/pending_op.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/task_failure.h"
#include "runtime/timer.h"
#include "runtime/unbounded_queue.h"
#include "runtime/watch.h"
