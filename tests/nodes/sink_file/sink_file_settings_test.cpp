// The sink_file node's settings: the refusals in their start-up order and what good settings
// derive (field mode, base64, JSON lines, the header policy, separators, the encoding, the
// partitioning).
#include "nodes/sink_file/sink_file_settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmora::nodes::sink_file {
namespace {

using json::Json;

// Flattens parsed settings into one line of text, so that a single table can hold both good
// results and refusals. The test wraps the properties of each case in a node spec, parses it, and
// compares either this line or the error with the expected text. Enums appear as their integer
// values, delimiter and quote as hex codes, and the line ending as its length, so reordering an
// enum or changing this format string means updating the table.
std::string describe_settings(const SinkFileSettings& s) {
  return fmt::format("{} field={} b64={} lines={} delim={:x} quote={:x} header={} le={} indent={} enc={} part={}:{}:{}:{}",
                     s.format_name, s.field_mode, s.base64_field, s.json_lines, static_cast<unsigned>(s.delimiter),
                     static_cast<unsigned>(s.quote), static_cast<int>(s.header_policy), s.line_ending.size(),
                     s.json_indent, s.encoding, static_cast<int>(s.partition.kind), s.partition.field,
                     s.partition.date_format, s.partition.max_bytes);
}

TEST(SinkFileSettings, GoodAndBadSettings) {
  struct Case {
    Json props;
    std::string expected;  // describe_settings, or the refusal
  };
  // Good settings come first, then refusals. A quoteChar of 'x keeps only its first character, hex
  // 27. A size of 0.5 MB becomes 0.5 * 1048576 = 524288 bytes, and 1e300 MB is clamped to the
  // largest 64-bit value instead of overflowing. Choices differ in strictness: format ' TSV '
  // passes despite spaces and capitals, while mode 'Append' and partition 'Field' are refused for
  // their capital. Append is refused for an XML document but accepted for XML in raw_field mode.
  const Case cases[] = {
      {Json::object(), "csv field=false b64=false lines=false delim=2c quote=22 header=0 le=1 indent=0 enc=utf-8 part=0:::0"},
      {{{"format", " TSV "}, {"writeHeader", "auto"}, {"lineEnding", "crlf"}},
       "tsv field=false b64=false lines=false delim=9 quote=22 header=2 le=2 indent=0 enc=utf-8 part=0:::0"},
      {{{"delimiter", "\\t"}, {"quoteChar", "'x"}, {"writeHeader", "false"}},
       "csv field=false b64=false lines=false delim=9 quote=27 header=1 le=1 indent=0 enc=utf-8 part=0:::0"},
      {{{"format", "json"}, {"jsonStructure", "lines"}, {"jsonIndent", "4"}, {"encoding", "UTF_16"}},
       "json field=false b64=false lines=true delim=2c quote=22 header=0 le=1 indent=4 enc=utf-16 part=0:::0"},
      {{{"format", "binary"}, {"writeMode2", "rows"}},
       "binary field=true b64=true lines=false delim=2c quote=22 header=0 le=1 indent=0 enc=utf-8 part=0:::0"},
      {{{"format", "xml"}, {"writeMode2", "raw_field"}, {"rawEncoding", "base64"}, {"mode", "append"}},
       "xml field=true b64=true lines=false delim=2c quote=22 header=0 le=1 indent=0 enc=utf-8 part=0:::0"},
      {{{"partition", "date"}, {"partitionGranularity", "hour"}},
       "csv field=false b64=false lines=false delim=2c quote=22 header=0 le=1 indent=0 enc=utf-8 part=2:created_at:%Y-%m-%d_%H:0"},
      {{{"partition", "size"}, {"partitionMaxMb", "0.5"}},
       "csv field=false b64=false lines=false delim=2c quote=22 header=0 le=1 indent=0 enc=utf-8 part=3:::524288"},
      {{{"partition", "size"}, {"partitionMaxMb", "1e300"}},
       "csv field=false b64=false lines=false delim=2c quote=22 header=0 le=1 indent=0 enc=utf-8 part=3:::18446744073709551615"},
      {{{"format", "pdf"}},
       "format 'pdf' cannot be written: choose CSV, TSV, Excel, JSON, JSON Lines or XML (or the value of a field: HTML, "
       "text, Excel from base64, binary)"},
      {{{"mode", "Append"}}, "unknown write mode 'Append'"},
      {{{"format", "xml"}, {"mode", "append"}}, "'Append' cannot extend an XML document: choose another write mode"},
      {{{"format", "excel"}, {"mode", "append"}}, "'Append' cannot extend an Excel file: choose another write mode"},
      {{{"format", "json"}, {"mode", "append"}},
       "'Append' cannot extend a JSON array: choose 'One line per object', JSON Lines or another write mode"},
      {{{"encoding", "utf-16be"}}, "unsupported encoding 'utf-16be' (use utf-8, utf-16, iso-8859-1, windows-1252 or ascii)"},
      {{{"partition", "field"}}, "partition by field: choose the partition field"},
      {{{"partition", "size"}, {"partitionMaxMb", "-1"}}, "partition by size: set the maximum file size (MB)"},
      {{{"partition", "size"}, {"partitionMaxMb", "lots"}}, "partition by size: set the maximum file size (MB)"},
      {{{"format", "excel"}, {"partition", "size"}, {"partitionMaxMb", "2"}}, "partition by size is not available for Excel"},
      {{{"partition", "Field"}}, "unknown partitioning 'Field'"},
      {{{"fileColumns", "{"}}, "invalid field mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.props.dump());
    auto spec = plan::read_node_spec(Json{{"props", c.props}});
    // A spec that cannot be read ends the whole test, not just this case, because the next line
    // dereferences it.
    ASSERT_TRUE(spec.ok());
    auto s = read_sink_file_settings(*spec);
    const std::string got = s ? describe_settings(*s) : s.error();
    // Only the beginning has to match, so a refusal may carry details after the expected text, as
    // for the broken JSON in fileColumns. A result shorter than expected still fails.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
  }
}

}  // namespace
}  // namespace velmora::nodes::sink_file
