#include "nodes/xml_parser/xml_parser_settings.h"

#include <array>
#include <string_view>
#include <utility>

#include "nodes/xml_parser/xml_config_record.h"

namespace velmora::nodes::xml_parser {

namespace {

using json::Json;

constexpr std::array<std::string_view, 6> kXmlParserFieldMembers = {"name",      "type",      "xpath",
                                                                    "transform", "onMissing", "defaultValue"};
constexpr std::array<std::string_view, 5> kXmlParserFlowMembers = {"id", "label", "xpath", "isRepeating", "fields"};
constexpr std::array<std::string_view, 6> kXmlParserConfigMembers = {"sourceField", "hasReject",  "flows",
                                                                     "ignoreNamespaces", "trimText", "applyTypes"};

Result<void> read_parser_field_member(const plan::NodeSpec&, std::size_t i, const Json& v, const std::string&,
                                      XmlParserField& out) {
  switch (i) {
    case 0: return read_config_text(v, out.name);
    case 1: return read_config_text(v, out.type);
    case 2: return read_config_text(v, out.xpath);
    case 3: return read_config_text(v, out.transform);
    case 4: return read_config_text(v, out.on_missing);
    default:
      if (v.is_null()) {
        out.default_value.reset();
        return {};
      }
      out.default_value.emplace();
      return read_config_text(v, *out.default_value);
  }
}

Result<XmlParserField> read_parser_field(const plan::NodeSpec& spec, const Json& v, const std::string& pointer) {
  return read_config_record<XmlParserField>(spec, v, pointer, "struct XmlParserField", kXmlParserFieldMembers, false,
                                            read_parser_field_member);
}

Result<void> read_parser_flow_member(const plan::NodeSpec& spec, std::size_t i, const Json& v,
                                     const std::string& pointer, XmlParserFlow& out) {
  switch (i) {
    case 0: return read_config_text(v, out.id);
    case 1: return read_config_text(v, out.label);
    case 2: return read_config_text(v, out.xpath);
    case 3: return read_config_flag(v, out.is_repeating);
    default: return read_config_elements<XmlParserField>(spec, v, pointer, read_parser_field, out.fields);
  }
}

Result<XmlParserFlow> read_parser_flow(const plan::NodeSpec& spec, const Json& v, const std::string& pointer) {
  return read_config_record<XmlParserFlow>(spec, v, pointer, "struct XmlParserFlow", kXmlParserFlowMembers, false,
                                           read_parser_flow_member);
}

Result<void> read_parser_config_member(const plan::NodeSpec& spec, std::size_t i, const Json& v,
                                       const std::string& pointer, XmlParserConfig& out) {
  switch (i) {
    case 0: return read_config_text(v, out.source_field);
    case 1: return read_config_flag(v, out.has_reject);
    case 2: return read_config_elements<XmlParserFlow>(spec, v, pointer, read_parser_flow, out.flows);
    case 3: return read_config_flag(v, out.ignore_namespaces);
    case 4: return read_config_flag(v, out.trim_text);
    default: return read_config_flag(v, out.apply_types);
  }
}

}  // namespace

Result<XmlParserConfig> read_xml_parser_config(const plan::NodeSpec& spec) {
  return read_config_record<XmlParserConfig>(spec, spec.config(), "/config", "struct XmlParserConfig",
                                             kXmlParserConfigMembers, false, read_parser_config_member);
}

}  // namespace velmora::nodes::xml_parser
