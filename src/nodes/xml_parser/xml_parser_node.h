#pragma once
// The xml_parser node: the XML text in one field of each input row read into an element tree,
// and for each configured flow one row per record element, sent on the port named by the flow.
// Unreadable sources and records that lack a required field are rejected, never a failure.
#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "nodes/xml_parser/xml_parser_settings.h"
#include "plan/value.h"

namespace velmora::nodes::xml_parser {

asio::awaitable<Result<monitor::NodeStats>> run_xml_parser(engine::NodeContext ctx, engine::NodePorts ports);

// The node's own text transforms, used when field typing is off ("to_integer" keeps digits and
// '-', "to_decimal" reads commas as points, "to_boolean" is true for a few words).
plan::Value xml_text_transform(std::string text, std::string_view transform);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::xml_parser
