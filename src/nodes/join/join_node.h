#pragma once
// The join node: the right side (a flow or a lane dataset) is held whole, then every left row
// is matched against it by key, by a condition over both rows, or as a cross product.
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "nodes/join/join_settings.h"
#include "plan/row.h"

namespace velmora::nodes::join {

enum class JoinSide { left, right };

// NUL followed by "__null__": the part of a missing field or a Null value.
inline constexpr std::string_view kNullKeyPart{"\0__null__", 9};

// The value's text (lower-cased unless case-sensitive), or the null part.
std::string join_key_part(const plan::Value* value, bool case_sensitive);
// The side's key field, then each composite pair's field of that side, parts joined by NUL.
std::string build_join_key(const plan::Row& row, std::string_view key_field, const std::vector<CompositeKey>& composite,
                           JoinSide side, bool case_sensitive);
// Not empty, and every NUL-separated piece empty or "__null__".
bool is_null_join_key(std::string_view key);

asio::awaitable<Result<monitor::NodeStats>> run_join(engine::NodeContext ctx, engine::NodePorts ports);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::join
