#pragma once
// Where the parts of documents (object and array storage, the texts string values hold, and
// whatever else is allocated through DocumentAllocator) live. Normally on the heap, part by
// part. While a DocumentBlockScope is open on a thread, that thread's parts come out of a few
// blocks instead, one after another: a record read from a line takes one allocation rather than
// one per object and text, and whichever thread drops the document frees one block. A block
// counts the parts still in it and goes back to the heap with the last one, so a part outlives
// the scope that made it for as long as it is held.
#include <cstddef>
#include <cstdint>
#include <new>

namespace velmora::json {

namespace storage {

struct Block {
  std::size_t live;  // parts in the block, and 1 while a scope still takes parts from it
  std::size_t capacity;
};

// What an open scope takes parts from.
struct Frame {
  char* cursor = nullptr;  // 16-aligned; parts go at cursor + 8
  char* end = nullptr;
  Block* block = nullptr;
  std::size_t used = 0;  // bytes taken from the blocks so far, for sizing the next scope's
};

inline thread_local constinit Frame* t_frame = nullptr;

// A part is placed 8 bytes past a 16-aligned address, with its block's address in those 8
// bytes; parts from the heap are 16-aligned. So a part's address tells where it came from.
inline constexpr std::size_t kPartHeader = 8;
// Larger parts go to the heap even in a scope: a block never holds much more than a document.
inline constexpr std::size_t kLargestPart = 16 * 1024;

void* take_from_new_block(Frame& frame, std::size_t bytes);
// The allocator broke the alignment the parts' addresses are told apart by.
[[noreturn]] void misaligned_heap_part() noexcept;
void free_block(Block* block) noexcept;

[[gnu::always_inline]] inline void* take(Frame& frame, std::size_t bytes) {
  const std::size_t need = (bytes + kPartHeader + 15) & ~std::size_t{15};
  if (static_cast<std::size_t>(frame.end - frame.cursor) < need) return take_from_new_block(frame, bytes);
  char* at = frame.cursor;
  frame.cursor += need;
  frame.used += need;
  *reinterpret_cast<Block**>(at) = frame.block;
  ++frame.block->live;
  return at + kPartHeader;
}

[[gnu::always_inline]] inline void release(void* part) noexcept {
  Block* block = *reinterpret_cast<Block**>(static_cast<char*>(part) - kPartHeader);
  if (--block->live == 0) free_block(block);
}

// Storage from operator new for a multiple of 16 bytes is 16-aligned (an object of that size may
// need the fundamental alignment of 16; for other sizes allocators do hand out 8-aligned
// storage), so heap parts are asked for in multiples of 16.
constexpr std::size_t heap_size(std::size_t bytes) { return bytes < 16 ? 16 : (bytes + 15) & ~std::size_t{15}; }

inline bool in_block(const void* part) {
  return (reinterpret_cast<std::uintptr_t>(part) & 15) == kPartHeader;
}

// Blocks this thread made less those it freed (for tests: summed over the threads that made and
// dropped documents, every block went back when it is 0).
std::ptrdiff_t blocks_made_less_freed_here();

}  // namespace storage

// The allocator of the document type. Stateless: where a part goes depends on the thread's open
// scope, where it returns on the part's own address. A block's count is not atomic: the parts of
// one document are released by the one thread that drops it, after the scope that made them
// closed (DocumentBlockScope's rule).
template <class T>
class DocumentAllocator {
 public:
  using value_type = T;

  DocumentAllocator() noexcept = default;
  template <class U>
  DocumentAllocator(const DocumentAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= 8, "parts in a block are 8-aligned");
    if (n > static_cast<std::size_t>(-1) / 2 / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (storage::Frame* frame = storage::t_frame; frame && bytes <= storage::kLargestPart)
      return static_cast<T*>(storage::take(*frame, bytes));
    void* part = ::operator new(storage::heap_size(bytes));
    // Freed as a block's part it would corrupt that block: stop rather than go on.
    if (storage::in_block(part)) [[unlikely]] storage::misaligned_heap_part();
    return static_cast<T*>(part);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (storage::in_block(p)) {
      storage::release(p);
    } else {
      ::operator delete(p, storage::heap_size(n * sizeof(T)));
    }
  }

  template <class U>
  friend bool operator==(const DocumentAllocator&, const DocumentAllocator<U>&) {
    return true;
  }
};

// Opens block storage on this thread until destroyed (scopes nest; the innermost is used). The
// documents made in it must be handed to another thread only after it closed, and a document's
// parts must not be shared by two documents that different threads may drop at once: each
// document made in a scope is dropped whole, by one thread.
class DocumentBlockScope {
 public:
  DocumentBlockScope();
  ~DocumentBlockScope();
  DocumentBlockScope(const DocumentBlockScope&) = delete;
  DocumentBlockScope& operator=(const DocumentBlockScope&) = delete;

 private:
  storage::Frame frame_;
  storage::Frame* outer_;
};

}  // namespace velmora::json
