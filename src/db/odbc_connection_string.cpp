/*
 * Builds an ODBC connection string from a resource's settings, and picks passwords out of such a
 * string so that they can be masked. A full connection string wins over a DSN, and a DSN over a
 * driver with its own parameters. Credentials follow that base and extra parameters come last, so
 * each piece has to end in ";" before the next is appended.
 */
#include "db/odbc_connection_string.h"

#include <fmt/format.h>

#include "base/secrets.h"
#include "base/text.h"

namespace velmora::db {

namespace {

// Turns a}b into a}}b, since a single "}" would end a braced value early.
std::string double_closing_braces(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  for (char c : value) {
    out.push_back(c);
    if (c == '}') out.push_back('}');
  }
  return out;
}

void append_terminated(std::string& out, std::string_view piece) {
  out.append(piece);
  if (!piece.ends_with(';')) out.push_back(';');
}

}  // namespace

// p;w becomes {p;w}, and a} becomes {a}}}. An empty value stays empty, without braces.
std::string quote_odbc_value(std::string_view value) {
  bool needs = value.find_first_of(";={}") != std::string_view::npos || text::trim(value).size() != value.size();
  if (!needs) return std::string(value);
  return "{" + double_closing_braces(value) + "}";
}

bool odbc_string_has_key(std::string_view connection_string, std::string_view key) {
  std::size_t start = 0;
  // "<=" also admits the empty piece after a trailing ";"; start then passes the size and the loop
  // ends.
  while (start <= connection_string.size()) {
    std::size_t end = connection_string.find(';', start);
    if (end == std::string_view::npos) end = connection_string.size();
    std::string_view part = connection_string.substr(start, end - start);
    std::size_t eq = part.find('=');
    // A piece without "=" is compared whole, because eq is npos and substr takes everything.
    if (text::iequals_ascii(text::trim(part.substr(0, eq)), key)) return true;
    start = end + 1;
  }
  return false;
}

// Looks at what out holds already, so it has to run after the base string is in place; a UID or
// PWD written there wins over the settings.
void append_odbc_credentials(const DbResourceSettings& settings, std::string& out) {
  if (!settings.user.empty() && !odbc_string_has_key(out, "UID"))
    out += "UID=" + quote_odbc_value(settings.user) + ";";
  if (!settings.password.empty() && !odbc_string_has_key(out, "PWD"))
    out += "PWD=" + quote_odbc_value(settings.password) + ";";
}

Result<std::string> build_odbc_connection_string(const DbResourceSettings& s) {
  std::string out;
  std::string_view connection_string = text::trim(s.connection_string);
  std::string_view dsn = text::trim(s.dsn);
  if (!connection_string.empty()) {
    append_terminated(out, connection_string);
  } else if (!dsn.empty()) {
    out = "DSN=" + quote_odbc_value(dsn) + ";";
  } else {
    std::string driver(text::trim(s.odbc_driver));
    if (driver.empty()) {
      if (s.dialect == "oracle")
        return make_error(
            "Oracle via ODBC: specify the ODBC driver \u2014 the name registered in odbcinst.ini (e.g. \"Oracle 23 "
            "ODBC driver\") or the path of the library (libsqora.so) \u2014 or a DSN");
      if (s.dialect == "informix") {
        driver = "IBM INFORMIX ODBC DRIVER";
      } else {
        return make_error("generic ODBC: specify a DSN, a connection string, or a driver with its parameters");
      }
    }
    // The driver name is braced whatever it holds, giving for instance Driver={IBM INFORMIX ODBC
    // DRIVER};
    out = "Driver={" + double_closing_braces(driver) + "};";
    if (s.dialect == "oracle") {
      std::string host = s.host.empty() ? "localhost" : s.host;
      const std::string& service = s.service_name.empty() ? s.database : s.service_name;
      // With no host or port and the service ORCL this gives DBQ=localhost:1521/ORCL; and the
      // database name stands in for an empty service name.
      out += "DBQ=" + quote_odbc_value(fmt::format("{}:{}/{}", host, s.port.value_or(1521), service)) + ";";
    } else if (s.dialect == "informix") {
      if (!s.host.empty()) out += "Host=" + quote_odbc_value(s.host) + ";";
      out += fmt::format("Service={};", s.port.value_or(9088));
      if (!s.db_server_name.empty()) out += "Server=" + quote_odbc_value(s.db_server_name) + ";";
      if (!s.database.empty()) out += "Database=" + quote_odbc_value(s.database) + ";";
      out += "Protocol=onsoctcp;";
    }
  }
  append_odbc_credentials(s, out);
  std::string_view params = text::trim(s.odbc_params);
  if (!params.empty()) append_terminated(out, params);
  return out;
}

void register_odbc_string_secrets(std::string_view cs) {
  std::size_t pos = 0;
  while (pos < cs.size()) {
    std::size_t eq = cs.find('=', pos);
    if (eq == std::string_view::npos) return;
    std::string_view key = text::trim(cs.substr(pos, eq - pos));
    std::size_t at = eq + 1;
    while (at < cs.size() && (cs[at] == ' ' || cs[at] == '\t')) ++at;
    std::string value;
    // In PWD={a;b}}c}; the ";" belongs to the value, which comes out as a;b}c.
    if (at < cs.size() && cs[at] == '{') {
      // Braced: "}}" stands for one "}", a lone "}" ends the value.
      ++at;
      while (at < cs.size()) {
        if (cs[at] == '}') {
          if (at + 1 < cs.size() && cs[at + 1] == '}') {
            value.push_back('}');
            at += 2;
            continue;
          }
          ++at;
          break;
        }
        value.push_back(cs[at++]);
      }
      // Whatever stands between the closing brace and the next ";" is skipped.
      std::size_t end = cs.find(';', at);
      pos = end == std::string_view::npos ? cs.size() : end + 1;
    } else {
      std::size_t end = cs.find(';', at);
      if (end == std::string_view::npos) end = cs.size();
      value = std::string(text::trim(cs.substr(at, end - at)));
      pos = end + 1;
    }
    // The value is registered without its braces and doubling, as the password itself reads.
    if (text::iequals_ascii(key, "PWD") || text::iequals_ascii(key, "Password")) secrets::register_secret(value);
  }
}

}  // namespace velmora::db
