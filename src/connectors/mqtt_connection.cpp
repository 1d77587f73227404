/*
 * Runs an MQTT client on a thread of its own and hands what happens there to coroutines through an
 * event queue. open starts run_mqtt_loop, whose callbacks turn the client's reports into events
 * that next_event takes out. subscribe and publish go the other way: they call the client
 * directly, under client_mutex, while the thread has it on offer. Closing sets the stop flag; the
 * thread then writes the disconnect, withdraws the client, destroys it and closes the queue.
 */
#include "connectors/mqtt_connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include "base/thread_name.h"
#include "base/wall_clock.h"
#include "runtime/blocking_pool.h"
#include "runtime/race.h"
#include "runtime/timer.h"
#include "runtime/unbounded_queue.h"

namespace velmora::connectors {

namespace {

// How long one turn of the network loop may wait for the socket: also how soon the thread
// sees a request to stop.
constexpr int kMqttLoopTurnMs = 20;
// Turns given to writing the disconnect before the thread lets go anyway.
constexpr int kMqttDisconnectTurns = 50;

// The library must be initialised before its other calls. call_once makes connections opened at
// the same moment wait until that is done.
void init_mosquitto_once() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

MqttEvent mqtt_error_event(std::string text) {
  MqttEvent e;
  e.kind = MqttEvent::Kind::error;
  e.error = std::move(text);
  return e;
}

}  // namespace

// What the connection's thread and its owner share. Callbacks run on the thread only.
struct MqttShared {
  // Closed as the last act of the thread on each of its ways out, so a reader does not wait for
  // ever.
  runtime::UnboundedQueue<MqttEvent> events;
  // Set by close or by the destructor of Link, and looked at once per turn of the loop.
  std::atomic<bool> stop{false};
  // Requests from the owner reach the client only while the thread has it.
  std::mutex client_mutex;
  // Null until the thread offers the client and again after it withdraws it; requests in those
  // times are told that the connection is closed. The thread owns the client and destroys it.
  mosquitto* client = nullptr;
  // The client's last error line, which carries the TLS library's reason.
  std::string last_log_error;
};

struct MqttConnection::Link {
  std::shared_ptr<MqttShared> shared;
  std::thread thread;
  // The flag must be set before the join, or a healthy connection would keep the loop turning and
  // the join waiting. The join can take about a second: one loop turn and up to 50 disconnect
  // turns of 20 ms. If the thread could not be started, it is not joinable.
  ~Link() {
    shared->stop.store(true);
    if (thread.joinable()) thread.join();
  }
};

namespace {

// The reason of the TLS library is only known on the connection's thread, which logged it.
std::string mqtt_client_error(int rc, int err, const std::string* tls_reason = nullptr) {
  // This code only says that the reason is in errno, so the caller has to pass the errno it read
  // right after the failing call.
  if (rc == MOSQ_ERR_ERRNO) return std::error_code(err, std::system_category()).message();
  std::string text = mosquitto_strerror(rc);
  if (rc == MOSQ_ERR_TLS && tls_reason != nullptr && !tls_reason->empty()) text += fmt::format(" ({})", *tls_reason);
  return text;
}

void on_mqtt_connect(mosquitto*, void* obj, int rc) {
  auto* s = static_cast<MqttShared*>(obj);
  if (rc == 0) {
    MqttEvent e;
    e.kind = MqttEvent::Kind::connack;
    s->events.push(std::move(e));
  } else {
    // A refusal by the broker becomes the same kind of event as a broken connection, so
    // await_mqtt_connack ends on either.
    s->events.push(mqtt_error_event(mosquitto_connack_string(rc)));
  }
}

// The library owns the message only for the time of the callback, so topic and payload are copied.
// The payload is copied by length because it may hold NUL bytes; an empty one stays an empty
// string.
void on_mqtt_message(mosquitto*, void* obj, const mosquitto_message* m) {
  auto* s = static_cast<MqttShared*>(obj);
  MqttEvent e;
  e.kind = MqttEvent::Kind::message;
  e.message.received_at = wall_clock::rfc3339_utc_now();
  e.message.topic = m->topic ? m->topic : "";
  if (m->payload != nullptr && m->payloadlen > 0)
    e.message.payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
  e.message.qos = m->qos;
  e.message.retain = m->retain;
  s->events.push(std::move(e));
}

// The mid is the number that publish returned for this message. At QoS 0 the report means sent; at
// QoS 1 and 2 it means the exchange with the broker is complete.
void on_mqtt_publish(mosquitto*, void* obj, int mid) {
  auto* s = static_cast<MqttShared*>(obj);
  MqttEvent e;
  e.kind = MqttEvent::Kind::published;
  e.mid = mid;
  s->events.push(std::move(e));
}

void on_mqtt_subscribe(mosquitto*, void* obj, int mid, int count, const int* granted) {
  auto* s = static_cast<MqttShared*>(obj);
  MqttEvent e;
  e.kind = MqttEvent::Kind::subscribed;
  e.mid = mid;
  // 0x80 is the failure code of a SUBACK. subscribe sends one filter per request, so the flag
  // speaks for that filter. A granted QoS below the one asked for does not count as refused.
  for (int i = 0; i < count; ++i)
    if (granted[i] == 0x80) e.refused = true;
  s->events.push(std::move(e));
}

void on_mqtt_log(mosquitto*, void* obj, int level, const char* line) {
  if (level == MOSQ_LOG_ERR && line != nullptr) static_cast<MqttShared*>(obj)->last_log_error = line;
}

// The broker takes 0 (off) or 5 seconds and more, up to the 16 bits of the field.
int mqtt_keep_alive(std::uint64_t seconds) {
  if (seconds == 0) return 0;
  // Clamps before the cast, so a huge setting cannot turn into a negative int: 3 becomes 5 and
  // 100000 becomes 65535.
  return static_cast<int>(std::clamp<std::uint64_t>(seconds, 5, 65535));
}

// subscribe and publish hold the same mutex during their whole client call. Once null is set here,
// no such call is still running and later ones see null, so the client may be destroyed.
void set_mqtt_client(MqttShared& s, mosquitto* client) {
  std::lock_guard lock(s.client_mutex);
  s.client = client;
}

// The connection's thread: connect, turn the network loop until told to stop or until the
// connection breaks, write the disconnect, let go of the client.
void run_mqtt_loop(std::shared_ptr<MqttShared> s, MqttResource r) {
  // The callbacks get the raw pointer to the shared state; the shared_ptr this function holds
  // keeps it alive for as long as they can run.
  mosquitto* client = mosquitto_new(r.client_id.c_str(), r.clean_session, s.get());
  if (client == nullptr) {
    s->events.push(mqtt_error_event(std::error_code(errno, std::system_category()).message()));
    s->events.close();
    return;
  }
  // The loop is turned by this thread and not by one the library started, so the library has to be
  // told that other threads call it too.
  mosquitto_threaded_set(client, true);
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(client, on_mqtt_connect);
  mosquitto_message_callback_set(client, on_mqtt_message);
  mosquitto_publish_callback_set(client, on_mqtt_publish);
  mosquitto_subscribe_callback_set(client, on_mqtt_subscribe);
  mosquitto_log_callback_set(client, on_mqtt_log);
  // Each setup step runs only if the ones before it succeeded, which leaves a single place for
  // reporting the failure.
  int rc = MOSQ_ERR_SUCCESS;
  if (r.username && r.password) rc = mosquitto_username_pw_set(client, r.username->c_str(), r.password->c_str());
  // The system's CA store (SSL_CERT_FILE / SSL_CERT_DIR apply), peer and host name checked.
  if (rc == MOSQ_ERR_SUCCESS && r.use_tls) rc = mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
  // Only starts the connection. The broker's answer comes through on_mqtt_connect while the loop
  // turns.
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_connect_async(client, r.host.c_str(), r.port, mqtt_keep_alive(r.keep_alive));
  if (rc != MOSQ_ERR_SUCCESS) {
    s->events.push(mqtt_error_event(mqtt_client_error(rc, errno, &s->last_log_error)));
    mosquitto_destroy(client);
    s->events.close();
    return;
  }
  // The connack can only arrive in the loop below, so an owner that has seen it finds the client
  // on offer.
  set_mqtt_client(*s, client);
  while (!s->stop.load()) {
    rc = mosquitto_loop(client, kMqttLoopTurnMs, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      // Saved at once, because later calls may overwrite errno.
      const int err = errno;
      // A break after a request to stop is expected and is not reported.
      if (!s->stop.load()) s->events.push(mqtt_error_event(mqtt_client_error(rc, err, &s->last_log_error)));
      break;
    }
  }
  // rc is still success only when the loop ended on the stop flag; a broken connection has nobody
  // to send a disconnect to. The turns end as soon as the loop reports the connection gone, after
  // about one second at the latest.
  if (rc == MOSQ_ERR_SUCCESS && mosquitto_disconnect(client) == MOSQ_ERR_SUCCESS) {
    for (int turn = 0; turn < kMqttDisconnectTurns; ++turn)
      if (mosquitto_loop(client, kMqttLoopTurnMs, 1) != MOSQ_ERR_SUCCESS) break;
  }
  // Must come before the destroy, or a request from the owner could use a freed client.
  set_mqtt_client(*s, nullptr);
  mosquitto_destroy(client);
  // A wait for events after the end learns it instead of waiting on.
  s->events.close();
}

}  // namespace

MqttConnection MqttConnection::open(const MqttResource& resource) {
  init_mosquitto_once();
  auto link = std::make_unique<Link>();
  link->shared = std::make_shared<MqttShared>();
  // The thread gets its own copies of the shared pointer and the settings, so the caller's
  // resource need not outlive this call.
  link->thread = std::thread(run_mqtt_loop, link->shared, resource);
  threads::set_thread_name(link->thread, "tq-mqtt");
  return MqttConnection(std::move(link));
}

MqttConnection::MqttConnection(std::unique_ptr<Link> link) : link_(std::move(link)) {}
MqttConnection::MqttConnection(MqttConnection&&) noexcept = default;
MqttConnection& MqttConnection::operator=(MqttConnection&&) noexcept = default;
// Defaulted here because Link is complete in this source, which unique_ptr needs to delete it.
// Destroying an open connection joins the thread on the spot; close avoids that wait.
MqttConnection::~MqttConnection() = default;

asio::awaitable<MqttEvent> MqttConnection::next_event() {
  if (!link_) co_return mqtt_error_event("the connection is closed");
  // Its own reference keeps the queue alive if the connection is closed or moved during the wait.
  std::shared_ptr<MqttShared> s = link_->shared;
  auto popping = s->events.pop();
  std::optional<MqttEvent> e = co_await std::move(popping);
  if (!e) co_return mqtt_error_event("the connection is closed");
  co_return std::move(*e);
}

// Success means that the request was handed to the client. The broker's answer follows as a
// subscribed event.
Result<void> MqttConnection::subscribe(std::string_view filter, int qos) {
  if (auto refusal = mqtt_filter_refusal(filter)) return make_error(std::move(*refusal));
  if (!link_) return make_error("the connection is closed");
  MqttShared& s = *link_->shared;
  std::lock_guard lock(s.client_mutex);
  if (s.client == nullptr) return make_error("the connection is closed");
  const std::string text(filter);
  const int rc = mosquitto_subscribe(s.client, nullptr, text.c_str(), qos);
  if (rc != MOSQ_ERR_SUCCESS) return make_error(mqtt_client_error(rc, errno));
  return {};
}

Result<int> MqttConnection::publish(std::string_view topic, std::string_view payload, int qos, bool retain) {
  const std::string text(topic);
  if (text.empty()) return make_error("the topic is empty");
  if (mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) != MOSQ_ERR_SUCCESS)
    return make_error("the topic is not valid UTF-8");
  if (mosquitto_pub_topic_check2(text.data(), text.size()) != MOSQ_ERR_SUCCESS)
    return make_error(fmt::format("topic '{}' holds a wildcard ('+' or '#')", text));
  // Checked before the size is cast to int for the client.
  if (payload.size() > static_cast<std::size_t>(MQTT_MAX_PAYLOAD)) return make_error("the payload is too large");
  if (!link_) return make_error("the connection is closed");
  MqttShared& s = *link_->shared;
  std::lock_guard lock(s.client_mutex);
  if (s.client == nullptr) return make_error("the connection is closed");
  int mid = 0;
  const int rc = mosquitto_publish(s.client, &mid, text.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
  if (rc != MOSQ_ERR_SUCCESS) return make_error(mqtt_client_error(rc, errno));
  // The loop does not take client_mutex, so the published event with this mid can be in the queue
  // before the caller has the number.
  return mid;
}

asio::awaitable<void> MqttConnection::close() {
  if (!link_) co_return;
  // Moved out first, so that a second close returns at once and other calls find the connection
  // closed. The stop flag is set here and not only in the destructor, which lets the thread wind
  // down before the join begins.
  std::unique_ptr<Link> link = std::move(link_);
  link->shared->stop.store(true);
  auto releasing = runtime::release_blocking(std::move(link));
  co_await std::move(releasing);
}

asio::awaitable<Result<void>> await_mqtt_connack(MqttConnection* connection, std::uint64_t connect_timeout) {
  // A timeout of 0 is raised to one second.
  const std::uint64_t limit = std::max<std::uint64_t>(connect_timeout, 1);
  // Waits beyond the clock's range are cut to some thirty years.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::min<std::uint64_t>(limit, 1'000'000'000));
  // The deadline is fixed before the loop, so other events do not extend the wait; they are taken
  // from the queue and dropped. The connection must outlive this wait.
  for (;;) {
    auto waiting = connection->next_event();
    auto timer = runtime::sleep_until(deadline);
    auto racing = runtime::race(std::move(waiting), std::move(timer));
    auto first = co_await std::move(racing);
    if (first.index() == 1) co_return make_error(fmt::format("MQTT: no answer from the broker within {} s", limit));
    MqttEvent& e = std::get<0>(first);
    if (e.kind == MqttEvent::Kind::connack) co_return Result<void>{};
    if (e.kind == MqttEvent::Kind::error) co_return make_error(fmt::format("MQTT connection failed: {}", e.error));
  }
}

// Needs no connection, so a filter can be checked before opening one. "a/#" and "+/b" pass;
// "a/#/b" and "a+" are refused.
std::optional<std::string> mqtt_filter_refusal(std::string_view filter) {
  const std::string text(filter);
  if (text.empty()) return std::string("the topic filter is empty");
  if (mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) != MOSQ_ERR_SUCCESS)
    return std::string("the topic filter is not valid UTF-8");
  if (mosquitto_sub_topic_check2(text.data(), text.size()) != MOSQ_ERR_SUCCESS)
    return fmt::format("invalid topic filter '{}' ('#' only last and '+' only alone between '/')", text);
  return std::nullopt;
}

}  // namespace velmora::connectors
