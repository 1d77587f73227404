// The list of node kinds the engine runs: one line per kind, each from its own folder with its
// definition record.
#include "engine/node_kind.h"
#include "nodes/aggregate/aggregate_node.h"
#include "nodes/bridge_in/bridge_in_node.h"
#include "nodes/bridge_out/bridge_out_node.h"
#include "nodes/data_quality/data_quality_node.h"
#include "nodes/dir_watcher/dir_watcher_node.h"
#include "nodes/error_handler/error_handler_node.h"
#include "nodes/explode/explode_node.h"
#include "nodes/filter/filter_node.h"
#include "nodes/github_source/github_source_node.h"
#include "nodes/http_request/http_request_node.h"
#include "nodes/join/join_node.h"
#include "nodes/ldap_auth/ldap_auth_node.h"
#include "nodes/ldap_source/ldap_source_node.h"
#include "nodes/json_parser/json_parser_node.h"
#include "nodes/json_serializer/json_serializer_node.h"
#include "nodes/log/log_node.h"
#include "nodes/mail_sink/mail_sink_node.h"
#include "nodes/materialize/materialize_node.h"
#include "nodes/pivot/pivot_node.h"
#include "nodes/report_generator/report_generator_node.h"
#include "nodes/script/script_node.h"
#include "nodes/shell_exec/shell_exec_node.h"
#include "nodes/sink_activemq/sink_activemq_node.h"
#include "nodes/sink_db/sink_db_node.h"
#include "nodes/sink_file/sink_file_node.h"
#include "nodes/sink_ftp/sink_ftp_node.h"
#include "nodes/sink_http/sink_http_node.h"
#include "nodes/sink_kafka/sink_kafka_node.h"
#include "nodes/sink_mqtt/sink_mqtt_node.h"
#include "nodes/source_activemq/source_activemq_node.h"
#include "nodes/source_db/source_db.h"
#include "nodes/source_file/source_file.h"
#include "nodes/source_ftp/source_ftp.h"
#include "nodes/source_http/source_http_node.h"
#include "nodes/source_kafka/source_kafka_node.h"
#include "nodes/source_mqtt/source_mqtt_node.h"
#include "nodes/ssh_exec/ssh_exec_node.h"
#include "nodes/stop/stop_node.h"
#include "nodes/tmap/tmap_node.h"
#include "nodes/transform/transform_node.h"
#include "nodes/transform_fields/transform_fields_kind.h"
#include "nodes/union/union_node.h"
#include "nodes/watchdog/watchdog_node.h"
#include "nodes/webhook_receiver/webhook_receiver_node.h"
#include "nodes/webhook_responder/webhook_responder_node.h"
#include "nodes/window/window_node.h"
#include "nodes/xml_parser/xml_parser_node.h"
#include "nodes/xml_serializer/xml_serializer_node.h"

namespace velmora::engine {

// Gives the engine its table of node kinds. The table is a function-local static, so the
// definitions are built on the first call, one after the other in the order written, and later
// calls reuse them; the language makes that first call safe to race from several threads. Adding a
// kind takes the include of its header and one line here. The kind string, port shape and body
// come from the node's own kind_definition(), as with bridge_in, which names run_bridge_in as its
// body, so changing those does not touch this list.
std::span<const NodeKindDefinition> node_kinds() {
  // Listening nodes are looked for in this order: dir_watcher before source_ftp.
  static const NodeKindDefinition kinds[] = {
      nodes::log::kind_definition(),
      nodes::stop::kind_definition(),
      nodes::transform::kind_definition(),
      nodes::transform_fields::kind_definition(),
      nodes::error_handler::kind_definition(),
      nodes::bridge_out::kind_definition(),
      nodes::bridge_in::kind_definition(),
      nodes::script::kind_definition(),
      nodes::source_db::kind_definition(),
      nodes::sink_db::kind_definition(),
      nodes::tmap::kind_definition(),
      nodes::filter::kind_definition(),
      nodes::join::kind_definition(),
      nodes::union_::kind_definition(),
      nodes::explode::kind_definition(),
      nodes::materialize::kind_definition(),
      nodes::aggregate::kind_definition(),
      nodes::pivot::kind_definition(),
      nodes::window::kind_definition(),
      nodes::data_quality::kind_definition(),
      nodes::source_file::kind_definition(),
      nodes::sink_file::kind_definition(),
      nodes::dir_watcher::kind_definition(),
      nodes::report_generator::kind_definition(),
      nodes::json_parser::kind_definition(),
      nodes::xml_parser::kind_definition(),
      nodes::json_serializer::kind_definition(),
      nodes::xml_serializer::kind_definition(),
      nodes::source_ftp::kind_definition(),
      nodes::sink_ftp::kind_definition(),
      nodes::shell_exec::kind_definition(),
      nodes::ssh_exec::kind_definition(),
      nodes::source_http::kind_definition(),
      nodes::http_request::kind_definition(),
      nodes::sink_http::kind_definition(),
      nodes::github_source::kind_definition(),
      nodes::watchdog::kind_definition(),
      nodes::webhook_receiver::kind_definition(),
      nodes::webhook_responder::kind_definition(),
      nodes::source_kafka::kind_definition(),
      nodes::sink_kafka::kind_definition(),
      nodes::source_activemq::kind_definition(),
      nodes::sink_activemq::kind_definition(),
      nodes::source_mqtt::kind_definition(),
      nodes::sink_mqtt::kind_definition(),
      nodes::mail_sink::kind_definition(),
      nodes::ldap_source::kind_definition(),
      nodes::ldap_auth::kind_definition(),
  };
  // The span is a view of the static array, not a copy: it stays valid after the return and until
  // static objects are destroyed at exit, so callers may keep it or pointers to its elements. Its
  // length is taken from the array, so no count has to be kept in step with the list. The elements
  // are const and their positions are the same on each call: dir_watcher sits at index 22 and
  // source_ftp at 28, so a search from the front meets dir_watcher first. Sorting or regrouping
  // the lines would change that.
  return kinds;
}

}  // namespace velmora::engine
