// Receives a stream of messages queued at the broker through one mqtt::Session, as the
// device link would (persistent session, subscription made in on_connect), and acknowledges
// every one; exits once all arrived and their exchanges finished. Driven by
// bench_mqtt_receive.py, which times it against mosquitto_sub.
//
//   mqtt_receive_bench subscribe <port> <id> <user> <password> <topic>
//   mqtt_receive_bench receive   <port> <id> <user> <password> <topic> <count>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "applog/log.h"
#include "applog/text_writer.h"
#include "common/context.h"
#include "net/mqtt/session.h"

namespace mqtt = valdry::net::mqtt;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s subscribe|receive port id user password topic [count]\n",
                 argv[0]);
    return 2;
  }
  valdry::applog::SetDefault(
      std::make_shared<valdry::applog::TextWriter>(stderr, valdry::applog::Level::kInfo));
  const std::string mode = argv[1];
  const std::string topic = argv[6];
  const long count = argc > 7 ? std::stol(argv[7]) : 0;
  const valdry::Context ctx;

  mqtt::Options opts;
  // The broker: a port on 127.0.0.1, or a URL (mqtts://127.0.0.1:8883) whose CA file is
  // VALDRY_CA_FILE.
  if (const std::string broker = argv[2]; broker.find("://") != std::string::npos) {
    auto address = valdry::ParseBrokerUrl(broker);
    if (!address.ok()) {
      std::fprintf(stderr, "%s\n", address.error().Text().c_str());
      return 2;
    }
    opts.broker = *address;
    if (const char* ca = std::getenv("VALDRY_CA_FILE")) opts.ca_file = ca;
  } else {
    opts.broker.port = static_cast<std::uint16_t>(std::stoi(broker));
  }
  opts.client_id = argv[3];
  opts.username = argv[4];
  opts.password = argv[5];
  opts.clean_session = false;
  opts.keep_alive = 15s;

  std::mutex mu;
  std::condition_variable cv;
  long received = 0;
  std::unordered_set<std::string> seen;  // a message handled twice would show here
  const auto handler = [&](const mqtt::Message& message) {
    std::lock_guard lock(mu);
    seen.insert(message.payload);
    if (++received == count) cv.notify_all();
  };
  std::unique_ptr<mqtt::Session> session;
  if (mode == "receive") {
    opts.on_connect = [&](const std::string&) {
      if (auto sub = session->Subscribe(topic, 2, handler).Wait(ctx); !sub) {
        std::fprintf(stderr, "subscribe: %s\n", sub.error().Text().c_str());
      }
    };
  }
  session = std::make_unique<mqtt::Session>(opts);
  const auto start = std::chrono::steady_clock::now();
  if (auto up = session->Connect().Wait(ctx); !up) {
    std::fprintf(stderr, "connect: %s\n", up.error().Text().c_str());
    return 1;
  }
  if (mode == "subscribe") {
    if (auto sub = session->Subscribe(topic, 2, handler).Wait(ctx); !sub) {
      std::fprintf(stderr, "subscribe: %s\n", sub.error().Text().c_str());
      return 1;
    }
  } else {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 300s, [&] { return received >= count; })) {
      std::fprintf(stderr, "received only %ld of %ld\n", received, count);
      return 1;
    }
  }
  // The grace lets the last QoS 2 exchanges finish: a broker that has not read our last
  // PUBRECs when the connection closes would send those messages again next time.
  if (auto down = session->Disconnect(120s).Wait(ctx); !down) return 1;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("received=%ld unique=%zu seconds=%.3f\n", received, seen.size(), took.count());
  return 0;
}
