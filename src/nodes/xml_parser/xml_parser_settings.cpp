/*
 * Reads the xml_parser config through three nested tables: the config holds flows, and each flow
 * holds fields. settings_list gives each element of a list to the reader below it, and an error at
 * any depth becomes the Result of read_xml_parser_config. No member is flagged as required here;
 * it is run_xml_parser that later refuses an empty source field or an empty list of flows. A new
 * setting needs both a struct field and a row in the matching table.
 */
#include "nodes/xml_parser/xml_parser_settings.h"

#include <array>
#include <string_view>
#include <utility>

#include "plan/settings_record_reader.h"

namespace velmora::nodes::xml_parser {

namespace {

using json::Json;
using plan::SettingsAt;
using plan::SettingsMember;

// Members by name only, in the record's order; a repeated one is refused where it is met.
constexpr plan::SettingsRecord parser_record(std::string_view name) {
  return {.name = name, .array_form = false, .walk = plan::MemberWalk::declared};
}

// defaultValue is the one optional text: xml_default_value tells an absent default, which gives
// null, from an empty one, which gives an empty text.
Result<XmlParserField> read_parser_field(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<XmlParserField>, 6> members{{
      {"name", plan::settings_text<XmlParserField, &XmlParserField::name>},
      {"type", plan::settings_text<XmlParserField, &XmlParserField::type>},
      {"xpath", plan::settings_text<XmlParserField, &XmlParserField::xpath>},
      {"transform", plan::settings_text<XmlParserField, &XmlParserField::transform>},
      {"onMissing", plan::settings_text<XmlParserField, &XmlParserField::on_missing>},
      {"defaultValue", plan::settings_optional_text<XmlParserField, &XmlParserField::default_value>},
  }};
  return plan::read_settings_record<XmlParserField>(at, v, parser_record("struct XmlParserField"), members);
}

// Must stand after read_parser_field, which is a template argument in its table.
Result<XmlParserFlow> read_parser_flow(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<XmlParserFlow>, 5> members{{
      {"id", plan::settings_text<XmlParserFlow, &XmlParserFlow::id>},
      {"label", plan::settings_text<XmlParserFlow, &XmlParserFlow::label>},
      {"xpath", plan::settings_text<XmlParserFlow, &XmlParserFlow::xpath>},
      {"isRepeating", plan::settings_bool<XmlParserFlow, &XmlParserFlow::is_repeating>},
      {"fields", plan::settings_list<XmlParserFlow, XmlParserField, &XmlParserFlow::fields, read_parser_field>},
  }};
  return plan::read_settings_record<XmlParserFlow>(at, v, parser_record("struct XmlParserFlow"), members);
}

}  // namespace

// The "/config" pointer says where the record sits in the spec, matching the value that
// spec.config() returns.
Result<XmlParserConfig> read_xml_parser_config(const plan::NodeSpec& spec) {
  static constexpr std::array<SettingsMember<XmlParserConfig>, 6> members{{
      {"sourceField", plan::settings_text<XmlParserConfig, &XmlParserConfig::source_field>},
      {"hasReject", plan::settings_bool<XmlParserConfig, &XmlParserConfig::has_reject>},
      {"flows", plan::settings_list<XmlParserConfig, XmlParserFlow, &XmlParserConfig::flows, read_parser_flow>},
      {"ignoreNamespaces", plan::settings_bool<XmlParserConfig, &XmlParserConfig::ignore_namespaces>},
      {"trimText", plan::settings_bool<XmlParserConfig, &XmlParserConfig::trim_text>},
      {"applyTypes", plan::settings_bool<XmlParserConfig, &XmlParserConfig::apply_types>},
  }};
  return plan::read_settings_record<XmlParserConfig>(SettingsAt{&spec, "/config"}, spec.config(),
                                                     parser_record("struct XmlParserConfig"), members);
}

}  // namespace velmora::nodes::xml_parser
