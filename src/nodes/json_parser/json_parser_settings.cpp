#include "nodes/json_parser/json_parser_settings.h"

#include <array>
#include <utility>

#include "plan/settings_record_reader.h"

namespace velmora::nodes::json_parser {
namespace {

using json::Json;
using plan::SettingsAt;
using plan::SettingsMember;

Result<JsonParserField> read_parser_field(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<JsonParserField>, 6> members{{
      {"name", plan::settings_text<JsonParserField, &JsonParserField::name>},
      {"type", plan::settings_text<JsonParserField, &JsonParserField::type>},
      {"jsonPath", plan::settings_text<JsonParserField, &JsonParserField::json_path>},
      {"transform", plan::settings_text<JsonParserField, &JsonParserField::transform>},
      {"onMissing", plan::settings_text<JsonParserField, &JsonParserField::on_missing>},
      {"defaultValue", plan::settings_optional_text<JsonParserField, &JsonParserField::default_value>},
  }};
  return plan::read_settings_record<JsonParserField>(at, v, {.name = "struct JsonParserField"}, members);
}

Result<JsonParserFlow> read_parser_flow(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<JsonParserFlow>, 7> members{{
      {"id", plan::settings_text<JsonParserFlow, &JsonParserFlow::id>},
      {"label", plan::settings_text<JsonParserFlow, &JsonParserFlow::label>},
      {"jsonPath", plan::settings_text<JsonParserFlow, &JsonParserFlow::json_path>},
      {"isArray", plan::settings_bool<JsonParserFlow, &JsonParserFlow::is_array>},
      {"mergeParent", plan::settings_bool<JsonParserFlow, &JsonParserFlow::merge_parent>},
      {"parentFields", plan::settings_list<JsonParserFlow, std::string, &JsonParserFlow::parent_fields,
                                            plan::read_settings_string>},
      {"fields", plan::settings_list<JsonParserFlow, JsonParserField, &JsonParserFlow::fields, read_parser_field>},
  }};
  return plan::read_settings_record<JsonParserFlow>(at, v, {.name = "struct JsonParserFlow"}, members);
}

}  // namespace

Result<JsonParserConfig> read_json_parser_config(const plan::NodeSpec& spec) {
  static constexpr std::array<SettingsMember<JsonParserConfig>, 3> members{{
      {"sourceField", plan::settings_text<JsonParserConfig, &JsonParserConfig::source_field>},
      {"hasReject", plan::settings_bool<JsonParserConfig, &JsonParserConfig::has_reject>},
      {"flows", plan::settings_list<JsonParserConfig, JsonParserFlow, &JsonParserConfig::flows, read_parser_flow>},
  }};
  return plan::read_settings_record<JsonParserConfig>(SettingsAt{&spec, "/config"}, spec.config(),
                                                      {.name = "struct JsonParserConfig"}, members);
}

}  // namespace velmora::nodes::json_parser
