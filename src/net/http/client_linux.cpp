// The libcurl (OpenSSL) client of the Linux program. The program does not link libcurl: the
// first request opens it by the soname found at build time and looks up the functions below
// once, so that a start that makes no request maps none of libcurl's many dependencies.
#include "net/http/client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/library_linux.h"
#include "common/settings.h"
#include "common/text.h"
#include "net/http/client_internal.h"
#include "net/http/process_client.h"
#include "net/transport/proxy.h"

namespace valdry::net::http {
namespace {

constexpr long kMaxRedirects = 10;
constexpr long kReceiveBufferBytes = 128 * 1024;
// How long one wait for socket activity may last before the loop looks at the Context's
// deadline again; cancellation itself wakes the wait at once.
constexpr long kPollSliceMs = 1000;

// The libcurl functions this client calls.
struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_strerror) url_strerror;
  decltype(&curl_free) free;
};

Error Unavailable(const Error& cause) {
  return TransportError("HTTPS client unavailable: " + cause.Text());
}

// Opens libcurl, looks up its functions and initialises it. The library stays loaded: its TLS
// back end and resolver threads may outlive a transfer, and curl_global_init runs once per
// process.
Result<const CurlApi*> LoadCurl() {
  static CurlApi api;
  auto library = LoadedLibrary::Open(LibraryFile(VALDRY_CURL_SONAME, "VALDRY_TEST_CURL_LIBRARY"));
  if (!library.ok()) return Unavailable(library.error());
  for (auto found : {
           library->Find(api.global_init, "curl_global_init"),
           library->Find(api.easy_init, "curl_easy_init"),
           library->Find(api.easy_cleanup, "curl_easy_cleanup"),
           library->Find(api.easy_setopt, "curl_easy_setopt"),
           library->Find(api.easy_getinfo, "curl_easy_getinfo"),
           library->Find(api.easy_strerror, "curl_easy_strerror"),
           library->Find(api.multi_init, "curl_multi_init"),
           library->Find(api.multi_cleanup, "curl_multi_cleanup"),
           library->Find(api.multi_add_handle, "curl_multi_add_handle"),
           library->Find(api.multi_remove_handle, "curl_multi_remove_handle"),
           library->Find(api.multi_perform, "curl_multi_perform"),
           library->Find(api.multi_info_read, "curl_multi_info_read"),
           library->Find(api.multi_poll, "curl_multi_poll"),
           library->Find(api.multi_wakeup, "curl_multi_wakeup"),
           library->Find(api.slist_append, "curl_slist_append"),
           library->Find(api.slist_free_all, "curl_slist_free_all"),
           library->Find(api.url, "curl_url"),
           library->Find(api.url_cleanup, "curl_url_cleanup"),
           library->Find(api.url_set, "curl_url_set"),
           library->Find(api.url_get, "curl_url_get"),
           library->Find(api.url_strerror, "curl_url_strerror"),
           library->Find(api.free, "curl_free"),
       }) {
    if (!found.ok()) return Unavailable(found.error());
  }
  // Not thread-safe in older libcurl versions: it runs here, inside the one-time load, before
  // any other thread can use the library.
  if (CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return TransportError(fmt::format("curl init: {}", api.easy_strerror(code)));
  }
  return &api;
}

// libcurl for the whole process, loaded by the first call (a static local's initialisation:
// one thread loads it, any others wait); later calls give the same table or the same error.
const Result<const CurlApi*>& Curl() {
  static const Result<const CurlApi*> loaded = LoadCurl();
  return loaded;
}

struct EasyDeleter {
  const CurlApi* curl;
  void operator()(CURL* h) const { curl->easy_cleanup(h); }
};
struct MultiDeleter {
  const CurlApi* curl;
  void operator()(CURLM* h) const { curl->multi_cleanup(h); }
};
struct SlistDeleter {
  const CurlApi* curl;
  void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};
