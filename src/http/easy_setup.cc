#include "http/easy_setup.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <string>
#include <utility>

#include "base/debug_quote.h"
#include "base/text.h"

namespace ad {

namespace {

constexpr const char* kUserAgent = "velmarik-hub";
constexpr const char* kAllowedProtocols = "http,https";
constexpr long kMaxIdleAgeSeconds = 90;
constexpr long kMaxRedirects = 10;
constexpr long kKeepAliveIdleSeconds = 15;
constexpr long kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 3;
constexpr unsigned kTcpUserTimeoutMs = 30'000;

// Runs after curl set keep-alive on a new socket and before connect().
int set_socket_options(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  // Tuning only: a socket that refuses it still works, so failures are
  // not worth failing the request for.
  int probes = kKeepAliveProbes;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  unsigned user_timeout = kTcpUserTimeoutMs;
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout,
             sizeof user_timeout);
  return CURL_SOCKOPT_OK;
}

// Puts the one shared root store into a new connection's SSL_CTX, so no
// connection parses certificates again.
CURLcode install_root_store(CURL*, void* ssl_ctx, void* store) {
  auto* roots = static_cast<X509_STORE*>(store);
  if (X509_STORE_up_ref(roots) != 1) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots);
  return CURLE_OK;
}

Error out_of_memory() { return Error(curl_easy_strerror(CURLE_OUT_OF_MEMORY)); }

// The scheme of `url` as libcurl's parser reads it, which is how the
// request will be sent.
Result<std::string> url_scheme(const std::string& url) {
  // curl takes the URL as a C string: a NUL byte would cut it short and send
  // the request elsewhere than the caller named.
  if (url.find('\0') != std::string::npos) {
    return Error(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  }
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return out_of_memory();
  CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  char* scheme_text = nullptr;
  if (code == CURLUE_OK) {
    code = curl_url_get(parsed, CURLUPART_SCHEME, &scheme_text, 0);
  }
  std::string scheme = scheme_text != nullptr ? scheme_text : "";
  curl_free(scheme_text);
  curl_url_cleanup(parsed);
  if (code != CURLUE_OK) return Error(curl_url_strerror(code));
  return scheme;
}

// The request's header lines as libcurl sends them, with the defaults.
Status build_header_list(const HttpRequest& request, bool post, Transfer& t) {
  bool has_accept = false;
  bool lists_ok = true;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (next == nullptr) return false;
    t.header_list = next;
    return true;
  };
  for (const HttpHeader& h : request.headers) {
    if (Status s = check_header(h.name, h.value); !s.ok()) return s;
    if (iequals(h.name, "accept")) has_accept = true;
    // "name;" is curl's way of sending a header with an empty value.
    lists_ok &=
        append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!has_accept) lists_ok &= append("accept: */*");
  // No "Expect: 100-continue" round trip before a POST body.
  if (post) lists_ok &= append("Expect:");
  if (!lists_ok) return out_of_memory();
  return {};
}

// Every option of the run on `t.easy`: a table of settings, one per line.
Status set_options(Transfer& t, bool post, const std::string& proxy,
                   const TransferSettings& settings) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(t.easy, option, value);
  };
  set(CURLOPT_URL, t.url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_ERRORBUFFER, t.error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_USERAGENT, kUserAgent);
  set(CURLOPT_HTTPHEADER, t.header_list);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  // One limit from the first byte of the connect to the last of the body;
  // the connect limit is the same so that curl's own 300 s connect default
  // never becomes a second, differently counted limit.
  set(CURLOPT_TIMEOUT_MS, settings.time_limit_ms);
  set(CURLOPT_CONNECTTIMEOUT_MS, settings.time_limit_ms);
  set(CURLOPT_MAXAGE_CONN, kMaxIdleAgeSeconds);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  set(CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  set(CURLOPT_SOCKOPTFUNCTION, &set_socket_options);
  // CURLOPT_BUFFERSIZE stays at curl's 16 kB: a TLS read returns at most one
  // 16 kB record, so a larger buffer only costs memory per transfer.
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // No CA file or directory: only the store installed below is trusted,
  // never curl's compiled-in system paths.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &install_root_store);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(settings.roots));
  // Always set, "" meaning none, so curl never reads the environment
  // itself and disagrees with the choice made here.
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, settings.proxies.no_proxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  if (post) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE,
        static_cast<curl_off_t>(t.post_body.size()));
    set(CURLOPT_POSTFIELDS, t.post_body.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (rc != CURLE_OK) return Error(curl_easy_strerror(rc));
  return {};
}

}  // namespace

Result<std::unique_ptr<Transfer>> prepare_transfer(
    HttpRequest request, Charge allowance, const TransferSettings& settings,
    EasyPool& pool) {
  const bool post = request.method == "POST";
  if (!post && request.method != "GET") {
    return Error("unsupported HTTP method " + debug_quote(request.method));
  }
  Result<std::string> scheme = url_scheme(request.url);
  if (!scheme.ok()) return std::move(scheme).error();

  auto t = std::make_unique<Transfer>();
  if (Status s = build_header_list(request, post, *t); !s.ok()) {
    return std::move(s).error();
  }
  t->url = std::move(request.url);
  t->post_body = std::move(request.body);
  t->accept_head = std::move(request.accept_head);
  t->stream_above = request.stream_above;
  t->body = GrowableBlock(std::move(allowance));
  t->easy = pool.take();
  if (t->easy == nullptr) return out_of_memory();
  const std::string proxy = settings.proxies.proxy_for(*scheme);
  if (Status s = set_options(*t, post, proxy, settings); !s.ok()) {
    return std::move(s).error();
  }
  return t;
}

}  // namespace ad
