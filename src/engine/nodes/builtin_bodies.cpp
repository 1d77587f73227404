/*
 * Pairs the names of node kinds with the functions that run them, in one fixed table handed out as
 * a span. Two names may share a function, as transform and transform_fields do.
 */
#include "engine/nodes/builtin_bodies.h"

#include "engine/nodes/bridge_in_node.h"
#include "engine/nodes/bridge_out_node.h"
#include "engine/nodes/error_handler_node.h"
#include "engine/nodes/log_node.h"
#include "engine/nodes/script_node.h"
#include "engine/nodes/stop_node.h"
#include "engine/nodes/transform_node.h"
#include "nodes/dir_watcher_node.h"
#include "nodes/source_file.h"
#include "nodes/source_ftp.h"

namespace velmora::engine {

std::span<const BuiltinBody> builtin_node_bodies() {
  // One line per built kind; a kind listed here is no longer "Unsupported node type".
  static const BuiltinBody bodies[] = {
      {"log", run_log},
      {"transform", run_transform},
      {"transform_fields", run_transform},
      {"stop", run_stop},
      {"error_handler", run_error_handler},
      {"script", run_script_node_body},
      {"bridge_out", run_bridge_out},
      {"bridge_in", run_bridge_in},
      {"dir_watcher", nodes::run_dir_watcher_node},
      {"source_file", nodes::run_source_file},
      {"source_ftp", nodes::run_source_ftp},
  };
  // The span does not own the entries; it stays valid after the return because the array is a
  // function-local static, built once on the first call.
  return bodies;
}

}  // namespace velmora::engine
