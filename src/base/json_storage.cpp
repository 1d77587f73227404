#include "base/json_storage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velmora::json {
namespace storage {
namespace {

thread_local constinit std::ptrdiff_t t_blocks_net = 0;

// What the last scope on this thread took: documents read one after another are mostly alike,
// so the next scope's first block is made that large and its document mostly fits in it.
thread_local constinit std::size_t t_last_used = 0;

constexpr std::size_t kSmallestBlock = 256;
constexpr std::size_t kLargestFirstBlock = 64 * 1024;
constexpr std::size_t kLargestBlock = 256 * 1024;

// The scope's hold on its block given up.
void let_go(Frame& frame) noexcept {
  if (frame.block && --frame.block->live == 0) free_block(frame.block);
  frame.block = nullptr;
  frame.cursor = frame.end = nullptr;
}

}  // namespace

void* take_from_new_block(Frame& frame, std::size_t bytes) {
  const std::size_t need = (bytes + kPartHeader + 15) & ~std::size_t{15};
  std::size_t capacity = frame.block ? std::min(frame.block->capacity * 2, kLargestBlock)
                                     : std::min(t_last_used + 64, kLargestFirstBlock);
  capacity = std::max({capacity, need, kSmallestBlock});
  void* memory = ::operator new(sizeof(Block) + capacity);  // 16-aligned: see heap_size
  if (reinterpret_cast<std::uintptr_t>(memory) & 15) misaligned_heap_part();
  static_assert(sizeof(Block) % 16 == 0);
  let_go(frame);
  auto* block = ::new (memory) Block{1, capacity};
  ++t_blocks_net;
  frame.block = block;
  frame.cursor = reinterpret_cast<char*>(block + 1);
  frame.end = frame.cursor + capacity;
  return take(frame, bytes);
}

void free_block(Block* block) noexcept {
  const std::size_t capacity = block->capacity;
  block->~Block();
  ::operator delete(static_cast<void*>(block), sizeof(Block) + capacity);
  --t_blocks_net;
}

std::ptrdiff_t blocks_made_less_freed_here() { return t_blocks_net; }

void misaligned_heap_part() noexcept {
  std::fputs("fatal: the heap gave document storage that is not 16-byte aligned\n", stderr);
  std::abort();
}

}  // namespace storage

DocumentBlockScope::DocumentBlockScope() : outer_(storage::t_frame) { storage::t_frame = &frame_; }

DocumentBlockScope::~DocumentBlockScope() {
  storage::t_frame = outer_;
  storage::t_last_used = frame_.used;
  storage::let_go(frame_);
}

}  // namespace velmora::json
