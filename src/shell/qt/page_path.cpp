/*
 * Maps a request path to a relative file name, and a file name to a MIME type, by comparing text
 * alone; neither function looks at whether the file exists.
 */
#include "shell/qt/page_path.h"

#include <array>
#include <utility>

namespace valdry::shell::qt {

std::optional<std::string> PageFilePath(std::string_view url_path) {
  if (url_path.empty() || url_path == "/") return "index.html";
  if (url_path.front() != '/') return std::nullopt;
  const std::string_view relative = url_path.substr(1);
  // The explicit length 2 keeps the NUL in the search set; a view made from the bare literal would
  // end before it.
  if (relative.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t start = 0;
  // With `<=` a trailing slash yields an empty last segment: for "assets/" start reaches 7, the
  // size, and the path is refused.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view segment = relative.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  return std::string(relative);
}

std::string PageFileMimeType(std::string_view file_path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
  }};
  // Suffixes compare case-sensitively, so "a.PNG" gets the default type.
  for (const auto& [extension, type] : kTypes) {
    if (file_path.size() >= extension.size() &&
        file_path.substr(file_path.size() - extension.size()) == extension) {
      return std::string(type);
    }
  }
  return "application/octet-stream";
}

}  // namespace valdry::shell::qt
