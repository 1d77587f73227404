#include "engine/ordered_batch_jobs.h"

#include "expr/row_local.h"

namespace velmora::engine {

std::size_t batch_jobs_at_once(std::span<const expr::CompiledExpr> exprs, std::size_t threads) {
  if (threads < 2 || exprs.empty() || !expr::all_row_local(exprs)) return 0;
  return kBatchJobsPerThread * threads;
}

}  // namespace velmora::engine
