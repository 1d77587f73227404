/*
 * Holds the settings tree that read_xml_parser_config fills and run_xml_parser keeps unchanged for
 * the whole run.
 */
#pragma once
// The settings record of the xml_parser node, read from the node's `config`.
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "plan/node_spec.h"

namespace velmora::nodes::xml_parser {

struct XmlParserField {
  std::string name;
  // Used only when apply_types is on.
  std::string type;
  std::string xpath;
  std::string transform = "none";
  // "skip", "error" or "default"; other texts act as "null".
  std::string on_missing = "null";
  std::optional<std::string> default_value;
};

struct XmlParserFlow {
  // Also the name of the output port that gets the flow's rows.
  std::string id;
  std::string label;
  std::string xpath;
  bool is_repeating = false;
  std::vector<XmlParserField> fields;
};

struct XmlParserConfig {
  std::string source_field;
  bool has_reject = false;
  std::vector<XmlParserFlow> flows;
  bool ignore_namespaces = true;
  bool trim_text = true;
  bool apply_types = false;
};

Result<XmlParserConfig> read_xml_parser_config(const plan::NodeSpec& spec);

}  // namespace velmora::nodes::xml_parser
