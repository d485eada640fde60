/*
 * Checks how a URL path becomes a relative file name and how that name's extension selects the
 * MIME type. Paths that could leave the page's directory give no name at all instead of a
 * cleaned-up one.
 */
#include "shell/qt/page_path.h"

#include <gtest/gtest.h>

#include <string>

namespace valdry::shell::qt {
namespace {

TEST(PagePath, RootIsIndexOtherPathsNameTheirFile) {
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  // The row with \0 passes its length, 11 + 1 + 4 = 16, because a plain literal would end at the
  // NUL and become the accepted "/index.html".
  const Case cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/assets/index-3f2a.js", "assets/index-3f2a.js"},
      {"/favicon.svg", "favicon.svg"},
      {"/assets/", std::nullopt},  // a directory is not a file
      {"/../secret", std::nullopt},
      {"/assets/../../valdry/bridge.js", std::nullopt},
      {"/assets/./index.js", std::nullopt},
      {"/..", std::nullopt},
      {"//etc/passwd", std::nullopt},
      {"/assets\\..\\x", std::nullopt},
      {std::string("/index.html\0.png", 16), std::nullopt},
      {"index.html", std::nullopt},  // not a path of the origin
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PageFilePath(c.path), c.want) << c.path;
  }
}

TEST(PagePath, MimeTypesByExtension) {
  EXPECT_EQ(PageFileMimeType("index.html"), "text/html");
  EXPECT_EQ(PageFileMimeType("assets/index-3f2a.js"), "text/javascript");
  EXPECT_EQ(PageFileMimeType("assets/index-3f2a.css"), "text/css");
  EXPECT_EQ(PageFileMimeType("favicon.svg"), "image/svg+xml");
  // A name without an extension falls back to the generic binary type.
  EXPECT_EQ(PageFileMimeType("LICENSE"), "application/octet-stream");
}

}  // namespace
}  // namespace valdry::shell::qt
