#include "nodes/source_ftp/source_ftp_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"

namespace velmora::nodes::source_ftp {
namespace {

using connectors::RemoteFileEntry;

// An envelope with the props and, unless told otherwise, an empty resource.
plan::NodeSpec spec_with_props(std::string_view props_json, std::string_view resource_json = "{}") {
  std::string text = std::string(R"({"props":)") + std::string(props_json);
  if (!resource_json.empty()) text += std::string(R"(,"resource":)") + std::string(resource_json);
  auto doc = json::parse(text + "}");
  EXPECT_TRUE(doc.ok()) << props_json;
  auto spec = plan::read_node_spec(doc.ok() ? *doc : json::Json());
  EXPECT_TRUE(spec.ok());
  return spec.ok() ? *spec : plan::NodeSpec();
}

Result<SourceFtpSettings> settings(std::string_view props_json) {
  return read_source_ftp_settings(spec_with_props(props_json));
}

TEST(SourceFtpSettings, DefaultsAndEveryPropRead) {
  auto s = settings("{}");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->remote_path, "/");
  EXPECT_EQ(s->file_format, "csv");
  EXPECT_EQ(s->encoding, "utf-8");
  EXPECT_EQ(s->compression, "none");
  EXPECT_EQ(s->file_order, "name_asc");
  EXPECT_EQ(s->after_fetch, "leave");
  EXPECT_EQ(s->on_file_error, "skip");
  EXPECT_FALSE(s->file_pattern.has_value());
  EXPECT_EQ(s->poll_interval, 30u);
  EXPECT_EQ(s->max_files, 0u);
  EXPECT_FALSE(s->recursive || s->list_files || s->watch || s->continuous);

  auto spec = spec_with_props(
      R"({"fileFormat":" CSV ","compression":"gzip","afterFetch":"move","archivePath":" /done ",
          "onFileError":"move_error","errorPath":"/err","filePattern":" *.csv ","remotePath":"  ",
          "recursive":"yes","outputMode":"list_files","fetchMode":"continuous","pollInterval":"6",
          "encoding":"latin1","fileOrder":"size_asc","maxFiles":"10"})");
  auto full = read_source_ftp_settings(spec);
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->file_format, "csv");
  EXPECT_EQ(full->compression, "gzip");
  EXPECT_EQ(full->archive_path, "/done");
  EXPECT_EQ(full->error_path, "/err");
  EXPECT_EQ(full->file_pattern, "*.csv");
  EXPECT_EQ(full->remote_path, "/");
  EXPECT_TRUE(full->recursive && full->list_files && full->continuous);
  EXPECT_FALSE(full->watch);
  EXPECT_EQ(full->poll_interval, 6u);
  EXPECT_EQ(full->encoding, "latin1");
  EXPECT_EQ(full->file_order, "size_asc");
  EXPECT_EQ(full->max_files, 10u);
  EXPECT_NE(plan::unused_props_line(spec, "source_ftp", "n").find("all used"), std::string::npos);
}

TEST(SourceFtpSettings, RefusalsInTheirOrder) {
  const std::string format_tail = "' is not available — choose raw, text, CSV, TSV, Excel, JSON, JSON Lines, XML or binary";
  struct Case {
    const char* props;
    std::string message;
  } cases[] = {
      {R"({"fileFormat":"ndjson"})", "format 'ndjson" + format_tail},
      {R"({"fileFormat":"TXT"})", "format 'txt" + format_tail},
      {R"({"compression":"GZIP"})", "compression 'GZIP' is not supported (use none, gzip or zip)"},
      {R"({"compression":"bz2","fileFormat":"pdf"})", "format 'pdf" + format_tail},
      {R"({"afterFetch":"move","archivePath":"   "})", "'Move' after processing needs the archive directory"},
      {R"({"onFileError":"move_error"})", "'Move to error directory' needs the error directory"},
      {R"({"afterFetch":"move","onFileError":"move_error"})", "'Move' after processing needs the archive directory"},
  };
  for (const Case& c : cases) {
    auto s = settings(c.props);
    ASSERT_FALSE(s.ok()) << c.props;
    EXPECT_EQ(s.error(), c.message) << c.props;
  }
  EXPECT_TRUE(settings(R"({"afterFetch":"delete"})").ok());
  EXPECT_TRUE(settings(R"({"afterFetch":"Move"})").ok());  // only the exact text needs a path
}

