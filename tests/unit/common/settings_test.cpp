/*
 * Checks how an ordered list of sources becomes one set of settings, and how broker URLs are
 * parsed and written back. The Source helper hides a map behind the lookup function that
 * ResolveSettings calls, so no test touches the real environment or registry. Position in the list
 * is precedence, and the strict flag decides whether an invalid value is passed over or ends the
 * resolution with an error. The URL tests call the parser directly and compare whole addresses or
 * exact error texts.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace valdry {
namespace {

using Values = std::map<std::string, std::string, std::less<>>;

// The map is moved into the lambda, so the source owns its values and outlives the caller's
// arguments. A lookup has three outcomes: a value, success without a value, or an error.
SettingSource Source(std::string where, Values values, bool strict) {
  return SettingSource{
      .where = std::move(where),
      .lookup = [values = std::move(values)](
                    std::string_view name) -> Result<std::optional<std::string>> {
        // The map's std::less<> lets find take the string_view as it is, without building a
        // std::string.
        auto found = values.find(name);
        // A missing name is a success holding an empty optional. As an error it could not be told
        // from a value that exists but cannot be read.
        if (found == values.end()) return std::optional<std::string>();
        // This text is a marker of the tests: it makes the lookup itself fail, before there is any
        // value to validate.
        if (found->second == "<unreadable>") return Error("has another registry type");
        return std::optional<std::string>(found->second);
      },
      .strict = strict,
  };
}

// Each setting is resolved by itself, not source by source. The host comes from the environment,
// the port is 8883 because HKLM stands before HKCU with its 1884, and init_host comes from the
// last source as the first two lack it.
TEST(Settings, TheFirstSourceThatSetsAValueWins) {
  const auto settings = ResolveSettings({
      Source("environment", {{"VALDRY_BROKER_HOST", "env.example"}}, false),
      Source("policy HKLM",
             {{"VALDRY_BROKER_HOST", "machine.example"},
              {"VALDRY_BROKER_PORT", "8883"},
              {"VALDRY_HEADLESS", "1"}},
             true),
      Source("policy HKCU", {{"VALDRY_BROKER_PORT", "1884"}, {"VALDRY_INIT_HOST", "user:8443"}},
             true),
  });
  ASSERT_TRUE(settings.ok()) << settings.error().Text();
  EXPECT_EQ(settings->broker.host, "env.example");
  EXPECT_EQ(settings->broker.port, 8883);
  EXPECT_EQ(settings->init_host, "user:8443");
  EXPECT_TRUE(settings->headless);
  EXPECT_EQ(settings->ca_file, "");  // set nowhere: the default
}

TEST(Settings, AnInvalidEnvironmentValueIsPassedOverAndAnInvalidPolicyIsTheError) {
  // "abc" is no port, but its source is not strict, so the search goes on and finds 1884.
  const auto passed_over = ResolveSettings({
      Source("environment", {{"VALDRY_BROKER_PORT", "abc"}}, false),
      Source("policy HKCU", {{"VALDRY_BROKER_PORT", "1884"}}, true),
  });
  ASSERT_TRUE(passed_over.ok());
  EXPECT_EQ(passed_over->broker.port, 1884);

  // The expected text is the source's name, the setting's name, then the cause. 70000 and 0 lie
  // just outside either end of the range 1 to 65535; the unreadable value shows the lookup's own
  // error under the same prefix.
  const struct {
    Values policy;
    std::string want;
  } cases[] = {
      {{{"VALDRY_BROKER_PORT", "70000"}},
       "policy HKCU VALDRY_BROKER_PORT: \"70000\" is not a port number from 1 to 65535"},
      {{{"VALDRY_BROKER_PORT", "0"}},
       "policy HKCU VALDRY_BROKER_PORT: \"0\" is not a port number from 1 to 65535"},
      {{{"VALDRY_HEADLESS", "yes"}}, "policy HKCU VALDRY_HEADLESS: \"yes\" is not 0 or 1"},
      {{{"VALDRY_CA_FILE", "<unreadable>"}},
       "policy HKCU VALDRY_CA_FILE: has another registry type"},
  };
  for (const auto& c : cases) {
    const auto settings = ResolveSettings({Source("policy HKCU", c.policy, true)});
    ASSERT_FALSE(settings.ok()) << c.want;
    EXPECT_EQ(settings.error().Text(), c.want);
  }
}

// The broken policy is strict and would be an error if it were used. Success shows that a value
// found earlier settles the matter for that setting.
TEST(Settings, AnEnvironmentValueHidesABrokenPolicyOfTheSameSetting) {
  const auto settings = ResolveSettings({
      Source("environment", {{"VALDRY_BROKER_PORT", "1883"}}, false),
      Source("policy HKLM", {{"VALDRY_BROKER_PORT", "abc"}}, true),
  });
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->broker.port, 1883);
}

TEST(Settings, TheBrokerUrlNamesTheBrokerAndAnUnreadableOneIsTheErrorFromAnySource) {
  // Within one source the URL outranks the separate host setting. It gives no port, so 443 comes
  // from the wss scheme.
  const auto url = ResolveSettings({
      Source("environment",
             {{"VALDRY_BROKER_URL", "wss://broker.example/mqtt"},
              {"VALDRY_BROKER_HOST", "ignored.example"}},
             false),
  });
  ASSERT_TRUE(url.ok()) << url.error().Text();
  EXPECT_EQ(url->broker, (BrokerAddress{BrokerScheme::kWss, "broker.example", 443, "/mqtt"}));

  // An environment value that cannot be read is not passed over here: a broker other than
  // the one meant must not be dialled.
  const auto broken = ResolveSettings({
      Source("environment", {{"VALDRY_BROKER_URL", "tcp://broker.example"}}, false),
      Source("policy HKLM", {{"VALDRY_BROKER_URL", "mqtts://machine.example"}}, true),
  });
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Text(),
            "environment VALDRY_BROKER_URL: the scheme \"tcp\" is not one of mqtt, mqtts, wss");
}

TEST(BrokerUrl, ReadsTheThreeSchemesWithTheirDefaultPorts) {
  // The scheme is matched without regard to case. A lone "/" is dropped for mqtts, while wss
  // without a path gets "/". The brackets of an IPv6 address belong to the URL and are not kept in
  // the host.
  const struct {
    std::string url;
    BrokerAddress want;
  } cases[] = {
      {"mqtt://broker.example", {BrokerScheme::kMqtt, "broker.example", 1883, ""}},
      {"MQTTS://broker.example:9883/", {BrokerScheme::kMqtts, "broker.example", 9883, ""}},
      {"mqtts://10.0.0.7", {BrokerScheme::kMqtts, "10.0.0.7", 8883, ""}},
      {"wss://broker.example", {BrokerScheme::kWss, "broker.example", 443, "/"}},
      {"wss://[::1]:8443/ws/mqtt", {BrokerScheme::kWss, "::1", 8443, "/ws/mqtt"}},
  };
  for (const auto& c : cases) {
    const auto got = ParseBrokerUrl(c.url);
    ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.url;
  }
  // Formatting puts the brackets back around an IPv6 host and writes a default port out, so
  // b.example gains :8883.
  EXPECT_EQ(FormatBrokerUrl(*ParseBrokerUrl("wss://[::1]:8443/ws")), "wss://[::1]:8443/ws");
  EXPECT_EQ(FormatBrokerUrl(*ParseBrokerUrl("mqtts://b.example")), "mqtts://b.example:8883");
}

TEST(BrokerUrl, ListsTheNodesOfACluster) {
  const auto got = ParseBrokerUrl("wss://a.example,10.0.0.2:8443,[fd00::3]/mqtt");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->host, "a.example");
  EXPECT_EQ(got->port, 443);
  EXPECT_EQ(got->path, "/mqtt");
  EXPECT_EQ(got->Nodes(),
            (std::vector<BrokerNode>{{"a.example", 443}, {"10.0.0.2", 8443}, {"fd00::3", 443}}));
  EXPECT_EQ(FormatBrokerUrl(*got), "wss://a.example:443,10.0.0.2:8443,[fd00::3]:443/mqtt");
  // One node of the list, reached on its own, keeps the scheme and path.
  const BrokerAddress second = got->AtNode(got->other_nodes[0]);
  EXPECT_EQ(FormatBrokerUrl(second), "wss://10.0.0.2:8443/mqtt");
  EXPECT_TRUE(second.other_nodes.empty());

  // n0 plus n1 to n15 makes exactly 16 nodes, the most allowed; adding n16 makes 17.
  std::string sixteen = "mqtt://n0";
  for (int i = 1; i < 16; ++i) sixteen += ",n" + std::to_string(i);
  EXPECT_EQ(ParseBrokerUrl(sixteen)->Nodes().size(), 16u);
  const auto seventeen = ParseBrokerUrl(sixteen + ",n16");
  ASSERT_FALSE(seventeen.ok());
  EXPECT_EQ(seventeen.error().Text(), "a broker URL lists at most 16 nodes");
}

TEST(BrokerUrl, RefusesWhatCannotNameABroker) {
  // An empty port is refused and not replaced by the default. Nodes are counted from 1 in the
  // messages, so both "a,,b" and "a," name node 2, and a user name is refused in a later node as
  // well as in the first.
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"broker.example:1883", "not a URL: it must start with mqtt://, mqtts:// or wss://"},
      {"ws://broker.example", "the scheme \"ws\" is not one of mqtt, mqtts, wss"},
      {"mqtt://", "the URL names no host"},
      {"mqtt://:1883", "the URL names no host"},
      {"mqtt://broker.example:0", "the port must be a number from 1 to 65535"},
      {"mqtt://broker.example:99999", "the port must be a number from 1 to 65535"},
      {"mqtt://broker.example:", "the port is empty"},
      {"mqtts://user:pw@broker.example",
       "a broker URL takes no user name or password (device initialisation gives them)"},
      {"mqtts://broker.example/path", "a mqtts URL takes no path"},
      {"wss://broker.example/a?b=c", "a broker URL takes no query or fragment"},
      {"wss://broker.example/a b", "the path holds a space or control character"},
      {"mqtt://bro\r\nker", "the host name holds a character it cannot hold"},
      {"wss://[::1/x", "the IPv6 address has no closing ']'"},
      {"mqtt://a.example,,b.example", "node 2 of the list names no host"},
      {"mqtt://a.example,", "node 2 of the list names no host"},
      {"mqtt://a.example,b.example:x", "the port must be a number from 1 to 65535"},
      {"mqtts://a.example,user@b.example",
       "a broker URL takes no user name or password (device initialisation gives them)"},
  };
  for (const auto& c : cases) {
    const auto got = ParseBrokerUrl(c.url);
    ASSERT_FALSE(got.ok()) << c.url;
    EXPECT_EQ(got.error().Text(), c.error) << c.url;
  }
}

}  // namespace
}  // namespace valdry
