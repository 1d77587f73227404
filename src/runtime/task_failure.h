#pragma once
// Task numbers and the runtime's description of a crashed task.
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::runtime {

// Every task the runtime starts (spawned tasks and blocking jobs) gets the next number of one
// process-wide count, starting at 1.
std::uint64_t next_task_number();

// "task {} panicked with message {}" (the message double-quoted with escapes) when the fault
// carries a text, else "task {} panicked".
std::string describe_panic(std::uint64_t task_number, const std::exception_ptr& fault);

// Thrown to the awaiting side when a blocking job crashed; what() is the description.
class TaskPanic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True for the exception an aborted wait throws (operation_aborted).
bool is_cancellation(const std::exception_ptr& e);

}  // namespace velmora::runtime