TEST(SourceFtpSettings, NumbersAndModes) {
  struct Case {
    const char* props;
    std::uint64_t poll;
    std::uint64_t max_files;
    bool watch;
    bool continuous;
  } cases[] = {
      {R"({"pollInterval":0})", 5, 0, false, false},
      {R"({"pollInterval":3})", 5, 0, false, false},
      {R"({"pollInterval":"5"})", 5, 0, false, false},
      {R"({"pollInterval":6})", 6, 0, false, false},
      {R"({"pollInterval":"abc"})", 30, 0, false, false},
      {R"({"pollInterval":-1,"maxFiles":-1})", 30, 0, false, false},
      {R"({"maxFiles":"+10"})", 30, 10, false, false},
      {R"({"maxFiles":2.5})", 30, 0, false, false},
      {R"({"fetchMode":"watch"})", 30, 0, true, false},
      {R"({"fetchMode":"Watch"})", 30, 0, false, false},
      {R"({"fetchMode":"continuous"})", 30, 0, false, true},
  };
  for (const Case& c : cases) {
    auto s = settings(c.props);
    ASSERT_TRUE(s.ok()) << c.props;
    EXPECT_EQ(s->poll_interval, c.poll) << c.props;
    EXPECT_EQ(s->max_files, c.max_files) << c.props;
    EXPECT_EQ(s->watch, c.watch) << c.props;
    EXPECT_EQ(s->continuous, c.continuous) << c.props;
  }
}

TEST(SourceFtpSettings, ResourceStateFileAndReaderFormat) {
  struct Case {
    const char* name;
    const char* props;
    const char* resource;  // "": the envelope has none
    std::string refusal;
    std::uint64_t connect_timeout;
    std::string state_file;
    std::string reader;  // "none", "{format} with {n} fields", or the reader format's refusal
    std::string unused;  // the end of the unused-props line
  };
  const std::string bad_fields = "invalid fields schema: invalid type: integer `7`, expected a sequence";
  const Case cases[] = {
      {"no resource", "{}", "", std::string(kNoFtpResource), 0, "", "", ""},
      {"a resource that is no object", R"({"compression":"bz2"})", R"("conn")", std::string(kNoFtpResource), 0, "", "",
       ""},
      {"defaults", "{}", "{}", "", 30, "", "csv with 0 fields", "0 props received, all used"},
      {"the resource's time limit", "{}", R"({"connectTimeout":12})", "", 12, "", "csv with 0 fields",
       "0 props received, all used"},
      {"the prop's time limit over it", R"({"connectTimeout":"7"})", R"({"connectTimeout":12})", "", 7, "",
       "csv with 0 fields", "1 props received, all used"},
      {"a zero prop keeps the resource's", R"({"connectTimeout":0})", R"({"connectTimeout":12})", "", 12, "",
       "csv with 0 fields", "1 props received, all used"},
      {"state file trimmed", R"({"stateFile":" orders.json "})", "{}", "", 30, "orders.json", "csv with 0 fields",
       "1 props received, all used"},
      {"raw files: no reader, its props unread", R"({"fileFormat":"raw","fields":[{"name":"id","type":"int"}]})", "{}",
       "", 30, "", "none", "2 props received, unused: fields"},
      {"list mode: no reader", R"({"outputMode":"list_files","delimiter":";"})", "{}", "", 30, "", "none",
       "2 props received, unused: delimiter"},
      {"declared fields only for tabular formats", R"({"fileFormat":"JSON","fields":[{"name":"id","type":"int"}]})",
       "{}", "", 30, "", "json with 0 fields", "2 props received, all used"},
      {"tabular format keeps them", R"({"fields":[{"name":"id","type":"int"}],"delimiter":";"})", "{}", "", 30, "",
       "csv with 1 fields", "2 props received, all used"},
      {"bad fields refused at their own step", R"({"fields":7})", "{}", "", 30, "", bad_fields,
       "1 props received, all used"},
      {"bad fields unread in list mode", R"({"fields":7,"outputMode":"list_files"})", "{}", "", 30, "", "none",
       "2 props received, unused: fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plan::NodeSpec spec = spec_with_props(c.props, c.resource);
    auto s = read_source_ftp_settings(spec);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s->resource.connect_timeout, c.connect_timeout);
    EXPECT_EQ(s->state_file, c.state_file);
    std::string reader = !s->reader_format    ? s->reader_format.error()
                         : !*s->reader_format ? "none"
                                              : (*s->reader_format)->format + " with " +
                                                    std::to_string((*s->reader_format)->fields.size()) + " fields";
    EXPECT_EQ(reader, c.reader);
    EXPECT_EQ(plan::unused_props_line(spec, "source_ftp", "n"), "[spec][source_ftp] n: " + c.unused);
  }
}

RemoteFileEntry entry(std::string path, std::uint64_t size, std::optional<std::string> modified) {
  std::string name = path.substr(path.rfind('/') + 1);
  return RemoteFileEntry{std::move(name), std::move(path), std::move(modified), size, false};
}

std::vector<std::string> sorted_paths(std::vector<RemoteFileEntry> entries, std::string_view order) {
  sort_remote_files(entries, order);
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(e.path);
  return paths;
}

