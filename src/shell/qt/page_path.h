// Which embedded page file answers a request path of the page's origin: "/" gives
// index.html, every other path the file of that name under the page's root. Paths that could
// leave the root (".." or "." segments, empty segments, backslashes, NUL) answer nothing, so
// no file outside the tree is ever served. Pure text rules, no toolkit types.
// Threads: any (no state).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace valdry::shell::qt {

// The file's path relative to the page root ("index.html", "assets/app.js"), or nothing when
// the request path is not one the page may ask for. `url_path` is the URL's decoded path.
std::optional<std::string> PageFilePath(std::string_view url_path);

// The MIME type the page file is served with, by its extension.
std::string PageFileMimeType(std::string_view file_path);

}  // namespace valdry::shell::qt