struct UrlDeleter {
  const CurlApi* curl;
  void operator()(CURLU* u) const { curl->url_cleanup(u); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

// What the callbacks of one transfer share with the code that started it.
struct Transfer {
  const CurlApi* curl = nullptr;
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  const StatusCheck* read_body = nullptr;
  std::optional<Error> sink_error;
  // The header block being received names a Location (a redirect that curl follows).
  bool location = false;
  // The final answer's status line and headers have arrived; what fails later fails its body.
  bool answered = false;
  long status = 0;
  // The status check declined the body; the transfer was ended on purpose.
  bool body_declined = false;
  std::string ca_file;
  std::optional<Error> ca_error;
  char errbuf[CURL_ERROR_SIZE] = {};
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t total = size * count;
  auto written = (*transfer->sink)(std::string_view(data, total));
  if (written.ok()) return total;
  transfer->sink_error = written.error();
  return total == 0 ? 1 : 0;  // any count other than `total` aborts the transfer
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// Called with each header line. The blank line that ends a block is where the answer's status
// and headers are complete; an interim answer (1xx) or a redirect that curl follows is not the
// final one. Trailers after the body change nothing.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t total = size * count;
  if (transfer->answered) return total;
  const std::string_view line(data, total);
  if (StartsWithNoCase(line, "HTTP/")) {
    transfer->location = false;
  } else if (StartsWithNoCase(line, "location:")) {
    transfer->location = true;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    transfer->curl->easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    const bool interim = status < 200;
    const bool redirected = status >= 300 && status < 400 && transfer->location;
    if (interim || redirected) return total;
    transfer->answered = true;
    transfer->status = status;
    if (*transfer->read_body && !(*transfer->read_body)(status)) {
      transfer->body_declined = true;
      return total == 0 ? 1 : 0;  // any count other than `total` ends the transfer
    }
  }
  return total;
}

// Adds every certificate of the PEM file `path` to `store`, beside the system's anchors that
// curl has already loaded into it.
Result<void> AddTrustAnchors(X509_STORE* store, const std::string& path) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    ERR_clear_error();
    return TransportError(fmt::format("read CA file {}: cannot open it", Quote(path)));
  }
  int added = 0;
  while (true) {
    std::unique_ptr<X509, X509Deleter> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    // A certificate already in the store is not an error.
    X509_STORE_add_cert(store, cert.get());
    ++added;
  }
  ERR_clear_error();  // the end of the file reads as an error in OpenSSL's queue
  if (added == 0) {
    return TransportError(fmt::format("read CA file {}: no PEM certificate in it", Quote(path)));
  }
  return Ok();
}

CURLcode OnSslContext(CURL* /*easy*/, void* ssl_ctx, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  auto added = AddTrustAnchors(store, transfer->ca_file);
  if (added.ok()) return CURLE_OK;
  transfer->ca_error = added.error();
  return CURLE_SSL_CACERT_BADFILE;
}

Result<void> Configure(const CurlApi& curl, CURL* easy, const Request& request, Transfer& transfer,
                       curl_slist*& headers) {
  // The first failing option is the one reported; the list stays readable without a check
  // after every line.
  CURLcode failed = CURLE_OK;
  const auto set = [&failed](CURLcode code) {
    if (failed == CURLE_OK) failed = code;
  };
  set(curl.easy_setopt(easy, CURLOPT_URL, request.url.c_str()));
  set(curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errbuf));
  set(curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl.easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects));
#if LIBCURL_VERSION_NUM >= 0x075500
  set(curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
#else
  set(curl.easy_setopt(easy, CURLOPT_PROTOCOLS, long{CURLPROTO_HTTP | CURLPROTO_HTTPS}));
  set(curl.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS, long{CURLPROTO_HTTP | CURLPROTO_HTTPS}));
#endif
  set(curl.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
#ifdef _WIN32
  set(curl.easy_setopt(easy, CURLOPT_SSL_OPTIONS, long{CURLSSLOPT_NATIVE_CA}));
#endif
  if (!transfer.ca_file.empty()) {
#if LIBCURL_VERSION_NUM >= 0x075700
    // A cached store would keep the anchors added to it; load a fresh one per transfer.
    set(curl.easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L));
#endif
    set(curl.easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext));
    set(curl.easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &transfer));
  }
  set(curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(CurrentTransferLimits().connect.count())));
  set(curl.easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(curl.easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(CurrentTransferLimits().stall.count())));
  set(curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader));
  set(curl.easy_setopt(easy, CURLOPT_HEADERDATA, &transfer));
  // A proxy's answer to CONNECT is not the server's answer.
  set(curl.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody));
  set(curl.easy_setopt(easy, CURLOPT_WRITEDATA, &transfer));
  // Larger pieces mean fewer calls into the sink (and fewer writes for a file sink).
  set(curl.easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes));
  if (request.method == "POST") {
    // Both branches must be lvalues: curl reads the bytes later, during the transfer.
    static const std::string kNoBody;
    const std::string& body = request.body ? *request.body : kNoBody;
    set(curl.easy_setopt(easy, CURLOPT_POST, 1L));
    set(curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size())));
    set(curl.easy_setopt(easy, CURLOPT_POSTFIELDS, body.data()));
    // The body goes out as bare bytes: no form content type, no 100-continue round trip.
    headers = curl.slist_append(headers, "Content-Type:");
    headers = curl.slist_append(headers, "Expect:");
    set(curl.easy_setopt(easy, CURLOPT_HTTPHEADER, headers));
  }
  if (failed != CURLE_OK) {
    return TransportError(fmt::format("curl setup: {}", curl.easy_strerror(failed)));
  }
  return Ok();
}

