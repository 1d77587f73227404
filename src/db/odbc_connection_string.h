#pragma once
// ODBC connection strings for the oracle, informix and odbc dialects.
#include <string>
#include <string_view>

#include "base/result.h"
#include "db/db_resource_settings.h"

namespace velmora::db {

// The value unchanged, or in braces with every "}" doubled when it holds ; = { } or has
// white space at either end.
std::string quote_odbc_value(std::string_view value);
// Whether an attribute of the string has the key (text before "=", trimmed, ASCII case ignored).
bool odbc_string_has_key(std::string_view connection_string, std::string_view key);
// UID and PWD, each unless given already.
void append_odbc_credentials(const DbResourceSettings& settings, std::string& out);
Result<std::string> build_odbc_connection_string(const DbResourceSettings& settings);
// Registers for masking the value of every PWD or Password attribute of the string (a
// password written into a connection string setting is as secret as the password setting).
void register_odbc_string_secrets(std::string_view connection_string);

}  // namespace velmora::db
