#pragma once
// The part of a query stream whose client library blocks (MySQL, SQLite): each call takes the
// next rows in one job on the blocking pool. The reading is shared with the job, which may
// outlive a stream that stopped waiting for it.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "plan/row.h"
#include "runtime/blocking_pool.h"

namespace velmora::db {

// Reading has `finished` and `pending_error` (an error met after rows of the same batch,
// reported by the next call); Step takes up to `max` rows of it.
template <class Reading, Result<std::vector<plan::Row>> (*Step)(Reading&, std::size_t)>
asio::awaitable<Result<bool>> next_rows_on_blocking_pool(std::shared_ptr<Reading> reading, std::vector<plan::Row>* out,
                                                         std::size_t max) {
  if (reading->finished) {
    if (reading->pending_error) co_return make_error(*std::exchange(reading->pending_error, std::nullopt));
    co_return false;
  }
  auto job = [reading, max] { return Step(*reading, max); };
  auto running = runtime::run_blocking(std::move(job));
  Result<std::vector<plan::Row>> rows = co_await std::move(running);
  if (!rows) co_return std::move(rows).take_error();
  if (rows->empty()) co_return false;
  for (plan::Row& row : *rows) out->push_back(std::move(row));
  co_return true;
}

}  // namespace velmora::db
