// Statements of the table writer on a PostgreSQL connection: text-format parameters with
// explicit types, so the server's assignment rules decide what a column accepts.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <postgresql/libpq-fe.h>

#include "base/datetime.h"
#include "base/json.h"
#include "base/secrets.h"
#include "base/text.h"
#include "db/query_stream.h"
#include "db/sql_write/table_writer.h"
#include "db/sql_write/write_values.h"

namespace velmora::db::sql_write {

namespace {

constexpr Oid kOidBool = 16, kOidInt8 = 20, kOidInt2 = 21, kOidInt4 = 23, kOidText = 25, kOidName = 19,
              kOidFloat8 = 701, kOidBpchar = 1042, kOidVarchar = 1043, kOidDate = 1082, kOidTimestamp = 1114,
              kOidNumeric = 1700, kOidUuid = 2950, kOidJsonb = 3802;

struct PgParams {
  std::vector<Oid> types;
  std::vector<std::string> texts;
  std::vector<bool> null;
};

// A value as it is bound: its type (0 for null), its text (a view into the value where it holds
// that text, else into the storage given) and, for a date or a timestamp, its parts.
struct BoundValue {
  Oid type = 0;
  std::string_view text;
  std::optional<DateTimeParts> date_time;
};

BoundValue postgres_bound_value(const json::Json& v, std::string& storage) {
  storage.clear();
  auto integer = [&storage](auto n) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    storage.append(buf, r.ptr);
    return BoundValue{kOidInt8, storage, std::nullopt};
  };
  if (v.is_null()) return BoundValue{};
  if (v.is_boolean()) {
    storage += v.get<bool>() ? 't' : 'f';
    return BoundValue{kOidBool, storage, std::nullopt};
  }
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) {
      storage = float_parameter_text(static_cast<double>(u));
      return BoundValue{kOidFloat8, storage, std::nullopt};
    }
    return integer(u);
  }
  if (v.is_number_integer()) return integer(v.get<std::int64_t>());
  if (v.is_number_float()) {
    storage = float_parameter_text(v.get<double>());
    return BoundValue{kOidFloat8, storage, std::nullopt};
  }
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    if (auto dt = match_date_time(text)) return BoundValue{dt->has_time ? kOidTimestamp : kOidDate, text, dt};
    return BoundValue{kOidText, text, std::nullopt};
  }
  if (const std::string* d = marker_text(v, kDecimalMarker))
    return BoundValue{parses_as_decimal(*d) ? kOidNumeric : kOidText, *d, std::nullopt};
  if (const std::string* j = marker_text(v, kJsonMarker)) {
    if (auto doc = parse_json_text(*j)) {
      json::write_compact(*doc, storage);
      return BoundValue{kOidJsonb, storage, std::nullopt};
    }
    return BoundValue{kOidText, *j, std::nullopt};
  }
  json::write_compact(v, storage);
  return BoundValue{kOidJsonb, storage, std::nullopt};
}

void bind_postgres_value(PgParams& p, const json::Json& v) {
  std::string storage;
  const BoundValue b = postgres_bound_value(v, storage);
  p.types.push_back(b.type);
  p.texts.push_back(b.text.data() == storage.data() ? std::move(storage) : std::string(b.text));
  p.null.push_back(v.is_null());
}

json::Json read_generated_key(PGresult* res) {
  if (PQntuples(res) < 1 || PQnfields(res) < 1 || PQgetisnull(res, 0, 0)) return nullptr;
  const char* value = PQgetvalue(res, 0, 0);
  switch (PQftype(res, 0)) {
    case kOidInt8:
    case kOidInt4:
    case kOidInt2: {
      std::int64_t n = 0;
      const std::string_view s(value);
      auto r = std::from_chars(s.data(), s.data() + s.size(), n);
      if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return n;
      return nullptr;
    }
    case kOidText:
    case kOidVarchar:
    case kOidBpchar:
    case kOidName:
    case kOidUuid: return std::string(value);
    default: return nullptr;
  }
}

