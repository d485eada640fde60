// Log records and the sink contract every log handler fulfils.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace valdry::applog {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// An attribute value: text, an integer or an error (shown as its text).
using Value = std::variant<std::string, std::int64_t, valdry::Error>;

struct Attr {
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, valdry::Error v) : key(std::move(k)), value(std::move(v)) {}
  template <std::integral T>
  Attr(std::string k, T v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}

  std::string key;
  Value value;
};

// The text of a value: text unchanged, integers in decimal, errors as their text.
std::string ValueText(const Value& value);

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// Where records go. Implementations are immutable after construction and safe from any thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual Result<void> Handle(const Record& record) const = 0;
  // A sink that adds `attrs` to every record.
  virtual std::shared_ptr<const Sink> WithAttrs(std::vector<Attr> attrs) const = 0;
  // A sink that puts later attributes under the group `name`.
  virtual std::shared_ptr<const Sink> WithGroup(std::string name) const = 0;
};

}  // namespace valdry::applog
