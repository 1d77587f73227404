#pragma once
// Names written into SQL text: quoting for a dialect, and whether a name may go in unchanged.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::db {

// MySQL: backticks, inner backticks doubled; every other dialect: double quotes, inner ones
// doubled. Nothing trimmed or refused.
std::string quote_identifier(bool mysql, std::string_view name);

// A complete double-quoted identifier (inner quotes only doubled, no NUL, not empty), or a
// bare one: an ASCII letter, '_' or an alphabetic character first, then ASCII letters and
// digits, '_', '$', alphabetic or numeric (Nd, Nl, No) characters. Invalid UTF-8 is not safe.
bool is_safe_identifier(std::string_view name);

// Splits at the dots outside double quotes (an unclosed quote runs to the end).
std::vector<std::string_view> split_qualified_name(std::string_view name);

// A table reference of table mode: every dotted part a safe identifier.
Result<void> check_table_reference(std::string_view reference);

// An ORDER BY list of table mode: comma-separated items, each a (dotted) safe identifier
// followed by ASC or DESC and NULLS FIRST or NULLS LAST, both optional, keywords in any case.
Result<void> check_order_by(std::string_view order_by);

}  // namespace velmora::db