// Whether COPY's text input of the bound value's text stores what the bound parameter would
// store through the server's assignment rules. Only pairs where both read the same text with
// the same input function; anything else goes by statement.
bool copy_stores_as_bind(Oid bound, Oid column) {
  if (bound == 0 || bound == column) return true;
  switch (bound) {
    case kOidInt8: return column == kOidInt4 || column == kOidInt2 || column == kOidNumeric;
    case kOidText: return column == kOidVarchar || column == kOidBpchar;
    case kOidDate: return column == kOidTimestamp || column == 1184;
    case kOidTimestamp: return column == 1184;
    default: return false;
  }
}

void append_copy_text(std::string& out, std::string_view text) {
  std::size_t from = 0;
  for (std::size_t at = text.find_first_of("\\\n\r\t"); at != std::string_view::npos;
       at = text.find_first_of("\\\n\r\t", from)) {
    out.append(text, from, at - from);
    switch (text[at]) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += "\\t"; break;
    }
    from = at + 1;
  }
  out.append(text, from);
}

// COPY's binary form: big-endian integers, a header, a field count per row, a length (-1 for
// NULL) before each field, and a trailer.
template <class T>
void append_big_endian(std::string& out, T v) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  char bytes[sizeof(U)];
  for (std::size_t i = sizeof(U); i-- > 0; u = static_cast<U>(u >> 8)) bytes[i] = static_cast<char>(u & 0xff);
  out.append(bytes, sizeof bytes);
}
constexpr std::string_view kBinaryCopyHeader{"PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19};
constexpr std::int16_t kBinaryCopyTrailer = -1;

// Column types whose binary form is written here. Each one's receive function makes of it
// exactly what its input function makes of the text a bound parameter sends (type modifiers
// applied alike); timestamptz is left out, as its text is read in the session's time zone.
bool binary_column(Oid column) {
  switch (column) {
    case kOidBool:
    case kOidInt2:
    case kOidInt4:
    case kOidInt8:
    case kOidFloat8:
    case kOidNumeric:
    case kOidText:
    case kOidVarchar:
    case kOidBpchar:
    case kOidDate:
    case kOidTimestamp:
    case kOidJsonb: return true;
    default: return false;
  }
}

// A number's digits in base 10000 around the decimal point, as numeric's binary form has them:
// the server drops leading and trailing zero groups and reads zero as positive, as its text
// input does.
void append_binary_numeric(std::string& out, std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const std::size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  const std::size_t whole_groups = (whole.size() + 3) / 4, fraction_groups = (fraction.size() + 3) / 4;
  append_big_endian<std::int16_t>(out, static_cast<std::int16_t>(whole_groups + fraction_groups));
  append_big_endian<std::int16_t>(out, static_cast<std::int16_t>(static_cast<int>(whole_groups) - 1));
  append_big_endian<std::uint16_t>(out, negative ? 0x4000 : 0x0000);
  append_big_endian<std::int16_t>(out, static_cast<std::int16_t>(fraction.size()));
  // The whole part's first group takes what is left over from groups of four.
  std::size_t at = 0, take = whole.size() % 4 == 0 ? 4 : whole.size() % 4;
  for (std::size_t g = 0; g < whole_groups; ++g, at += take, take = 4) {
    int group = 0;
    for (char c : whole.substr(at, take)) group = group * 10 + (c - '0');
    append_big_endian<std::int16_t>(out, static_cast<std::int16_t>(group));
  }
  for (std::size_t g = 0; g < fraction_groups; ++g) {
    int group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t i = g * 4 + k;
      group = group * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    }
    append_big_endian<std::int16_t>(out, static_cast<std::int16_t>(group));
  }
}

constexpr std::int64_t kPostgresEpochDays = 10957;  // 2000-01-01 after 1970-01-01

