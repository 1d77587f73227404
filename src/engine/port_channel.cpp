// The one place the channel of rows and its fan-out are compiled; the headers declare them
// `extern template` so that the files which send and receive rows do not compile them again.
#include "engine/port_channel.h"

#include "engine/fan_out.h"
#include "engine/node_kit.h"
#include "plan/row_storage_pool.h"

namespace velmora::engine {

void give_back_spent_rows(RowBatch& rows) { plan::row_storage_pool().give_back(rows); }

void DroppedRows<plan::Row>::drop(std::vector<plan::Row>& rows, std::size_t first, std::size_t n) {
  if (first == 0 && n == rows.size()) {
    plan::row_storage_pool().give_back(rows);
    return;
  }
  std::vector<plan::Row> part(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(first)),
                              std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(first + n)));
  plan::row_storage_pool().give_back(part);
}

template class detail::PortChannelState<plan::Row>;
template class BasicPortChannel<plan::Row>;

template asio::awaitable<void> forward_rows<plan::Row>(PortReceiver, std::vector<PortSender>);
template PortSender spawn_drain_channel<plan::Row>();

}  // namespace velmora::engine
