#include "printers/cups_ipp_linux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/fd_linux.h"
#include "common/file.h"
#include "common/text.h"
#include "net/transport/http_head.h"
#include "printers/cups_ipp.h"

namespace valdry::printers {
namespace {

using namespace std::chrono_literals;

// How long the listing may take before libcups lists instead (a local cupsd answers in about
// a millisecond).
constexpr auto kTimeout = 5s;
// How often a wait looks at the context's cancellation.
constexpr auto kPollSlice = 50ms;
// Present while avahi-daemon runs (or systemd listens for it).
constexpr const char* kAvahiSocket = "/run/avahi-daemon/socket";
// The largest configuration file read (client.conf, lpoptions); a larger one is left to libcups.
constexpr std::size_t kMaxConfBytes = 1 << 20;

Error SystemError(std::string_view what, int error) {
  return Error(fmt::format("{}: {}", what, std::strerror(error)));
}

std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The file's contents, empty when it does not exist.
Result<std::string> ReadConf(const std::string& path) {
  if (access(path.c_str(), F_OK) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return std::string();
  }
  return file::ReadRegularFile(path, kMaxConfBytes);
}

// The account's entry, for its name and home folder.
std::optional<std::pair<std::string, std::string>> Account(uid_t uid) {
  std::string buffer(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return std::make_pair(std::string(entry.pw_name), std::string(entry.pw_dir));
}

// The user name libcups sends when nothing sets one: USER when it names this account, else the
// account's name, else "unknown".
std::string AccountName() {
  if (auto user = Env("USER")) {
    std::string buffer(16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(user->c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && entry.pw_uid == getuid()) {
      return *user;
    }
  }
  if (auto account = Account(getuid())) return account->first;
  return "unknown";
}

// The folder libcups takes as the home of ~/.cups: HOME (even empty), else the account's.
std::optional<std::string> Home() {
  if (auto home = Env("HOME")) return home;
  if (auto account = Account(getuid())) return account->second;
  return std::nullopt;
}

// Waits until `fd` is ready for `events` or the context ends.
Result<void> WaitFor(int fd, short events, const Context& ctx) {
  while (true) {
    if (ctx.Done()) return ctx.Err();
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice);
    if (auto deadline = ctx.Deadline()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
      slice = std::clamp(left, 0ms, slice);
    }
    pollfd watched{fd, events, 0};
    const int n = poll(&watched, 1, static_cast<int>(slice.count()));
    if (n > 0) return Ok();
    if (n < 0 && errno != EINTR) return SystemError("poll", errno);
  }
}

// A connection to `address`; nothing when no one listens there (no such socket, refused).
Result<std::optional<Fd>> Connect(const sockaddr* address, socklen_t length, const Context& ctx) {
  Fd fd(socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return SystemError("socket", errno);
  int error = 0;
  if (connect(fd.get(), address, length) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      if (auto ready = WaitFor(fd.get(), POLLOUT, ctx); !ready.ok()) return ready.error();
      socklen_t size = sizeof(error);
      if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    }
  }
  if (error == 0) return std::optional<Fd>(std::move(fd));
  if (error == ENOENT || error == ECONNREFUSED) return std::optional<Fd>();
  return SystemError("connect", error);
}

Result<std::optional<Fd>> ConnectTo(const ipp::Server& server, const Context& ctx) {
  if (!server.socket_path.empty()) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (server.socket_path.size() >= sizeof(address.sun_path)) {
      return Error("CUPS socket path too long: " + server.socket_path);
    }
    std::memcpy(address.sun_path, server.socket_path.data(), server.socket_path.size());
    return Connect(reinterpret_cast<const sockaddr*>(&address), sizeof(address), ctx);
  }
  for (const std::string& host : server.addresses) {
    Result<std::optional<Fd>> connected = std::optional<Fd>();
    if (host == "::1" || host == "[::1]") {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(static_cast<std::uint16_t>(server.port));
      address.sin6_addr = in6addr_loopback;
      connected = Connect(reinterpret_cast<const sockaddr*>(&address), sizeof(address), ctx);
      // A machine without IPv6 has no ::1: as for libcups, that address is simply not there.
      if (!connected.ok() && ctx.Done()) return connected;
      if (!connected.ok()) connected = std::optional<Fd>();
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(server.port));
      if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        return Error("not an IPv4 address: " + host);
      }
      connected = Connect(reinterpret_cast<const sockaddr*>(&address), sizeof(address), ctx);
    }
    if (!connected.ok() || *connected) return connected;
  }
  return std::optional<Fd>();
}

Result<void> SendAll(int fd, std::string_view bytes, const Context& ctx) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (auto ready = WaitFor(fd, POLLOUT, ctx); !ready.ok()) return ready.error();
    } else {
      return SystemError("send", errno);
    }
  }
  return Ok();
}