// One non-null field for a column of type `column` (one binary_column accepts), of a value bound
// as `b` with a type copy_stores_as_bind accepts for the column. False when the value has no
// binary form here that is sure to store the same (the rows then go as text).
bool append_binary_field(std::string& out, Oid column, const BoundValue& b, const json::Json& v) {
  const std::string_view text = b.text;
  const std::size_t length_at = out.size();
  out.append(4, '\0');
  switch (column) {
    case kOidBool: out += text == "t" ? '\1' : '\0'; break;
    case kOidInt8:
    case kOidInt4:
    case kOidInt2: {
      std::int64_t n = 0;
      const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
      if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
      if (column == kOidInt8) {
        append_big_endian(out, n);
      } else if (column == kOidInt4) {
        if (n < INT32_MIN || n > INT32_MAX) return false;
        append_big_endian(out, static_cast<std::int32_t>(n));
      } else {
        if (n < INT16_MIN || n > INT16_MAX) return false;
        append_big_endian(out, static_cast<std::int16_t>(n));
      }
      break;
    }
    case kOidFloat8: {
      const double d = v.is_number_unsigned() ? static_cast<double>(v.get<std::uint64_t>())
                       : v.is_number()        ? v.get<double>()
                                              : NAN;
      if (!std::isfinite(d)) return false;
      append_big_endian(out, std::bit_cast<std::uint64_t>(d));
      break;
    }
    case kOidNumeric: append_binary_numeric(out, text); break;
    case kOidDate:
    case kOidTimestamp: {
      const std::optional<DateTimeParts>& dt = b.date_time;
      // Leap seconds and digits beyond microseconds are left to the server's own reading.
      if (!dt || dt->year < 1 || dt->second > 59 || dt->fraction_digits > 6) return false;
      const std::int64_t days = datetime::days_from_civil(dt->year, dt->month, dt->day) - kPostgresEpochDays;
      if (column == kOidDate) {
        append_big_endian(out, static_cast<std::int32_t>(days));
      } else {
        const std::int64_t seconds = days * 86400 + (dt->hour * 60 + dt->minute) * 60 + dt->second;
        append_big_endian(out, seconds * 1'000'000 + dt->nanos / 1000);
      }
      break;
    }
    case kOidJsonb:
      out += '\1';  // the binary form's version
      out += text;
      break;
    default: out += text; break;  // text, varchar, bpchar
  }
  const auto length = static_cast<std::int32_t>(out.size() - length_at - 4);
  for (int k = 0; k < 4; ++k) out[length_at + k] = static_cast<char>((length >> (8 * (3 - k))) & 0xff);
  return true;
}

// How one row went into COPY data: made, or not, because a value has no binary form here (the
// rows may go as text) or because COPY would not store a value as its statement would (the rows
// go by statement).
enum class CopyRow : std::uint8_t { made, no_binary, by_statement };

// Appends one row of `count` values (`value(i)` gives each) for columns of `types`, in the
// binary form or as text; on anything but `made` the data holds part of the row.
template <class ValueAt>
CopyRow append_copy_row(std::string& out, const std::vector<Oid>& types, std::size_t count, ValueAt value,
                        bool binary, std::string& storage) {
  if (count != types.size()) return CopyRow::by_statement;
  if (binary) append_big_endian(out, static_cast<std::int16_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const json::Json& v = value(i);
    const BoundValue b = postgres_bound_value(v, storage);
    if (!copy_stores_as_bind(b.type, types[i])) return CopyRow::by_statement;
    if (binary) {
      if (v.is_null())
        append_big_endian(out, std::int32_t{-1});
      else if (!append_binary_field(out, types[i], b, v))
        return CopyRow::no_binary;
      continue;
    }
    if (i > 0) out += '\t';
    if (v.is_null())
      out += "\\N";
    else
      append_copy_text(out, b.text);
  }
  if (!binary) out += '\n';
  return CopyRow::made;
}

bool all_binary(const std::vector<Oid>& types) { return std::all_of(types.begin(), types.end(), binary_column); }

// The rows of a group made into the data of one COPY ahead of its write, for the column types an
// earlier write of the same columns found.
struct PostgresPreparedValues final : PreparedValues {
  std::vector<Oid> types;
  bool binary = false;
  // Made as text because a value has no binary form here.
  bool binary_refused = false;
  std::string data;
};

