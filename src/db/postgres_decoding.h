#pragma once
// PostgreSQL result values in the binary format, decoded by type OID into Values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plan/value.h"

namespace velmora::db {

// The lower-case name of a built-in type ("int4", "text[]"), or nullopt for other OIDs.
std::optional<std::string_view> pg_builtin_type_name(std::uint32_t oid);

// One column value: `bytes` is nullopt for SQL NULL. Never fails: what cannot be read is Null.
plan::Value decode_postgres_value(std::uint32_t type_oid, std::optional<std::string_view> bytes);

}  // namespace velmora::db
