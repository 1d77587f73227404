#pragma once
// The xml_serializer node: the rows of all its input handles turned into XML text, either one
// document for everything (tree mode) or one document per row (row mode), inside a frame of
// declaration, root element and namespace declarations, optionally checked for well-formedness.
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "engine/node_kind.h"
#include "nodes/xml_serializer/xml_serializer_settings.h"

namespace velmora::nodes::xml_serializer {

asio::awaitable<Result<monitor::NodeStats>> run_xml_serializer(engine::NodeContext ctx, engine::NodePorts ports);

// The namespace declarations of the root element: the root namespace, then each
// "prefix=URI" line of `namespaces`.
std::vector<std::string> xml_namespace_declarations(const XmlPlan& plan);
// Declaration (when asked for) and root element around the body.
std::string xml_document_text(const XmlPlan& plan, const std::string& root_name, const std::string& declarations,
                              const std::string& body);

engine::NodeKindDefinition kind_definition();

}  // namespace velmora::nodes::xml_serializer