TEST(SortRemoteFiles, EveryOrder) {
  const std::vector<RemoteFileEntry> listing = {
      entry("/in/b.csv", 30, "2024-03-01T00:00:00+00:00"),
      entry("/in/a.csv", 10, std::nullopt),
      entry("/in/B.csv", 10, "2024-01-01T00:00:00+00:00"),
      entry("/in/sub/c.csv", 5, "2024-02-01T00:00:00+00:00"),
      entry("/in/\xC3\xA9.csv", 20, std::nullopt),
  };
  using V = std::vector<std::string>;
  const V by_name = {"/in/B.csv", "/in/a.csv", "/in/b.csv", "/in/sub/c.csv", "/in/\xC3\xA9.csv"};
  EXPECT_EQ(sorted_paths(listing, "name_asc"), by_name);
  EXPECT_EQ(sorted_paths(listing, "size_desc"), by_name);
  EXPECT_EQ(sorted_paths(listing, "NAME_DESC"), by_name);
  EXPECT_EQ(sorted_paths(listing, ""), by_name);
  EXPECT_EQ(sorted_paths(listing, "name_desc"),
            (V{"/in/\xC3\xA9.csv", "/in/sub/c.csv", "/in/b.csv", "/in/a.csv", "/in/B.csv"}));
  // Entries without a time come last in both directions, in their listing order.
  EXPECT_EQ(sorted_paths(listing, "date_asc"),
            (V{"/in/B.csv", "/in/sub/c.csv", "/in/b.csv", "/in/a.csv", "/in/\xC3\xA9.csv"}));
  EXPECT_EQ(sorted_paths(listing, "date_desc"),
            (V{"/in/b.csv", "/in/sub/c.csv", "/in/B.csv", "/in/a.csv", "/in/\xC3\xA9.csv"}));
  EXPECT_EQ(sorted_paths(listing, "size_asc"),
            (V{"/in/sub/c.csv", "/in/B.csv", "/in/a.csv", "/in/\xC3\xA9.csv", "/in/b.csv"}));

  // Equal keys keep the listing order.
  const std::vector<RemoteFileEntry> same_time = {entry("/z", 1, "t"), entry("/a", 1, "t")};
  EXPECT_EQ(sorted_paths(same_time, "date_asc"), (V{"/z", "/a"}));
}

TEST(AddFileInfoFields, SetsFourFieldsReplacingInPlace) {
  plan::Row row = plan::new_empty_row();
  plan::put_row_field(row, "_filename", plan::Value::string("old"));
  plan::put_row_field(row, "id", plan::Value::integer(1));
  add_file_info_fields(row, "orders.csv", entry("/in/orders.csv.gz", 42, std::nullopt));
  ASSERT_EQ(row.names(), (std::vector<std::string>{"_filename", "id", "_filepath", "_filesize", "_modified_at"}));
  EXPECT_EQ(row.values[0], plan::Value::string("orders.csv"));
  EXPECT_EQ(row.values[2], plan::Value::string("/in/orders.csv.gz"));
  EXPECT_EQ(row.values[3], plan::Value::integer(42));
  EXPECT_TRUE(row.values[4].is_null());

  plan::Row dated = plan::new_empty_row();
  add_file_info_fields(dated, "a", entry("/a", 0, "2024-01-01T00:00:00+00:00"));
  EXPECT_EQ(dated.values[3], plan::Value::string("2024-01-01T00:00:00+00:00"));
}

TEST(ReadFtpFileFormat, FieldDeclarationsOnlyForTabularFormats) {
  const char* props = R"({"fields":[{"name":"id","type":"int"}],"limit":"7"})";
  for (const char* format : {"csv", "TSV", "excel"}) {
    auto spec = read_ftp_file_format(spec_with_props(props), format);
    ASSERT_TRUE(spec.ok()) << format << spec.error();
    EXPECT_EQ(spec->format, text::ascii_lower(format));
    EXPECT_EQ(spec->fields.size(), 1u) << format;
    EXPECT_EQ(spec->limit, 7u);
  }
  for (const char* format : {"json", "jsonl", "xml", "text", "binary"}) {
    auto spec = read_ftp_file_format(spec_with_props(props), format);
    ASSERT_TRUE(spec.ok()) << format << spec.error();
    EXPECT_TRUE(spec->fields.empty()) << format;
  }
  auto unknown = read_ftp_file_format(spec_with_props("{}"), "Parquet");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "format 'parquet' is not available");
  auto bad_fields = read_ftp_file_format(spec_with_props(R"({"fields":7})"), "csv");
  ASSERT_FALSE(bad_fields.ok());
  EXPECT_TRUE(bad_fields.error().starts_with("invalid fields schema")) << bad_fields.error();
}

}  // namespace
}  // namespace velmora::nodes::source_ftp
