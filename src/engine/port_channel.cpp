// The one place the channel of rows and its fan-out are compiled; the headers declare them
// `extern template` so that the files which send and receive rows do not compile them again.
#include "engine/port_channel.h"

#include "engine/fan_out.h"

namespace velmora::engine {

template class detail::PortChannelState<plan::Row>;
template class BasicPortChannel<plan::Row>;

template asio::awaitable<void> forward_rows<plan::Row>(PortReceiver, std::vector<PortSender>);
template PortSender spawn_drain_channel<plan::Row>();

}  // namespace velmora::engine
