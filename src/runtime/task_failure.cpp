/*
 * Hands out task numbers from an atomic counter and classifies captured exceptions by rethrowing
 * them and catching by type.
 */
#include "runtime/task_failure.h"

#include <atomic>
#include <system_error>

#include <asio/error.hpp>
#include <fmt/format.h>

#include "base/text.h"

namespace velmora::runtime {
namespace {

std::atomic<std::uint64_t> g_next_task{1};

}  // namespace

// Relaxed order is enough: fetch_add alone makes the numbers distinct, and no other data is
// published through the counter.
std::uint64_t next_task_number() { return g_next_task.fetch_add(1, std::memory_order_relaxed); }


std::string describe_panic(std::uint64_t task_number, const std::exception_ptr& fault) {
  try {
    if (fault) std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return fmt::format("task {} panicked with message {}", task_number, text::debug_quote(e.what()));
  } catch (const std::string& s) {
    return fmt::format("task {} panicked with message {}", task_number, text::debug_quote(s));
  } catch (const char* s) {
    return fmt::format("task {} panicked with message {}", task_number, text::debug_quote(s));
  } catch (...) {
  }
  // Reached for a null fault or a thrown type without text, such as an int.
  return fmt::format("task {} panicked", task_number);
}

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& se) {
    // A system_error with another code, such as connection refused, gives false.
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

}  // namespace velmora::runtime
