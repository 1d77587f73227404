#pragma once
// Names a thread for ps/top and debuggers. Linux keeps at most 15 bytes of a thread name, so a
// longer name is cut to its first 15 bytes ("tq-ndjson-writer" shows as "tq-ndjson-write").
// The runner's own threads are all named "tq-…".
#include <string_view>
#include <thread>

namespace velmora::threads {

// Named by its creator, so the name is in place before anyone can look at the thread.
void set_thread_name(std::thread& thread, std::string_view name);

// Names the calling thread.
void set_current_thread_name(std::string_view name);

}  // namespace velmora::threads
