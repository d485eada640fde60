/*
 * Checks how the description of the machine is gathered and written as JSON. The readers of the
 * model file and the os-release text get fixed input with known answers. Collect runs on the real
 * machine, so its tests compare with what the system reports or only ask that a field is not
 * empty.
 */
#include "sysinfo/sysinfo.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/utsname.h>
#endif

#include <filesystem>
#include <fstream>

#include "sysinfo/probes.h"

namespace valdry::sysinfo {
namespace {

namespace fs = std::filesystem;

// The process id in the file name keeps test processes running at the same time from sharing a
// file.
class ModelFile : public ::testing::Test {
 protected:
  std::string Write(const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the path is returned. Binary mode keeps line breaks as given.
    std::ofstream(path_, std::ios::binary) << bytes;
    return path_.string();
  }
  void TearDown() override { fs::remove(path_); }
  fs::path path_ = fs::temp_directory_path() / ("valdry-model-" + std::to_string(getpid()));
};

TEST_F(ModelFile, TrimsThenDropsEveryNul) {
  struct Case {
    // Texts with NULs need an explicit length, since a string built from the literal alone ends at
    // the first one: 31 is 30 characters plus the closing NUL.
    std::string bytes;
    const char* want;
    bool pi;
  } cases[] = {
      {std::string("Raspberry Pi 4 Model B Rev 1.4\0", 31), "Raspberry Pi 4 Model B Rev 1.4", true},
      // A NUL after the line break protects the line break from the trim.
      {std::string("  RASPBERRY pi\n\0", 16), "RASPBERRY pi\n", true},
      {std::string("Pine\0 64\0\0board", 15), "Pine 64board", false},
      {"  Some  Other   Board \n", "Some  Other   Board", false},
  };
  for (const auto& c : cases) {
    const std::string path = Write(c.bytes);
    EXPECT_EQ(ReadLinuxDeviceModel(path), c.want);
    EXPECT_EQ(IsRaspberryPi(path), c.pi) << c.want;
  }
  // A file that cannot be opened reads as an empty model, not as an error.
  EXPECT_EQ(ReadLinuxDeviceModel("/nonexistent/model"), "");
  EXPECT_FALSE(IsRaspberryPi("/nonexistent/model"));
}

TEST(Identity, JsonFormHasEveryMemberInOrder) {
  Identity id;
  id.app_name = "valdry";
  id.device_type = 10;
  // Comparing the dumped text also fixes the member order and shows that unset fields are written
  // as empty strings, not left out. The os_arch field appears as "os_architecture".
  EXPECT_EQ(ToJson(id).dump(),
            R"({"app_name":"valdry","device_type":10,"device_platform":"","device_model":"",)"
            R"("device_make":"","device_system":{"computer_name":"","linux_system":"","os":"",)"
            R"("os_version":"","os_release":"","os_architecture":"","processor":"",)"
            R"("username":""}})");
}

#ifdef _WIN32
TEST(Collect, DescribesThisWindowsMachine) {
  const Identity id = Collect("valdry", 10);
  EXPECT_EQ(id.app_name, "valdry");
  EXPECT_EQ(id.device_type, 10);
  EXPECT_EQ(id.device_platform, "Windows");
  EXPECT_FALSE(id.device_system.os.empty());
  EXPECT_FALSE(id.device_system.computer_name.empty());
  EXPECT_FALSE(id.device_system.username.empty());
}
#else
TEST(Collect, DescribesThisLinuxMachine) {
  const Identity id = Collect("valdry", 10);
  const std::string arch(ArchName());
  EXPECT_EQ(id.app_name, "valdry");
  EXPECT_EQ(id.device_type, 10);
  EXPECT_EQ(id.device_platform, "Linux");
  EXPECT_EQ(id.device_make, "Linux");
  EXPECT_EQ(id.device_model, arch);
  EXPECT_EQ(id.device_system.os, "Linux " + arch);
  EXPECT_EQ(id.device_system.processor, arch);
  EXPECT_EQ(id.device_system.os_arch, OsArchitecture(arch));
  struct utsname info {};
  ASSERT_EQ(uname(&info), 0);
  // os_version holds the kernel release, compared with a separate uname call.
  EXPECT_EQ(id.device_system.os_version, info.release);
  EXPECT_FALSE(id.device_system.computer_name.empty());
  EXPECT_FALSE(id.device_system.username.empty());
}
#endif

TEST(OsArchitecture, SixtyFourOnlyWhenTheNameSaysSo) {
  EXPECT_EQ(OsArchitecture("amd64"), "64bit");
  EXPECT_EQ(OsArchitecture("arm64"), "64bit");
  EXPECT_EQ(OsArchitecture("386"), "32bit");
  EXPECT_EQ(OsArchitecture("arm"), "32bit");
}

TEST(PrettyName, ReadFromOsRelease) {
  EXPECT_EQ(PrettyNameFromOsRelease("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
                                    "(bookworm)\"\nID=debian\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(PrettyNameFromOsRelease("PRETTY_NAME=Plain\n"), "Plain");
  // The reader sees \" inside single quotes: the outer quotes go, and each escaped quote loses its
  // backslash.
  EXPECT_EQ(PrettyNameFromOsRelease("PRETTY_NAME='Say \\\"hi\\\"'\n"), "Say \"hi\"");
  // NAME does not stand in for a missing PRETTY_NAME.
  EXPECT_EQ(PrettyNameFromOsRelease("NAME=x\n"), "");
}

}  // namespace
}  // namespace valdry::sysinfo
