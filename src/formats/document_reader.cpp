#include "formats/document_reader.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "base/numbers.h"
#include "base/text.h"
#include "formats/delimited_reader.h"
#include "formats/line_source.h"
#include "formats/text_decoding.h"
#include "plan/row_storage_pool.h"
#include "runtime/blocking_pool.h"
#include "runtime/serial_executor.h"
#include "runtime/runtime.h"

namespace velmora::formats {

using plan::Row;
using plan::Value;

namespace {

const plan::RowSchemaPtr& document_row_schema() {
  static const plan::RowSchemaPtr schema = plan::build_row_schema({"raw", "content"});
  return schema;
}

plan::Row document_row_with_raw(json::Json&& value, std::string&& raw) {
  std::vector<Value> values = plan::values_with_room(2);
  values.push_back(Value::string(std::move(raw)));
  values.push_back(Value::json(std::move(value)));
  return Row(document_row_schema(), std::move(values));
}

std::string path_error(std::string_view path, std::string_view detail) {
  return "JSON path '" + std::string(path) + "': " + std::string(detail);
}

Result<const json::Json*> step_key(const json::Json* current, std::string_view key, std::string_view path) {
  if (current->is_object()) {
    auto it = current->find(std::string(key));
    if (it != current->end()) return &*it;
  }
  return make_error(path_error(path, "no '" + std::string(key) + "' key"));
}

Result<const json::Json*> step_index(const json::Json* current, std::string_view part, std::string_view path) {
  std::string_view digits = part;
  while (digits.ends_with(']')) digits.remove_suffix(1);
  auto index = numbers::parse_u64(text::trim(digits));
  if (!index) return make_error(path_error(path, "bad index '[" + std::string(part) + "'"));
  if (!current->is_array() || *index >= current->size())
    return make_error(path_error(path, "index " + std::to_string(*index) + " out of range"));
  return &(*current)[static_cast<std::size_t>(*index)];
}

// The whole file decoded by the spec's encoding.
Result<std::string> read_decoded_file(const std::string& path, const FileFormatSpec& spec) {
  auto bytes = read_whole_file(path, "cannot read ");
  if (!bytes) return std::move(bytes).take_error();
  return decode_text_bytes(*bytes, spec.encoding);
}

// A printable ASCII byte other than the space: never part of white space.
constexpr bool is_plain_byte(char c) { return c > ' ' && c < 0x7F; }

// One line as a row, nothing for a blank line, or the failure that ends the read. The row's
// list of values comes from `storage`: the lists of spent rows, filled again, so that neither
// the list nor a short raw text is allocated here and freed by the thread that drops the row.
Result<std::optional<Row>> json_line_row(std::string_view line, std::uint64_t number, plan::RowStorageSource& storage) {
  // A line that starts with a brace or another plain byte holds more than white space; the
  // full test decodes what it meets.
  if (line.empty() || !is_plain_byte(line.front())) {
    if (text::is_blank(line)) return std::optional<Row>();
  }
  // The document and its holder in one block: one allocation for the reading thread, one
  // release for the thread that drops the row.
  json::DocumentBlockScope block_scope;
  // Most lines are records written compact: the document keeps the line and is read whole
  // only if something needs more than its members.
  json::PlainCompactMembers members;
  if (json::is_plain_compact(line, members)) {
    std::optional<Row> row(std::in_place, document_row_schema());
    std::vector<Value>& values = row->values;
    storage.take_into(values, 2);
    plan::assign_text(values[0], line);
    values[1].set_json_of_plain_compact(line, &members);
    return row;
  }
  bool line_is_compact = false;
  auto value = json::parse(line, line_is_compact);
  if (!value) return make_error("line " + std::to_string(number) + " is not valid JSON: " + value.error());
  // The list is taken straight into the row: one moved in would be one more list to drop.
  std::optional<Row> row(std::in_place, document_row_schema());
  std::vector<Value>& values = row->values;
  storage.take_into(values, 2);
  // Most lines are written compact already: then they are the raw text.
  if (line_is_compact) {
    plan::assign_text(values[0], line);
  } else {
    std::string raw;
    // Seldom longer than the line it was read from.
    raw.reserve(line.size());
    json::write_compact(*value, raw);
    values[0] = Value::string(std::move(raw));
  }
  values[1] = Value::json(std::move(*value));
  return row;
}

// Reading the lines is cheap, making rows of them is not: the reading thread gathers lines
// in chunks, jobs on the blocking pool make their rows, and the reading thread delivers them
// in the file's order. A bad line ends its chunk; its failure comes after the rows before it,
// as when one thread does it all. A chunk also ends at a MiB of text, so that long lines
// hold no more memory in flight than a few chunks of short ones. Every chunk costs a job on the
// pool and a wake of the reading thread: with short lines those cost more than the rows of a
// small chunk take to make, so a chunk holds a thousand of them.
constexpr std::size_t kJsonChunkLines = 1024;
constexpr std::size_t kJsonChunkBytes = std::size_t{1} << 20;
constexpr std::size_t kJsonChunksInFlight = 3;

class JsonLinesChunk {
 public:
  // Room for the lines of a chunk like the last one, so that its text and spans are not
  // copied over and over as they grow.
  // `storage`: where the rows' value lists come from, handed from chunk to chunk by the reading
  // thread (a source is not shared between threads).
  JsonLinesChunk(std::size_t expected_bytes, plan::RowStorageSource storage) : storage_(std::move(storage)) {
    spans_.reserve(kJsonChunkLines);
    bytes_.reserve(std::min(expected_bytes, kJsonChunkBytes));
  }
  std::size_t bytes() const { return bytes_.size(); }
  bool full() const { return spans_.size() == kJsonChunkLines || bytes_.size() >= kJsonChunkBytes; }
  bool empty() const { return spans_.empty(); }
  void add(std::string_view line, std::uint64_t number) {
    spans_.push_back({bytes_.size(), line.size(), number});
    bytes_.append(line);
  }

