// Hex helpers for the wire-level tests.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace valdry::net::mqtt::test {

// "30 0a 00" -> the bytes; blanks are ignored.
inline std::string Hex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// The bytes as lower-case hex pairs separated by blanks.
inline std::string ToHex(std::string_view bytes) {
  std::string out;
  char pair[4];
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", c);
    if (!out.empty()) out.push_back(' ');
    out.append(pair, 2);
  }
  return out;
}

}  // namespace valdry::net::mqtt::test
