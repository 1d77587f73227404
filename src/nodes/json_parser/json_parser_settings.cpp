#include "nodes/json_parser/json_parser_settings.h"

#include <array>
#include <utility>

#include "plan/settings_record_reader.h"

namespace velmora::nodes::json_parser {
namespace {

using json::Json;
using plan::SettingsAt;
using plan::SettingsMember;

Result<void> parser_default_member(const SettingsAt& at, const Json& v, JsonParserField& out) {
  return plan::settings_optional_text<JsonParserField, &JsonParserField::default_value>(at, v, out);
}

Result<JsonParserField> read_parser_field(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<JsonParserField>, 6> members{{
      {"name", plan::settings_text<JsonParserField, &JsonParserField::name>},
      {"type", plan::settings_text<JsonParserField, &JsonParserField::type>},
      {"jsonPath", plan::settings_text<JsonParserField, &JsonParserField::json_path>},
      {"transform", plan::settings_text<JsonParserField, &JsonParserField::transform>},
      {"onMissing", plan::settings_text<JsonParserField, &JsonParserField::on_missing>},
      {"defaultValue", parser_default_member},
  }};
  return plan::read_settings_record<JsonParserField>(at, v, "struct JsonParserField", members);
}

Result<void> parser_fields_member(const SettingsAt& at, const Json& v, JsonParserFlow& out) {
  auto list = plan::read_settings_list<JsonParserField>(at, v, read_parser_field);
  if (!list) return std::move(list).take_error();
  out.fields = std::move(*list);
  return {};
}

Result<void> parser_parent_fields_member(const SettingsAt& at, const Json& v, JsonParserFlow& out) {
  auto list = plan::read_settings_list<std::string>(at, v, [](const SettingsAt&, const Json& e) -> Result<std::string> {
    if (!e.is_string()) return make_error(json::invalid_type(json::describe(e), "a string"));
    return e.get<std::string>();
  });
  if (!list) return std::move(list).take_error();
  out.parent_fields = std::move(*list);
  return {};
}

Result<JsonParserFlow> read_parser_flow(const SettingsAt& at, const Json& v) {
  static constexpr std::array<SettingsMember<JsonParserFlow>, 7> members{{
      {"id", plan::settings_text<JsonParserFlow, &JsonParserFlow::id>},
      {"label", plan::settings_text<JsonParserFlow, &JsonParserFlow::label>},
      {"jsonPath", plan::settings_text<JsonParserFlow, &JsonParserFlow::json_path>},
      {"isArray", plan::settings_bool<JsonParserFlow, &JsonParserFlow::is_array>},
      {"mergeParent", plan::settings_bool<JsonParserFlow, &JsonParserFlow::merge_parent>},
      {"parentFields", parser_parent_fields_member},
      {"fields", parser_fields_member},
  }};
  return plan::read_settings_record<JsonParserFlow>(at, v, "struct JsonParserFlow", members);
}

Result<void> parser_flows_member(const SettingsAt& at, const Json& v, JsonParserConfig& out) {
  auto list = plan::read_settings_list<JsonParserFlow>(at, v, read_parser_flow);
  if (!list) return std::move(list).take_error();
  out.flows = std::move(*list);
  return {};
}

}  // namespace

Result<JsonParserConfig> read_json_parser_config(const plan::NodeSpec& spec) {
  static constexpr std::array<SettingsMember<JsonParserConfig>, 3> members{{
      {"sourceField", plan::settings_text<JsonParserConfig, &JsonParserConfig::source_field>},
      {"hasReject", plan::settings_bool<JsonParserConfig, &JsonParserConfig::has_reject>},
      {"flows", parser_flows_member},
  }};
  return plan::read_settings_record<JsonParserConfig>(SettingsAt{&spec, "/config"}, spec.config(),
                                                      "struct JsonParserConfig", members);
}

}  // namespace velmora::nodes::json_parser