// "COPY ... FROM STDIN" of the columns, in the binary form or as text.
std::string copy_statement(const std::string& target, const std::string& column_list, bool binary,
                           bool one_at_a_time) {
  // The condition holds for every row and filters nothing; being volatile, it has the server
  // store the rows one at a time instead of through its multi-row insert buffer. That buffer
  // takes a tuple slot per row it holds (up to 1000), made and dropped anew by each COPY, and
  // the server's tracking of those slots costs more per row the more it holds: for COPYs of
  // a chunk each it outweighs what the buffer saves, and it would make the server spend more
  // per row on larger COPYs than on smaller ones.
  // Named with its schema, so that no function of the user's search path stands in for it.
  // Servers before 12 take no condition on a COPY: theirs go without it.
  return fmt::format("COPY {} ({}) FROM STDIN{}{}", target, column_list, binary ? " (FORMAT binary)" : "",
                     one_at_a_time ? " WHERE pg_catalog.clock_timestamp() IS NOT NULL" : "");
}

// Which table and columns a list of column types belongs to.
std::string column_types_key(const std::string& target, const std::string& column_list) {
  return target + "\n" + column_list;
}

class PostgresSession final : public StatementSession {
 public:
  explicit PostgresSession(PgClientConnection& c) : c_(c) {}
  // A joined COPY left open (the write unwound) writes nothing, and the connection is fit for reuse.
  ~PostgresSession() override {
    if (joined_) abandon_copy(true, "the write was abandoned");
  }
  SqlStyle style() const override { return SqlStyle::postgres; }
  std::size_t max_parameters() const override { return 65535; }

  Result<void> execute_plain(const std::string& sql) override {
    PGresult* res = PQexec(c_.conn, sql.c_str());
    Result<void> out = check(res);
    PQclear(res);
    return out;
  }

  Result<std::optional<json::Json>> execute(const std::string& sql, const std::vector<json::Json>& params,
                                            bool want_key) override {
    return run_bound(sql, params, want_key ? KeyRow::exactly_one : KeyRow::none);
  }

  Result<std::optional<json::Json>> query_first_value(const std::string& sql,
                                                      const std::vector<json::Json>& params) override {
    return run_bound(sql, params, KeyRow::first_if_any);
  }

  // An INSERT ... RETURNING gives exactly one row; a lookup may find none.
  enum class KeyRow : std::uint8_t { none, exactly_one, first_if_any };
  Result<std::optional<json::Json>> run_bound(const std::string& sql, const std::vector<json::Json>& params,
                                              KeyRow key_row) {
    PgParams p;
    p.types.reserve(params.size());
    p.texts.reserve(params.size());
    for (const json::Json& v : params) bind_postgres_value(p, v);
    std::vector<const char*> values(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) values[i] = p.null[i] ? nullptr : p.texts[i].c_str();
    PGresult* res = PQexecParams(c_.conn, sql.c_str(), static_cast<int>(params.size()), p.types.data(),
                                 values.data(), nullptr, nullptr, 0);
    Result<void> ok = check(res);
    if (!ok) {
      PQclear(res);
      types_.clear();
      return std::move(ok).take_error();
    }
    std::optional<json::Json> key;
    if (key_row == KeyRow::exactly_one && PQntuples(res) != 1) {
      PQclear(res);
      return make_error("query returned an unexpected number of rows");
    }
    if (key_row != KeyRow::none && PQntuples(res) > 0) key = read_generated_key(res);
    PQclear(res);
    return key;
  }

  bool broken() const override { return PQstatus(c_.conn) != CONNECTION_OK; }

