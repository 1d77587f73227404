#pragma once
// The rows an HTTP node hands on for one parameter row: the answer's rows joined with the
// parameter row's fields, or the error row standing for a failed call.
#include <string>

#include "engine/node_context.h"
#include "engine/node_kit.h"
#include "nodes/http_common/http_pages.h"
#include "plan/row.h"

namespace velmora::nodes::http_common {

// Adds the parameter row's fields that the result row lacks, in the parameter row's order: the
// answer's fields win.
void add_parameter_fields(plan::Row& row, const plan::Row& parameter);

// Logs "HTTP row error: {message}" and gives the error row standing for the failed call,
// joined with the parameter row's fields when one is given.
plan::Row logged_http_row_error(const engine::NodeContext& ctx, const std::string& message, const plan::Row* joined);

// Where the pages of one call go: their rows, joined with `joined` when given, out through
// the writer; each page leaves before the next one is asked for. Pointers must outlive the
// call.
PageRowsSink page_rows_to(engine::RowBatchWriter* output, const plan::Row* joined);

}  // namespace velmora::nodes::http_common