  // On a pool thread.
  void make_rows() {
    try {
      rows_.reserve(spans_.size());
      for (const Span& span : spans_) {
        auto row = json_line_row(std::string_view(bytes_).substr(span.offset, span.size), span.number, storage_);
        if (!row) {
          failure_ = std::move(row).take_error();
          break;
        }
        if (*row) rows_.push_back(std::move(**row));
      }
    } catch (...) {
      fault_ = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    done_ = true;
    ready_.notify_one();
  }

  // On the reading thread: false once the delivery is closed; the chunk's failure after its rows.
  Result<bool> deliver(RowDelivery& delivery) {
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return done_; });
    }
    if (fault_) std::rethrow_exception(fault_);
    for (Row& row : rows_)
      if (!delivery.deliver(std::move(row))) return false;
    if (failure_) return std::move(*failure_);
    return true;
  }
  // On the reading thread, once delivered: the source, for the next chunk.
  plan::RowStorageSource take_storage() { return std::move(storage_); }

 private:
  struct Span {
    std::size_t offset;
    std::size_t size;
    std::uint64_t number;
  };
  std::string bytes_;
  std::vector<Span> spans_;
  std::vector<Row> rows_;
  plan::RowStorageSource storage_;
  std::optional<Error> failure_;
  std::exception_ptr fault_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool done_ = false;
};

Result<void> read_json_line_chunks(LineSource& source, std::uint64_t skip, RowDelivery& delivery,
                                   runtime::BlockingPool& pool) {
  // This thread hands over rows and keeps the pool fed: were it also to take the rows through
  // the stages downstream, the pool would wait for it.
  runtime::SerialHelpDeclined keeps_feeding_the_pool;
  std::deque<std::shared_ptr<JsonLinesChunk>> in_flight;
  // The sources of delivered chunks, for the next ones: as many as chunks are in flight.
  std::vector<plan::RowStorageSource> spare_storage;
  auto next_storage = [&spare_storage] {
    if (spare_storage.empty()) return plan::RowStorageSource();
    plan::RowStorageSource storage = std::move(spare_storage.back());
    spare_storage.pop_back();
    return storage;
  };
  auto chunk = std::make_shared<JsonLinesChunk>(0, next_storage());
  auto submit = [&] {
    pool.submit(runtime::BlockingJob([chunk] { chunk->make_rows(); }));
    const std::size_t bytes = chunk->bytes();
    in_flight.push_back(std::move(chunk));
    chunk = std::make_shared<JsonLinesChunk>(bytes, next_storage());
  };
  // The oldest chunk delivered: false when the read ends here (the delivery closed).
  auto deliver_oldest = [&]() -> Result<bool> {
    std::shared_ptr<JsonLinesChunk> oldest = std::move(in_flight.front());
    in_flight.pop_front();
    auto delivered = oldest->deliver(delivery);
    spare_storage.push_back(oldest->take_storage());
    return delivered;
  };

  if (!delivery.open()) return {};
  Result<void> ending;  // the source's failure, once the rows of the lines before it are out
  std::string_view line;
  for (std::uint64_t number = 1;; ++number) {
    auto got = next_line_view(source, line);
    if (!got) {
      ending = std::move(got).take_error();
      break;
    }
    if (!*got) break;
    if (number <= skip) continue;
    chunk->add(line, number);
    if (!chunk->full()) continue;
    submit();
    if (in_flight.size() < kJsonChunksInFlight) continue;
    auto go_on = deliver_oldest();
    if (!go_on) return std::move(go_on).take_error();
    if (!*go_on) return {};
  }
  if (!chunk->empty()) submit();
  while (!in_flight.empty()) {
    auto go_on = deliver_oldest();
    if (!go_on) return std::move(go_on).take_error();
    if (!*go_on) return {};
  }
  return ending;
}

}  // namespace