  BulkOutcome bulk_insert(const std::string& target, const std::vector<std::string>& columns,
                          const std::vector<RowPairs>& rows) override {
    const std::string column_list = fmt::format("{}", fmt::join(columns, ", "));
    const ColumnTypes* types = column_types(target, column_list);
    if (!types || types->oids.size() != columns.size()) return BulkOutcome::not_applicable;
    // The binary form spares the server its reading of the values' texts.
    if (types->binary && binary_) {
      if (std::optional<BulkOutcome> sent = copy_rows(target, column_list, types->oids, rows, true)) return *sent;
      // A value without a binary form here: the session's later bulks go as text too.
      binary_ = false;
    }
    return copy_rows(target, column_list, types->oids, rows, false).value_or(BulkOutcome::not_applicable);
  }

  // A group made ahead goes as it was made while the table's columns have the types it was made
  // for; else the caller writes it as one not made ahead.
  BulkOutcome bulk_insert_prepared(const std::string& target, PreparedGroup& group) override {
    const auto* prepared = dynamic_cast<const PostgresPreparedValues*>(group.values.get());
    if (!prepared) return BulkOutcome::not_applicable;
    const std::string column_list = fmt::format("{}", fmt::join(group.columns, ", "));
    const ColumnTypes* types = column_types(target, column_list);
    if (!types || types->oids != prepared->types) return BulkOutcome::not_applicable;
    if (prepared->binary_refused) binary_ = false;
    return finish_copy(copy_statement(target, column_list, prepared->binary, PQserverVersion(c_.conn) >= 120000),
                       false, false, prepared->data);
  }

  // The groups go into one COPY with those joined before them while they are made for the same
  // columns, types and form. That COPY has no condition: the server's multi-row insert buffer,
  // costly to set up for a COPY of one chunk, pays off over several.
  bool join_prepared(const std::string& target, std::vector<PreparedGroup>& groups) override {
    // Every group is checked before anything goes out, so that a refusal sends nothing.
    std::vector<const PostgresPreparedValues*> parts;
    std::optional<JoinedCopy> opening;
    const JoinedCopy* into = joined_ ? &*joined_ : nullptr;
    for (const PreparedGroup& g : groups) {
      const auto* prepared = dynamic_cast<const PostgresPreparedValues*>(g.values.get());
      if (!prepared) return false;
      const std::string column_list = fmt::format("{}", fmt::join(g.columns, ", "));
      const std::string key = column_types_key(target, column_list);
      if (!into) {
        // Asked for (when not known) while no COPY is open.
        const ColumnTypes* types = column_types(target, column_list);
        if (!types || types->oids != prepared->types) return false;
        into = &opening.emplace(JoinedCopy{key, column_list, prepared->types, prepared->binary});
      }
      if (key != into->key || prepared->binary != into->binary || prepared->types != into->types) return false;
      parts.push_back(prepared);
    }
    if (parts.empty()) return false;
    if (opening) {
      const std::string copy_sql = copy_statement(target, opening->column_list, opening->binary, false);
      if (PQsendQuery(c_.conn, copy_sql.c_str()) != 1) {
        drain_results();
        return false;
      }
      if (!enter_copy()) return false;
      joined_ = std::move(opening);
      if (joined_->binary) joined_->sent = put_copy_data(kBinaryCopyHeader);
    }
    for (const PostgresPreparedValues* p : parts) {
      if (p->binary_refused) binary_ = false;
      std::string_view rows = p->data;
      // Each group's data is a COPY of its own: the joined one has one header and one trailer.
      if (joined_->binary) rows = rows.substr(kBinaryCopyHeader.size(), rows.size() - kBinaryCopyHeader.size() - 2);
      joined_->sent = joined_->sent && put_copy_data(rows);
    }
    return true;
  }

  BulkOutcome end_joined() override {
    if (!joined_) return BulkOutcome::not_applicable;
    bool sent = joined_->sent;
    if (sent && joined_->binary) {
      std::string trailer;
      append_big_endian(trailer, kBinaryCopyTrailer);
      sent = put_copy_data(trailer);
    }
    joined_.reset();
    return end_copy(sent);
  }

  void keep_column_types_in(std::shared_ptr<ColumnTypeNotes> notes) override { notes_ = std::move(notes); }

 private:
  static constexpr std::size_t kCopyPiece = 8 * 1024;
  // The most handed to the connection at once: data made ahead may be larger than one call takes.
  static constexpr std::size_t kCopyPut = std::size_t{1} << 20;

