#include "common/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace valdry {
namespace {

using Values = std::map<std::string, std::string, std::less<>>;

SettingSource Source(std::string where, Values values, bool strict) {
  return SettingSource{
      .where = std::move(where),
      .lookup = [values = std::move(values)](
                    std::string_view name) -> Result<std::optional<std::string>> {
        auto found = values.find(name);
        if (found == values.end()) return std::optional<std::string>();
        if (found->second == "<unreadable>") return Error("has another registry type");
        return std::optional<std::string>(found->second);
      },
      .strict = strict,
  };
}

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
  const auto passed_over = ResolveSettings({
      Source("environment", {{"VALDRY_BROKER_PORT", "abc"}}, false),
      Source("policy HKCU", {{"VALDRY_BROKER_PORT", "1884"}}, true),
  });
  ASSERT_TRUE(passed_over.ok());
  EXPECT_EQ(passed_over->broker.port, 1884);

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

TEST(Settings, AnEnvironmentValueHidesABrokenPolicyOfTheSameSetting) {
  const auto settings = ResolveSettings({
      Source("environment", {{"VALDRY_BROKER_PORT", "1883"}}, false),
      Source("policy HKLM", {{"VALDRY_BROKER_PORT", "abc"}}, true),
  });
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->broker.port, 1883);
}

}  // namespace
}  // namespace valdry
