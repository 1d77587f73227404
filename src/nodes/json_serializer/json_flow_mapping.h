#pragma once
// The per-handle field mappings of the json_serializer node: which rows of a handle are kept
// (the first of each key when the mapping deduplicates) and how one row becomes an object.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "nodes/json_serializer/json_serializer_settings.h"
#include "plan/name_map.h"
#include "plan/row.h"

namespace velmora::nodes::json_serializer {

// Rows are only read while a document is built: lists hold pointers to the gathered rows,
// shared between the copies that groups make.
using RowRefs = std::vector<const plan::Row*>;
using SharedRowRefs = std::shared_ptr<const RowRefs>;
using HandleRows = plan::NameMap<SharedRowRefs>;

// The handle's rows in arrival order, the first row of each key only when the handle's
// mapping sets `dedup`. Key fields: `key_fields` when not empty, else the mapping's source
// fields, else the first row's names that do not begin with "__", sorted.
RowRefs select_handle_rows(const std::string& handle, const HandleRows& rows, const FlowMappings& mappings,
                           std::span<const std::string> key_fields);

// The row shaped by the field list, with per-field transforms and null policy.
json::Json flow_row_to_json(const plan::Row& row, std::span<const FlowField> fields, const std::string& null_default);

}  // namespace velmora::nodes::json_serializer