  struct ColumnTypes {
    std::vector<Oid> oids;
    // Every column has a binary form here.
    bool binary = false;
  };

  // The COPY that chunks joined share, from its first chunk to its end.
  struct JoinedCopy {
    std::string key;
    std::string column_list;
    std::vector<Oid> types;
    bool binary = false;
    // Every piece went out; else the COPY is undone at its end.
    bool sent = true;
  };

  bool put_copy_data(std::string_view data) {
    for (std::size_t at = 0; at < data.size(); at += kCopyPut)
      if (PQputCopyData(c_.conn, data.data() + at, static_cast<int>(std::min(kCopyPut, data.size() - at))) != 1)
        return false;
    return true;
  }

  // One COPY of the rows, in the binary form or as text; nullopt when a value has no binary form
  // here (the COPY is then abandoned unfinished, which writes nothing).
  std::optional<BulkOutcome> copy_rows(const std::string& target, const std::string& column_list,
                                       const std::vector<Oid>& types, const std::vector<RowPairs>& rows,
                                       bool binary) {
    const std::string copy_sql = copy_statement(target, column_list, binary, PQserverVersion(c_.conn) >= 120000);
    // The COPY is asked for before its rows are made, so that the server gets ready meanwhile,
    // and the rows go out in pieces as they are made, so that it reads them meanwhile. A row COPY
    // would store otherwise abandons the COPY unfinished, which writes nothing; after that the
    // rows of this session's chunks are all made before the COPY is asked for.
    bool asked = early_copy_ && PQsendQuery(c_.conn, copy_sql.c_str()) == 1;
    bool copying = false;
    data_.clear();
    if (binary) data_ += kBinaryCopyHeader;
    // The text of a value that does not hold it, in storage kept across values.
    std::string storage;
    for (const RowPairs& row : rows) {
      const CopyRow made = append_copy_row(
          data_, types, row.size(), [&row](std::size_t i) -> const json::Json& { return row[i].second; }, binary,
          storage);
      if (made != CopyRow::made) {
        if (asked) abandon_copy(copying, made == CopyRow::no_binary ? "the rows go as text" : "the rows go by statement");
        if (made == CopyRow::by_statement) {
          early_copy_ = false;
          return BulkOutcome::not_applicable;
        }
        return std::nullopt;
      }
      if (asked && data_.size() >= kCopyPiece) {
        if (!copying && !(copying = enter_copy())) return BulkOutcome::not_applicable;
        if (PQputCopyData(c_.conn, data_.data(), static_cast<int>(data_.size())) != 1) return end_copy(false);
        data_.clear();
      }
    }
    if (binary) append_big_endian(data_, kBinaryCopyTrailer);
    return finish_copy(copy_sql, asked, copying, data_);
  }

  // Sends the rest of a COPY's data and ends the COPY, which is asked for first unless it was.
  BulkOutcome finish_copy(const std::string& copy_sql, bool asked, bool copying, std::string_view data) {
    if (!asked && PQsendQuery(c_.conn, copy_sql.c_str()) != 1) {
      drain_results();
      return BulkOutcome::not_applicable;
    }
    if (!copying && !enter_copy()) return BulkOutcome::not_applicable;
    return end_copy(put_copy_data(data));
  }

  void drain_results() {
    while (PGresult* r = PQgetResult(c_.conn)) PQclear(r);
  }

  // The server's answer to the COPY asked for: ready for rows, or (a refusal) nothing to abandon.
  bool enter_copy() {
    PGresult* start = PQgetResult(c_.conn);
    const bool copying = start && PQresultStatus(start) == PGRES_COPY_IN;
    PQclear(start);
    if (!copying) drain_results();
    return copying;
  }

