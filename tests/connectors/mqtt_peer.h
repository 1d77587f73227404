#pragma once
// The test broker started by scripts/test-services.sh, and a small client of the tests' own
// that publishes and watches topics on it (the client library's threaded mode).
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <mosquitto.h>
#include <unistd.h>

#include "support/loopback_peers.h"

namespace velmora::connectors::test {

struct MqttPeer {
  std::string host;  // an address the certificate does not name
  int port = 0;
  int tls_port = 0;
  std::string user;
  std::string password;
  std::string ca_file;
};

inline std::optional<MqttPeer> mqtt_peer_from_env() {
  auto get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  auto host = get("VELMORA_MQTT_HOST"), port = get("VELMORA_MQTT_PORT"), tport = get("VELMORA_MQTT_TLS_PORT"),
       user = get("VELMORA_MQTT_USER"), pw = get("VELMORA_MQTT_PASSWORD"), ca = get("VELMORA_MQTT_CA_FILE");
  if (!host || !port || !tport || !user || !pw || !ca) return std::nullopt;
  return MqttPeer{*host, std::stoi(*port), std::stoi(*tport), *user, *pw, *ca};
}

// A topic prefix no other test uses.
inline std::string mqtt_test_tag() {
  std::random_device rd;
  return "velmora-test/" + std::to_string(rd()) + std::to_string(rd());
}

// A loopback listener that takes connections into its backlog and never answers.
class SilentListener {
 public:
  SilentListener() : fd_(velmora::test::bind_loopback_socket(&port_, 8)) {}
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  int fd_;
};

struct SeenMessage {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
};

class MqttTestClient {
 public:
  // Without an id the library makes one up. A client that loses its connection reconnects
  // after a second.
  explicit MqttTestClient(const MqttPeer& peer, const char* client_id = nullptr) {
    mosquitto_lib_init();
    client_ = mosquitto_new(client_id, true, this);
    mosquitto_username_pw_set(client_, peer.user.c_str(), peer.password.c_str());
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* c = static_cast<MqttTestClient*>(self);
      std::lock_guard lock(c->mutex_);
      c->seen_.push_back({m->topic, std::string(static_cast<const char*>(m->payload), m->payloadlen), m->qos, m->retain});
      c->changed_.notify_all();
    });
    mosquitto_publish_callback_set(client_, [](mosquitto*, void* self, int) {
      auto* c = static_cast<MqttTestClient*>(self);
      std::lock_guard lock(c->mutex_);
      ++c->acks_;
      c->changed_.notify_all();
    });
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
      auto* c = static_cast<MqttTestClient*>(self);
      std::lock_guard lock(c->mutex_);
      ++c->subacks_;
      c->changed_.notify_all();
    });
    if (mosquitto_connect(client_, peer.host.c_str(), peer.port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS)
      throw std::runtime_error("the test client cannot reach the broker");
  }
  ~MqttTestClient() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
  MqttTestClient(const MqttTestClient&) = delete;
  MqttTestClient& operator=(const MqttTestClient&) = delete;

  // Returns once the broker has taken it (written, at QoS 0).
  void publish(const std::string& topic, const std::string& payload, int qos = 1, bool retain = false) {
    std::unique_lock lock(mutex_);
    const int want = acks_ + 1;
    lock.unlock();
    if (mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain) !=
        MOSQ_ERR_SUCCESS)
      throw std::runtime_error("the test client cannot publish");
    lock.lock();
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return acks_ >= want; }))
      throw std::runtime_error("the broker did not take the test message");
  }
  void subscribe(const std::string& filter, int qos = 1) {
    std::unique_lock lock(mutex_);
    const int want = subacks_ + 1;
    lock.unlock();
    mosquitto_subscribe(client_, nullptr, filter.c_str(), qos);
    lock.lock();
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return subacks_ >= want; }))
      throw std::runtime_error("the broker did not confirm the test subscription");
  }
  // The messages seen so far once there are at least `count` (or after the wait).
  std::vector<SeenMessage> wait_for(std::size_t count, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  mosquitto* client_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SeenMessage> seen_;
  int acks_ = 0;
  int subacks_ = 0;
};

}  // namespace velmora::connectors::test
