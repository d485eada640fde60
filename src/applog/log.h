// The process-wide logger: the one logging entry point of the program.
//   applog::Info("starting", {{"version", kVersion}});
//   applog::Error("mqtt loop failed", {{"err", err}});
// Messages are short fixed lower-case phrases; data goes into attributes. Until start-up
// installs its handler, records go to standard output at level INFO and above.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>

#include "applog/record.h"

namespace valdry::applog {

// Makes `sink` the process-wide handler.
void SetDefault(std::shared_ptr<const Sink> sink);
std::shared_ptr<const Sink> Default();

void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});
void Info(std::string_view message, std::initializer_list<Attr> attrs = {});
void Warn(std::string_view message, std::initializer_list<Attr> attrs = {});
void Error(std::string_view message, std::initializer_list<Attr> attrs = {});

// The plain line logger: `line` becomes an INFO record whose message is the line.
void PrintLine(std::string_view line);

// Writes `text` to standard output as it is, not as a log record (claim lines, the banner,
// ignored print requests), in one write so that concurrent writers do not interleave within it.
void WriteConsole(std::string_view text);

}  // namespace valdry::applog
