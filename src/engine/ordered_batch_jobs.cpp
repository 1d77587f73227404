#include "engine/ordered_batch_jobs.h"

#include <algorithm>

#include "expr/row_local.h"
#include "runtime/runtime.h"

namespace velmora::engine {

std::size_t batch_job_threads(std::size_t runtime_threads) {
  return std::min(runtime_threads, runtime::usable_core_count());
}

std::size_t batch_jobs_at_once(std::span<const expr::CompiledExpr> exprs, std::size_t threads) {
  // The stage and whatever feeds it keep two cores busy already: batches worked on beside
  // them need a third, else they only take turns with the stage at a cost.
  if (threads < 3 || exprs.empty() || !expr::all_row_local(exprs)) return 0;
  return kBatchJobsPerThread * threads;
}

}  // namespace velmora::engine