  // Ends the COPY: kept when every row went out, else undone.
  BulkOutcome end_copy(bool sent) {
    PQputCopyEnd(c_.conn, sent ? nullptr : "the rows could not be sent");
    PGresult* end = PQgetResult(c_.conn);
    const bool ok = sent && end && PQresultStatus(end) == PGRES_COMMAND_OK;
    PQclear(end);
    drain_results();
    if (!ok) types_.clear();
    return ok ? BulkOutcome::written : BulkOutcome::failed;
  }

  // A COPY asked for whose rows are not all sent is ended with an error, so it writes nothing.
  void abandon_copy(bool copying, const char* why) {
    if (copying || enter_copy()) {
      PQputCopyEnd(c_.conn, why);
      drain_results();
    }
  }

  // The types of the columns as the table has them, asked once per column list for the writes
  // of one turn; a failed statement has them asked again, in case the table changed.
  const ColumnTypes* column_types(const std::string& target, const std::string& column_list) {
    const std::string key = column_types_key(target, column_list);
    if (auto it = types_.find(key); it != types_.end()) return it->second ? &*it->second : nullptr;
    PGresult* res = PQexec(c_.conn, fmt::format("SELECT {} FROM {} WHERE false", column_list, target).c_str());
    std::optional<ColumnTypes> found;
    if (res && PQresultStatus(res) == PGRES_TUPLES_OK) {
      found.emplace();
      for (int i = 0; i < PQnfields(res); ++i) found->oids.push_back(PQftype(res, i));
      found->binary = all_binary(found->oids);
    }
    PQclear(res);
    auto& slot = types_[key];
    slot = std::move(found);
    if (notes_ && slot) notes_->note(key, slot->oids);
    return slot ? &*slot : nullptr;
  }

  Result<void> check(PGresult* res) {
    const ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return {};
    const char* msg = res ? PQresultErrorMessage(res) : PQerrorMessage(c_.conn);
    return make_error(secrets::mask_secrets(text::trim(msg ? msg : "")));
  }

  PgClientConnection& c_;
  std::map<std::string, std::optional<ColumnTypes>> types_;
  // The COPY text of a chunk, its storage kept for the next one.
  std::string data_;
  bool early_copy_ = true;
  bool binary_ = true;
  std::optional<JoinedCopy> joined_;
  // Where the column types found are told to the writes made ahead, if anywhere.
  std::shared_ptr<ColumnTypeNotes> notes_;
};

}  // namespace

std::unique_ptr<StatementSession> make_postgres_session(PgClientConnection& conn) {
  return std::make_unique<PostgresSession>(conn);
}

std::unique_ptr<PreparedValues> prepare_postgres_values(const std::vector<const json::Json*>& values,
                                                        std::size_t columns, const std::string& target,
                                                        const std::string& column_list, const ColumnTypeNotes& notes) {
  if (columns == 0 || values.size() % columns != 0) return nullptr;
  std::optional<std::vector<std::uint32_t>> types = notes.find(column_types_key(target, column_list));
  if (!types || types->size() != columns) return nullptr;
  auto prepared = std::make_unique<PostgresPreparedValues>();
  prepared->types = std::move(*types);
  std::string storage;
  auto make = [&values, columns, &prepared, &storage](bool binary) {
    std::string& out = prepared->data;
    out.clear();
    if (binary) out += kBinaryCopyHeader;
    for (std::size_t at = 0; at < values.size(); at += columns) {
      const json::Json* const* row = values.data() + at;
      const CopyRow made = append_copy_row(
          out, prepared->types, columns, [row](std::size_t i) -> const json::Json& { return *row[i]; }, binary,
          storage);
      if (made != CopyRow::made) return made;
    }
    if (binary) append_big_endian(out, kBinaryCopyTrailer);
    return CopyRow::made;
  };
  // As the session would: the binary form where every column has one, else (or when a value has
  // none here) text.
  prepared->binary = all_binary(prepared->types);
  CopyRow made = make(prepared->binary);
  if (made == CopyRow::no_binary) {
    prepared->binary = false;
    prepared->binary_refused = true;
    made = make(false);
  }
  if (made != CopyRow::made) return nullptr;
  return prepared;
}

}  // namespace velmora::db::sql_write