// Up to `limit` bytes that arrive next; empty at the end of the stream.
Result<std::string> ReceiveSome(int fd, std::size_t limit, const Context& ctx) {
  std::string chunk(std::min<std::size_t>(limit, 16384), '\0');
  while (true) {
    const ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
    if (n >= 0) {
      chunk.resize(static_cast<std::size_t>(n));
      return chunk;
    }
    if (errno != EAGAIN && errno != EINTR) return SystemError("recv", errno);
    if (auto ready = WaitFor(fd, POLLIN, ctx); !ready.ok()) return ready.error();
  }
}

// The body of the answer to the IPP request `body`.
Result<std::string> Exchange(int fd, std::string_view body, const Context& ctx) {
  const std::string request = fmt::format(
      "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/ipp\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
  if (auto sent = SendAll(fd, request, ctx); !sent.ok()) return sent.error();

  net::transport::ResponseHeadReader head;
  std::size_t received = 0;
  while (true) {
    auto chunk = ReceiveSome(fd, ipp::kMaxAnswerBytes - received, ctx);
    if (!chunk.ok()) return chunk.error();
    if (chunk->empty()) return Error("CUPS closed the connection before its answer");
    received += chunk->size();
    auto done = head.Feed(*chunk);
    if (!done.ok()) return done.error();
    if (*done) break;
  }
  if (head.Head().status != 200) {
    return Error(fmt::format("CUPS answered HTTP {}", head.Head().status));
  }
  if (head.Head().Field("transfer-encoding")) return Error("CUPS answered in chunks");
  const auto length_field = head.Head().Field("content-length");
  const auto length = length_field ? ParseDecimal(*length_field) : std::nullopt;
  if (!length) return Error("CUPS's answer has no length");
  if (*length > ipp::kMaxAnswerBytes) return Error("CUPS's answer is too long");
  std::string answer = head.Rest();
  while (answer.size() < *length) {
    auto chunk = ReceiveSome(fd, *length - answer.size(), ctx);
    if (!chunk.ok()) return chunk.error();
    if (chunk->empty()) return Error("CUPS's answer was cut short");
    answer += *chunk;
  }
  answer.resize(*length);
  return answer;
}

}  // namespace

Result<std::vector<std::string>> ListOverIpp(const Context& parent) {
  const Context ctx = parent.WithTimeout(kTimeout);
  // Where avahi runs, cupsGetDests2 adds the IPP printers it finds on the network (temporary
  // queues, which a print to their name creates): only libcups can list those.
  struct stat avahi {};
  if (stat(kAvahiSocket, &avahi) == 0) return Error("avahi-daemon runs");

  const std::string server_root = Env("CUPS_SERVERROOT").value_or("/etc/cups");
  const std::optional<std::string> home = Home();
  ipp::ClientSettings settings;
  settings.env_server = Env("CUPS_SERVER");
  settings.env_encryption = Env("CUPS_ENCRYPTION");
  settings.env_user = Env("CUPS_USER");
  settings.env_ipp_port = Env("IPP_PORT");
  auto system_conf = ReadConf(server_root + "/client.conf");
  if (!system_conf.ok()) return system_conf.error();
  settings.system_client_conf = std::move(*system_conf);
  if (home) {
    auto user_conf = ReadConf(*home + "/.cups/client.conf");
    if (!user_conf.ok()) return user_conf.error();
    settings.user_client_conf = std::move(*user_conf);
  }
  settings.default_socket_readable = access(ipp::kDefaultSocket.data(), R_OK) == 0;
  settings.account = AccountName();
  auto server = ipp::ChooseServer(settings);
  if (!server.ok()) return server.error();

  auto connected = ConnectTo(*server, ctx);
  if (!connected.ok()) return connected.error();
  // Nobody listens: libcups lists nothing either, but the listing is left to it all the same
  // (a machine without cupsd is no place to save its loading, and its absence shows there).
  if (!*connected) return Error("no CUPS server listens where libcups would connect");
  auto answer = Exchange((*connected)->get(), ipp::EncodeGetPrinters(server->user, 1), ctx);
  if (!answer.ok()) return answer.error();
  auto names = ipp::DecodePrinterNames(*answer);
  if (!names.ok()) return names.error();

  std::vector<std::string> lpoptions;
  auto system_options = ReadConf(server_root + "/lpoptions");
  if (!system_options.ok()) return system_options.error();
  lpoptions.push_back(std::move(*system_options));
  if (home) {
    auto user_options = ReadConf(*home + "/.cups/lpoptions");
    if (!user_options.ok()) return user_options.error();
    lpoptions.push_back(std::move(*user_options));
  }
  return ipp::ApplyLpoptions(*names, lpoptions);
}

}  // namespace valdry::printers