// Runs the transfer on its own multi handle so that a cancelled Context wakes the wait at
// once instead of at the next progress tick.
Result<CURLcode> Perform(const CurlApi& curl, const Context& ctx, CURL* easy) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl.multi_init(), MultiDeleter{&curl});
  if (!multi) return TransportError("curl setup: out of memory");
  if (curl.multi_add_handle(multi.get(), easy) != CURLM_OK) {
    return TransportError("curl setup: cannot add the transfer");
  }
  std::optional<CURLcode> done;
  {
    std::stop_callback wake(ctx.Token(), [&curl, &multi] { curl.multi_wakeup(multi.get()); });
    while (!done && !ctx.Done()) {
      int running = 0;
      if (curl.multi_perform(multi.get(), &running) != CURLM_OK) break;
      int queued = 0;
      while (CURLMsg* msg = curl.multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) done = msg->data.result;
      }
      if (done || running == 0) break;
      long slice = kPollSliceMs;
      if (auto deadline = ctx.Deadline()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - Context::Clock::now());
        slice = std::clamp<long>(static_cast<long>(left.count()) + 1, 0, kPollSliceMs);
      }
      curl.multi_poll(multi.get(), nullptr, 0, static_cast<int>(slice), nullptr);
    }
  }
  curl.multi_remove_handle(multi.get(), easy);
  if (!done && ctx.Done()) return ctx.Err();
  if (!done) return TransportError("curl: the transfer ended without a result");
  return *done;
}

// The curl-backed client behind SharedClient().
class CurlClient final : public Client {
 protected:
  Result<long> send(const Context& ctx, const Request& request, const BodySink& sink,
                    const StatusCheck& read_body) override;
};

Result<long> CurlClient::send(const Context& ctx, const Request& request, const BodySink& sink,
                              const StatusCheck& read_body) {
  const auto& loaded = Curl();
  if (!loaded.ok()) return loaded.error();
  const CurlApi& curl = **loaded;
  std::unique_ptr<CURL, EasyDeleter> easy(curl.easy_init(), EasyDeleter{&curl});
  if (!easy) return TransportError("curl setup: out of memory");
  Transfer transfer;
  transfer.curl = &curl;
  transfer.easy = easy.get();
  transfer.sink = &sink;
  transfer.read_body = &read_body;
  transfer.ca_file = GetSettings().ca_file;
  curl_slist* raw_headers = nullptr;
  auto configured = Configure(curl, easy.get(), request, transfer, raw_headers);
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers, SlistDeleter{&curl});
  if (!configured.ok()) return configured.error();

  auto performed = Perform(curl, ctx, easy.get());
  if (!performed.ok()) return performed.error();
  const CURLcode code = *performed;
  if (code != CURLE_OK) {
    if (transfer.body_declined) return transfer.status;
    if (transfer.sink_error) return *transfer.sink_error;
    if (transfer.ca_error) return *transfer.ca_error;
    // curl quotes a proxy URL it cannot use whole, password included.
    return Error(net::transport::RedactProxyPasswords(
                     transfer.errbuf[0] != '\0' ? transfer.errbuf : curl.easy_strerror(code),
                     net::transport::ProcessEnvironment()),
                 std::string(transfer.answered ? kErrBody : kErrTransport));
  }
  if (transfer.answered) return transfer.status;
  long status = 0;
  curl.easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

Result<std::string> PlatformParseScheme(std::string_view url) {
  const auto& loaded = Curl();
  if (!loaded.ok()) return loaded.error();
  const CurlApi& curl = **loaded;
  if (url.find('\0') != std::string_view::npos) {
    return Error(fmt::format("parse url {}: invalid control character in URL", Quote(url)));
  }
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl.url(), UrlDeleter{&curl});
  if (!parsed) return Error("parse url: out of memory");
  const std::string text(url);
  if (CURLUcode rc =
          curl.url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Error(fmt::format("parse url {}: {}", Quote(url), curl.url_strerror(rc)));
  }
  char* raw_scheme = nullptr;
  std::string scheme;
  if (curl.url_get(parsed.get(), CURLUPART_SCHEME, &raw_scheme, 0) == CURLUE_OK) {
    scheme = raw_scheme;
    curl.free(raw_scheme);
  }
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (scheme != "http" && scheme != "https") return scheme;
  char* host = nullptr;
  if (curl.url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return Error(fmt::format("parse url {}: no host in URL", Quote(url)));
  }
  curl.free(host);
  return scheme;
}

std::shared_ptr<Client> SharedClient() {
  static const auto client = std::make_shared<CurlClient>();
  return client;
}

std::shared_ptr<Client> OccasionalClient(const std::string& program, std::size_t max_body) {
  std::vector<std::string> command{program};
#ifdef VALDRY_TEST_HOOKS
  if (const char* launcher = std::getenv("VALDRY_TEST_PROGRAM_LAUNCHER")) {
    command.insert(command.begin(), launcher);
  }
#endif
  return NewProcessClient(std::move(command), max_body);
}

}  // namespace valdry::net::http
