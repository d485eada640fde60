#include "link/identity_map.h"

#include <gtest/gtest.h>

namespace valdry::link {
namespace {

sysinfo::Identity SampleIdentity() {
  sysinfo::Identity id;
  id.app_name = "valdry";
  id.device_type = 10;
  id.device_platform = "Linux";
  id.device_model = "amd64";
  id.device_make = "Linux";
  id.device_system = {.computer_name = "",
                      .linux_system = "Raspberry Pi 4 Model B",
                      .os = "Linux amd64",
                      .os_version = "Debian 12 (bookworm)",
                      .os_release = "6.1.0-9 #1 SMP",
                      .os_arch = "64bit",
                      .processor = "amd64",
                      .username = "jo&ann"};
  return id;
}

TEST(IdentityMapTest, HoldsExactlyTheSixKeysWithTheSystemNested) {
  const Json map = identityMap(SampleIdentity());
  ASSERT_TRUE(map.is_object());
  EXPECT_EQ(map.size(), 6u);
  for (const char* key : {"app_name", "device_type", "device_platform", "device_model",
                          "device_make", "device_system"}) {
    EXPECT_TRUE(map.contains(key)) << key;
  }
  EXPECT_TRUE(map["device_type"].is_number());
  EXPECT_EQ(map["device_type"].get<double>(), 10.0);
  EXPECT_EQ(map["device_type"].dump(), "10");
  ASSERT_EQ(map["device_system"].size(), 8u);
  EXPECT_EQ(map["device_system"]["computer_name"], "");  // empty texts stay
}

TEST(IdentityMapTest, DeviceInitQueryIsSortedAndFormEncoded) {
  EXPECT_EQ(DeviceInitQuery(identityMap(SampleIdentity())),
            "app_name=valdry"
            "&device_make=Linux"
            "&device_model=amd64"
            "&device_platform=Linux"
            "&device_system=%7B%22computer_name%22%3A%22%22%2C%22linux_system%22%3A%22Raspberry+"
            "Pi+4+Model+B%22%2C%22os%22%3A%22Linux+amd64%22%2C%22os_architecture%22%3A%2264bit%22"
            "%2C%22os_release%22%3A%226.1.0-9+%231+SMP%22%2C%22os_version%22%3A%22Debian+12+%28"
            "bookworm%29%22%2C%22processor%22%3A%22amd64%22%2C%22username%22%3A%22jo%26ann%22%7D"
            "&device_type=10");
}

TEST(IdentityMapTest, QueryEscapeKeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"aZ09-_.~", "aZ09-_.~"},
           {"a b", "a+b"},
           {"+&=?/%#", "%2B%26%3D%3F%2F%25%23"},
           {"\xC3\xA9", "%C3%A9"},
           {std::string("\0\n", 2), "%00%0A"},
           {"", ""},
       }) {
    EXPECT_EQ(QueryEscape(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace valdry::link
