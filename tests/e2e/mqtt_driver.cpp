// A small program that drives one mqtt::Session for the black-box tests: options on the
// command line, commands on standard input, one line per command answer and per event on
// standard output. Log records go to standard error.
//
//   mqtt_driver --port 1883 --id dev --user u --password p --clean 0 --subscribe a/b:2
//   < connect 5000            > connect ok | connect error <text> | connect timeout
//   < connect-async           > (later) connect ok | connect error <text>
//   < subscribe a/b 1         > subscribe ok | subscribe error <text>
//   < publish a/b 2 0 hello   > publish ok | publish error <text>   (topic qos retain payload)
//   < disconnect 250          > disconnect ok
//   < connected?              > is-connected true|false
//   < handler-delay 0         > handler-delay ok   (milliseconds for messages from now on)
//   < quit
//   events:  event connected | event subscribed <filter> ok|error <text> | event lost <text>
//            message <topic> <qos> <dup> <payload>   (when the handler starts)
//            handled <payload>                        (when it returns)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "applog/log.h"
#include "applog/text_writer.h"
#include "common/context.h"
#include "net/mqtt/session.h"

namespace mqtt = valdry::net::mqtt;
using namespace std::chrono_literals;

namespace {

std::mutex out_mu;

void Say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << std::endl;
}

std::string Outcome(const valdry::Result<void>& result) {
  return result.ok() ? "ok" : "error " + result.error().Text();
}

struct Subscription {
  std::string filter;
  std::uint8_t qos = 0;
};

struct Config {
  mqtt::Options opts;
  std::vector<Subscription> subscriptions;  // made in on_connect
  long handler_delay_ms = 0;                // -1: the handler never returns
};

Config ParseArgs(int argc, char** argv) {
  Config config;
  auto& o = config.opts;
  o.connect_timeout = 10s;
  o.reconnect_delay = 200ms;
  o.max_reconnect_delay = 2s;
  o.connect_retry_interval = 500ms;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--host") o.broker.host = value;
    if (key == "--port") o.broker.port = static_cast<std::uint16_t>(std::stoi(value));
    if (key == "--id") o.client_id = value;
    if (key == "--user") o.username = value;
    if (key == "--password") o.password = value;
    if (key == "--clean") o.clean_session = value == "1";
    if (key == "--keepalive") o.keep_alive = std::chrono::seconds(std::stoi(value));
    if (key == "--ping-timeout") o.ping_timeout = std::chrono::milliseconds(std::stoi(value));
    if (key == "--retry") o.connect_retry = value == "1";
    if (key == "--reconnect") o.auto_reconnect = value == "1";
    if (key == "--max-message") o.max_message_size = std::stoul(value);
    if (key == "--handler-delay-ms") config.handler_delay_ms = std::stol(value);
    if (key == "--subscribe") {
      const auto colon = value.rfind(':');
      config.subscriptions.push_back(
          {value.substr(0, colon), static_cast<std::uint8_t>(std::stoi(value.substr(colon + 1)))});
    }
  }
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  valdry::applog::SetDefault(
      std::make_shared<valdry::applog::TextWriter>(stderr, valdry::applog::Level::kInfo));
  Config config = ParseArgs(argc, argv);
  const valdry::Context ctx;
  std::unique_ptr<mqtt::Session> session;

  std::atomic<long> handler_delay_ms = config.handler_delay_ms;
  const auto handler = [&handler_delay_ms](const mqtt::Message& m) {
    const long delay = handler_delay_ms.load();
    Say("message " + m.topic + " " + std::to_string(m.qos) + " " + (m.duplicate ? "1" : "0") + " " +
        m.payload);
    if (delay < 0) {
      while (true) std::this_thread::sleep_for(1h);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    Say("handled " + m.payload);
  };
  config.opts.on_connect = [&](const std::string&) {
    Say("event connected");
    for (const auto& sub : config.subscriptions) {
      auto done = session->Subscribe(sub.filter, sub.qos, handler).Wait(ctx);
      Say("event subscribed " + sub.filter + " " + Outcome(done));
    }
  };
  config.opts.on_connection_lost = [](const valdry::Error& cause) {
    Say("event lost " + cause.Text());
  };
  session = std::make_unique<mqtt::Session>(config.opts);

  std::vector<std::jthread> waiters;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "connect") {
      long timeout_ms = 0;
      in >> timeout_ms;
      auto token = session->Connect();
      if (timeout_ms <= 0) {
        Say("connect " + Outcome(token.Wait(ctx)));
      } else if (auto done = token.WaitFor(ctx, std::chrono::milliseconds(timeout_ms))) {
        Say("connect " + Outcome(*done));
      } else {
        Say("connect timeout");
      }
    } else if (command == "connect-async") {
      waiters.emplace_back(
          [token = session->Connect(), &ctx] { Say("connect " + Outcome(token.Wait(ctx))); });
    } else if (command == "subscribe") {
      std::string filter;
      int qos = 0;
      in >> filter >> qos;
      auto done =
          session->Subscribe(filter, static_cast<std::uint8_t>(qos), handler).WaitFor(ctx, 10s);
      Say("subscribe " + (done ? Outcome(*done) : "timeout"));
    } else if (command == "publish") {
      std::string topic;
      int qos = 0;
      int retain = 0;
      in >> topic >> qos >> retain;
      std::string payload;
      std::getline(in >> std::ws, payload);
      auto done = session->Publish(topic, payload, static_cast<std::uint8_t>(qos), retain != 0)
                      .WaitFor(ctx, 10s);
      Say("publish " + (done ? Outcome(*done) : "timeout"));
    } else if (command == "disconnect") {
      long grace_ms = 0;
      in >> grace_ms;
      auto done = session->Disconnect(std::chrono::milliseconds(grace_ms)).WaitFor(ctx, 20s);
      Say("disconnect " + (done ? Outcome(*done) : "timeout"));
    } else if (command == "connected?") {
      Say(std::string("is-connected ") + (session->IsConnectedOrReconnecting() ? "true" : "false"));
    } else if (command == "handler-delay") {
      long delay = 0;
      in >> delay;
      handler_delay_ms = delay;
      Say("handler-delay ok");
    } else if (command == "quit") {
      break;
    }
  }
  if (config.handler_delay_ms < 0) std::_Exit(0);  // a handler may never return
  session.reset();                                 // finishes the tokens the waiters wait for
  waiters.clear();
  Say("bye");
  return 0;
}
