#include "nodes/kafka_rest/kafka_rest.h"

#include "db/db_resource_settings.h"

namespace velmora::nodes::kafka_rest {

std::string proxy_base_url(std::string_view setting) {
  while (!setting.empty() && setting.back() == '/') setting.remove_suffix(1);
  return std::string(setting);
}

std::string url_segment(std::string_view name) { return db::percent_encode_unreserved(name); }

}  // namespace velmora::nodes::kafka_rest