plan::Row json_document_row(json::Json value) {
  std::string raw = json::to_compact(value);
  return document_row_with_raw(std::move(value), std::move(raw));
}

Result<const json::Json*> select_json_path(const json::Json& document, std::string_view path) {
  std::string_view rest = text::trim(path);
  if (rest.starts_with('$')) rest.remove_prefix(1);
  const json::Json* current = &document;
  while (!rest.empty()) {
    std::size_t dot = rest.find('.');
    std::string_view segment = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    if (segment.empty()) continue;
    std::size_t bracket = segment.find('[');
    std::string_view key = segment.substr(0, bracket);
    if (!key.empty()) {
      auto next = step_key(current, key, path);
      if (!next) return next;
      current = *next;
    }
    while (bracket != std::string_view::npos) {
      std::size_t following = segment.find('[', bracket + 1);
      std::string_view part = segment.substr(bracket + 1, following == std::string_view::npos
                                                              ? std::string_view::npos
                                                              : following - bracket - 1);
      auto next = step_index(current, part, path);
      if (!next) return next;
      current = *next;
      bracket = following;
    }
  }
  return current;
}

Result<void> read_json_document(const std::string& path, const FileFormatSpec& spec, std::uint64_t& remaining,
                                const FileRowCallback& on_row) {
  auto text = read_decoded_file(path, spec);
  if (!text) return std::move(text).take_error();
  auto document = json::parse(*text);
  if (!document) return make_error("'" + path + "' is not valid JSON: " + document.error());
  auto target = select_json_path(*document, spec.json_path);
  if (!target) return std::move(target).take_error();
  RowDelivery delivery(remaining, on_row);
  if (!delivery.open()) return {};
  if ((*target)->is_array() && !spec.json_one_record) {
    for (const auto& element : **target)
      if (!delivery.deliver(json_document_row(element))) break;
    return {};
  }
  delivery.deliver(json_document_row(**target));
  return {};
}

Result<void> read_json_lines(const std::string& path, const FileFormatSpec& spec, std::uint64_t& remaining,
                             const FileRowCallback& on_row) {
  RowDelivery delivery(remaining, on_row);
  if (runtime::Runtime* rt = runtime::Runtime::current_or_null()) {
    auto opened = open_line_source(path, spec.encoding);
    if (!opened) return std::move(opened).take_error();
    return read_json_line_chunks(*opened, spec.skip_rows, delivery, rt->blocking_pool());
  }
  plan::RowStorageSource storage;
  return read_numbered_lines(path, spec.encoding, spec.skip_rows, delivery,
                             [&storage](std::string_view line, std::uint64_t number) {
                               return json_line_row(line, number, storage);
                             });
}

Result<void> read_xml_document(const std::string& path, const FileFormatSpec& spec, std::uint64_t& remaining,
                               const FileRowCallback& on_row) {
  auto text = read_decoded_file(path, spec);
  if (!text) return std::move(text).take_error();
  static const plan::RowSchemaPtr schema = plan::build_row_schema({"content"});
  RowDelivery delivery(remaining, on_row);
  if (!delivery.open()) return {};
  std::vector<Value> values;
  values.push_back(Value::string(std::move(*text)));
  delivery.deliver(Row(schema, std::move(values)));
  return {};
}

}  // namespace velmora::formats
