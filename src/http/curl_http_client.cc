#include "http/curl_http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/allocator.h"
#include "base/debug_quote.h"
#include "base/decimal.h"
#include "base/text.h"
#include "http/root_certs.h"
#include "memory/growable_block.h"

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
// The 16 kB default costs a callback and a TLS record copy per 16 kB; a
// larger buffer lets one read drain several records.
constexpr long kReceiveBufferBytes = 256 * 1024;
// A run talks to one archive host, or in XBRL mode to the link service and
// the download host in turn; each holds at most MAX_WORKERS connections at
// once since a job sends one request at a time. Room for two hosts keeps
// both warm without letting the cache grow unbounded.
constexpr uint64_t kHostsKeptWarm = 2;
// Upper bound on one curl_multi_poll wait; curl shortens it to its own
// timers, and submissions wake it at once.
constexpr int kPollTimeoutMs = 1000;

constexpr const char* kCancelledMessage = "request cancelled";
constexpr const char* kShutdownMessage =
    "HTTP client shut down before the request finished";
constexpr const char* kDroppedMessage = "response dropped unread";

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' ||
                        s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// RFC 9110 token characters, for header names.
bool is_token(std::string_view s) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z') || kSpecials.find(c) != kSpecials.npos;
  });
}

bool is_header_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos;
}

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no certificate found";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Adds every certificate of the PEM `text` to `store`; returns how many.
Result<int> add_pem_certs(X509_STORE* store, std::string_view text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return Error(openssl_error_text());
  STACK_OF(X509_INFO)* infos =
      PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) return Error(openssl_error_text());
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) {
      ++added;
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();
  return added;
}

Result<std::string> read_whole_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno);
  std::string bytes;
  char chunk[16384];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return Error::from_errno(err);
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

// The trusted roots: the embedded set plus the extra CA file, if named.
Result<StorePtr> build_root_store(const EnvLookup& env) {
  StorePtr store(X509_STORE_new());
  if (!store) return Error("cannot create a certificate store");
  // Matches curl's own default: a trusted intermediate may end a chain.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  Result<int> builtin = add_pem_certs(store.get(), builtin_root_certs_pem());
  if (!builtin.ok() || *builtin == 0) {
    return Error("the built-in root certificates cannot be loaded");
  }
  std::optional<std::string> extra = env(kExtraCaFileVar);
  if (!extra || extra->empty()) return store;
  Result<std::string> text = read_whole_file(*extra);
  if (!text.ok()) {
    return std::move(text).error().with_context(std::string(kExtraCaFileVar) +
                                                ": cannot read " + *extra);
  }
  Result<int> added = add_pem_certs(store.get(), *text);
  if (!added.ok()) {
    return std::move(added).error().with_context(
        std::string(kExtraCaFileVar) + ": invalid PEM file " + *extra);
  }
  if (*added == 0) {
    return Error(std::string(kExtraCaFileVar) + ": no certificate in " +
                 *extra);
  }
  return store;
}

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

// Type-erased completion of one `send`: the awaiting coroutine's handler
// and a work-tracking executor keeping its context alive.
class PendingOp {
 public:
  virtual ~PendingOp() = default;
  // Hands `result` to the handler on its own executor.
  virtual void post(Result<HttpResponse> result) = 0;
};

template <class Handler>
class PendingOpImpl final : public PendingOp {
 public:
  explicit PendingOpImpl(Handler handler)
      : work_(boost::asio::prefer(
            boost::asio::get_associated_executor(handler),
            boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void post(Result<HttpResponse> result) override {
    boost::asio::any_io_executor work = std::move(work_);
    boost::asio::post(work, [handler = std::move(handler_),
                             result = std::move(result)]() mutable {
      // The slot's handler refers to the finished transfer; asio wants it
      // gone before the completion runs.
      boost::asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(result));
    });
  }

 private:
  boost::asio::any_io_executor work_;
  Handler handler_;
};

struct Transfer;

// The tie between the pending requests and one execution context. Once the
// context shuts down (`alive` false), nothing may be posted to it.
struct ContextLink {
  std::mutex mu;
  bool alive = true;
  std::unordered_set<Transfer*> pending;  // those holding a PendingOp
};

class Engine;

// One request, from `prepare` to its completion. Shared by the network
// thread (while active) and the cancellation slot (weakly).
struct Transfer : std::enable_shared_from_this<Transfer> {
  ~Transfer();

  // Set before submission; then the network thread's alone.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  std::string post_body;
  std::function<bool(const HttpResponseHead&)> accept_head;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::weak_ptr<Engine> engine;

  // Network thread only, from the callbacks.
  HttpResponseHead head;
  bool head_done = false;
  bool has_location = false;
  bool dropped = false;
  GrowableBlock body;
  // The bytes the budget had no room for when the body was given up.
  uint64_t wanted_memory = 0;
  std::string callback_error;

  // Set at initiation; `op` is guarded by `link->mu`.
  std::shared_ptr<ContextLink> link;
  std::unique_ptr<PendingOp> op;
};

Transfer::~Transfer() {
  std::unique_ptr<PendingOp> orphan;
  if (link) {
    std::lock_guard lock(link->mu);
    link->pending.erase(this);
    orphan = std::move(op);
  }
  orphan.reset();
  if (easy != nullptr) curl_easy_cleanup(easy);
  curl_slist_free_all(header_list);
}

// Registered in every execution context that awaited a request; its
// shutdown (the context going away) abandons that context's requests.
class ContextLinkService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit ContextLinkService(boost::asio::execution_context& context)
      : service(context) {}

  const std::shared_ptr<ContextLink>& link() const { return link_; }

 private:
  void shutdown() override;

  std::shared_ptr<ContextLink> link_ = std::make_shared<ContextLink>();
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine() = default;
  ~Engine();

  // Any thread, once, before anything else.
  Status init(const HttpClientConfig& config);

  // Builds the easy handle for `request` on the calling thread.
  // Builds the easy handle for `request` on the calling thread; the body
  // draws on `allowance`.
  Result<std::shared_ptr<Transfer>> prepare(HttpRequest request,
                                            Charge allowance);

  // The budget that holds the bodies, or null.
  const std::shared_ptr<MemoryBudget>& budget() const { return budget_; }

  // Ties `transfer` to `handler` and hands it to the network thread.
  template <class Handler>
  void start(std::shared_ptr<Transfer> transfer, Handler handler);

  // Any thread. Asks the network thread to abort `transfer` if active.
  void cancel(std::shared_ptr<Transfer> transfer);

  // Finishes every transfer and joins the network thread. Idempotent.
  void shutdown();

 private:
  void run();
  void add(std::shared_ptr<Transfer> transfer);
  void abort(Transfer& transfer, const char* message);
  void collect_done();
  void finish(std::shared_ptr<Transfer> transfer, Result<HttpResponse> result);

  ProxyEnv proxies_;
  std::shared_ptr<MemoryBudget> budget_;
  long time_limit_ms_ = 0;
  StorePtr roots_;
  CURLSH* share_ = nullptr;
  CURLM* multi_ = nullptr;
  std::thread thread_;

  std::mutex mu_;  // guards the three below
  std::vector<std::shared_ptr<Transfer>> submitted_;
  std::vector<std::shared_ptr<Transfer>> cancelled_;
  bool stopping_ = false;

  // Network thread only.
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
};

// Lives in the awaiting coroutine's cancellation slot.
struct CancelRequest {
  std::weak_ptr<Engine> engine;
  std::weak_ptr<Transfer> transfer;

  void operator()(boost::asio::cancellation_type type) {
    using boost::asio::cancellation_type;
    if ((type & (cancellation_type::terminal | cancellation_type::partial |
                 cancellation_type::total)) == cancellation_type::none) {
      return;
    }
    auto e = engine.lock();
    auto t = transfer.lock();
    if (e && t) e->cancel(std::move(t));
  }
};

void ContextLinkService::shutdown() {
  std::vector<std::unique_ptr<PendingOp>> orphans;
  std::vector<std::shared_ptr<Transfer>> abandoned;
  {
    std::lock_guard lock(link_->mu);
    link_->alive = false;
    for (Transfer* t : link_->pending) {
      orphans.push_back(std::move(t->op));
      // Empty when the transfer is already being destroyed.
      if (auto owner = t->weak_from_this().lock()) {
        abandoned.push_back(std::move(owner));
      }
    }
    link_->pending.clear();
  }
  for (auto& t : abandoned) {
    if (auto engine = t->engine.lock()) engine->cancel(t);
  }
  abandoned.clear();
  // Destroys the coroutines waiting in this context, unresumed, while the
  // context can still take the posts that their destruction makes.
  orphans.clear();
}

// Stops the transfer of a body that cannot be held: for good when it can
// never fit, or until the budget has room (`wanted_memory`).
size_t give_up_body(Transfer& t, Status failure) {
  t.wanted_memory = t.body.charge().wanted();
  t.callback_error = std::move(failure)
                         .error()
                         .with_context("response body does not fit in memory")
                         .joined();
  return 0;
}

// The body length that the head announces, if any. Every Content-Length
// field, and every comma-separated value in one, must be the same number
// of at most 64 bits: anything else leaves the body's end in doubt.
Result<std::optional<uint64_t>> content_length(const HttpResponseHead& head) {
  std::optional<uint64_t> length;
  for (const auto& [name, value] : head.headers) {
    if (!iequals(name, "content-length")) continue;
    std::string_view rest = value;
    for (;;) {
      const size_t comma = rest.find(',');
      std::optional<uint64_t> n =
          parse_decimal(trim_blanks(rest.substr(0, comma)));
      if (!n) {
        return Error("malformed response: invalid Content-Length " +
                     debug_quote(value));
      }
      if (length && *length != *n) {
        return Error("malformed response: conflicting Content-Length values");
      }
      length = n;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return length;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t length = size * count;
  std::string_view line(data, length);
  // Trailers after the final head are not part of it.
  if (t.head_done) return length;
  try {
    if (line.starts_with("HTTP/")) {
      t.head = HttpResponseHead();
      t.has_location = false;
      size_t space = line.find(' ');
      if (space != line.npos) {
        std::string_view code = line.substr(space + 1, 3);
        t.head.status = static_cast<long>(parse_decimal(code).value_or(0));
      }
      return length;
    }
    std::string_view field = trim_blanks(line);
    if (field.empty()) {
      // End of a head. Interim 1xx heads and redirects that curl is about
      // to follow are not final.
      if (t.head.status < 200) return length;
      if (t.head.status >= 300 && t.head.status < 400 && t.has_location) {
        return length;
      }
      t.head_done = true;
      if (t.accept_head && !t.accept_head(t.head)) {
        t.dropped = true;
        return 0;
      }
      Result<std::optional<uint64_t>> announced = content_length(t.head);
      if (!announced) {
        t.callback_error = announced.error().joined();
        return 0;
      }
      // The announced body is charged in full before a byte of it is read.
      if (*announced) {
        if (Status s = t.body.reserve_exactly(**announced); !s.ok()) {
          return give_up_body(t, std::move(s));
        }
      }
      return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') &&
        !t.head.headers.empty()) {
      // An obsolete folded continuation of the previous field.
      std::string& value = t.head.headers.back().second;
      value += ' ';
      value += field;
      return length;
    }
    size_t colon = field.find(':');
    if (colon == field.npos) return length;
    std::string_view name = field.substr(0, colon);
    if (iequals(name, "location")) t.has_location = true;
    t.head.headers.emplace_back(
        std::string(name), std::string(trim_blanks(field.substr(colon + 1))));
    return length;
  } catch (const std::exception& e) {
    t.callback_error =
        std::string("cannot keep the response head: ") + e.what();
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t length = size * count;
  // Bodies of interim responses and followed redirects are discarded.
  if (!t.head_done) return length;
  if (Status s = t.body.append(std::string_view(data, length)); !s.ok()) {
    return give_up_body(t, std::move(s));
  }
  return length;
}

std::string transfer_error_text(const Transfer& t, CURLcode code) {
  if (!t.callback_error.empty()) return t.callback_error;
  if (t.error_buffer[0] != '\0') return t.error_buffer;
  return curl_easy_strerror(code);
}

std::once_flag curl_global_once;
CURLcode curl_global_result = CURLE_OK;

Status Engine::init(const HttpClientConfig& config) {
  std::call_once(curl_global_once, [] {
    curl_global_result = curl_global_init(CURL_GLOBAL_DEFAULT);
  });
  if (curl_global_result != CURLE_OK) {
    return Error(std::string("cannot initialise libcurl: ") +
                 curl_easy_strerror(curl_global_result));
  }
  EnvLookup env = config.env ? config.env : [](const char*) {
    return std::optional<std::string>();
  };
  proxies_ = ProxyEnv::from_env(env);
  budget_ = config.memory_budget;
  time_limit_ms_ = static_cast<long>(config.time_limit.count());
  Result<StorePtr> roots = build_root_store(env);
  if (!roots.ok()) return std::move(roots).error();
  roots_ = std::move(*roots);

  share_ = curl_share_init();
  multi_ = curl_multi_init();
  if (share_ == nullptr || multi_ == nullptr) {
    return Error("cannot create the libcurl connection pool");
  }
  // The multi handle already shares its DNS and connection caches among
  // its transfers; TLS sessions need a share handle. The network thread
  // alone uses the share, so it needs no lock callbacks.
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  uint64_t max_connects =
      std::min<uint64_t>(std::max<uint64_t>(config.max_workers, 1),
                         static_cast<uint64_t>(LONG_MAX) / kHostsKeptWarm);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                    static_cast<long>(max_connects * kHostsKeptWarm));
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return Error(std::string("cannot start the network thread: ") + e.what());
  }
  return {};
}

Engine::~Engine() {
  shutdown();
  submitted_.clear();
  cancelled_.clear();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void Engine::shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }
  if (thread_.joinable()) thread_.join();
}

Result<std::shared_ptr<Transfer>> Engine::prepare(HttpRequest request,
                                                  Charge allowance) {
  bool post = request.method == "POST";
  if (!post && request.method != "GET") {
    return Error("unsupported HTTP method " + debug_quote(request.method));
  }
  // curl takes the URL as a C string: a NUL byte would cut it short and send
  // the request elsewhere than the caller named.
  if (request.url.find('\0') != std::string::npos) {
    return Error(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  }
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return Error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  CURLUcode url_code =
      curl_url_set(parsed, CURLUPART_URL, request.url.c_str(), 0);
  char* scheme_text = nullptr;
  if (url_code == CURLUE_OK) {
    url_code = curl_url_get(parsed, CURLUPART_SCHEME, &scheme_text, 0);
  }
  std::string scheme = scheme_text != nullptr ? scheme_text : "";
  curl_free(scheme_text);
  curl_url_cleanup(parsed);
  if (url_code != CURLUE_OK) return Error(curl_url_strerror(url_code));

  auto t = std::make_shared<Transfer>();
  t->url = std::move(request.url);
  t->post_body = std::move(request.body);
  t->accept_head = std::move(request.accept_head);
  t->body = GrowableBlock(std::move(allowance));

  bool has_accept = false;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    if (next == nullptr) return false;
    t->header_list = next;
    return true;
  };
  bool lists_ok = true;
  for (const HttpHeader& h : request.headers) {
    if (!is_token(h.name)) {
      return Error("invalid HTTP header name " + debug_quote(h.name));
    }
    if (!is_header_value(h.value)) {
      // The value itself is never shown: it may be a secret.
      return Error("invalid value for HTTP header " + h.name);
    }
    if (iequals(h.name, "accept")) has_accept = true;
    // "name;" is curl's way of sending a header with an empty value.
    lists_ok &=
        append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!has_accept) lists_ok &= append("accept: */*");
  // No "Expect: 100-continue" round trip before a POST body.
  if (post) lists_ok &= append("Expect:");
  if (!lists_ok) return Error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));

  t->easy = curl_easy_init();
  if (t->easy == nullptr) return Error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  CURL* e = t->easy;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  std::string proxy = proxies_.proxy_for(scheme);
  set(CURLOPT_URL, t->url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(t.get()));
  set(CURLOPT_ERRORBUFFER, t->error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_USERAGENT, kUserAgent);
  set(CURLOPT_HTTPHEADER, t->header_list);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  // One limit from the first byte of the connect to the last of the body;
  // the connect limit is the same so that curl's own 300 s connect default
  // never becomes a second, differently counted limit.
  set(CURLOPT_TIMEOUT_MS, time_limit_ms_);
  set(CURLOPT_CONNECTTIMEOUT_MS, time_limit_ms_);
  set(CURLOPT_MAXAGE_CONN, kMaxIdleAgeSeconds);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  set(CURLOPT_TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  set(CURLOPT_SOCKOPTFUNCTION, &set_socket_options);
  set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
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
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(roots_.get()));
  // Always set, "" meaning none, so curl never reads the environment
  // itself and disagrees with the choice made here.
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, proxies_.no_proxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
  if (post) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE,
        static_cast<curl_off_t>(t->post_body.size()));
    set(CURLOPT_POSTFIELDS, t->post_body.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (rc != CURLE_OK) return Error(curl_easy_strerror(rc));
  return t;
}

template <class Handler>
void Engine::start(std::shared_ptr<Transfer> t, Handler handler) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  auto executor = boost::asio::get_associated_executor(handler);
  boost::asio::execution_context& context =
      boost::asio::query(executor, boost::asio::execution::context);
  t->link = boost::asio::use_service<ContextLinkService>(context).link();
  t->engine = weak_from_this();
  {
    std::lock_guard lock(t->link->mu);
    // A context that is shutting down takes no new work.
    if (!t->link->alive) return;
    t->op = std::make_unique<PendingOpImpl<Handler>>(std::move(handler));
    t->link->pending.insert(t.get());
  }
  if (slot.is_connected()) {
    slot.template emplace<CancelRequest>(weak_from_this(),
                                         std::weak_ptr<Transfer>(t));
  }
  std::lock_guard lock(mu_);
  if (stopping_) {
    // Only reachable through misuse (sending on a client being destroyed);
    // the transfer is dropped with its waiter.
    return;
  }
  submitted_.push_back(std::move(t));
  curl_multi_wakeup(multi_);
}

void Engine::cancel(std::shared_ptr<Transfer> t) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  cancelled_.push_back(std::move(t));
  curl_multi_wakeup(multi_);
}

void Engine::run() {
  for (;;) {
    std::vector<std::shared_ptr<Transfer>> submitted, cancelled;
    bool stopping;
    {
      std::lock_guard lock(mu_);
      submitted.swap(submitted_);
      cancelled.swap(cancelled_);
      stopping = stopping_;
    }
    if (stopping) {
      for (auto& t : submitted) finish(std::move(t), Error(kShutdownMessage));
      break;
    }
    for (auto& t : submitted) add(std::move(t));
    for (auto& t : cancelled) abort(*t, kCancelledMessage);
    int running = 0;
    curl_multi_perform(multi_, &running);
    collect_done();
    curl_multi_poll(multi_, nullptr, 0, kPollTimeoutMs, nullptr);
  }
  while (!active_.empty()) abort(*active_.begin()->second, kShutdownMessage);
}

void Engine::add(std::shared_ptr<Transfer> t) {
  // Set here, not in prepare: the share is the network thread's alone.
  curl_easy_setopt(t->easy, CURLOPT_SHARE, share_);
  CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
  if (rc != CURLM_OK) {
    finish(std::move(t), Error(curl_multi_strerror(rc)));
    return;
  }
  Transfer* key = t.get();
  active_.emplace(key, std::move(t));
}

void Engine::abort(Transfer& transfer, const char* message) {
  auto it = active_.find(&transfer);
  if (it == active_.end()) return;  // finished meanwhile
  std::shared_ptr<Transfer> t = std::move(it->second);
  active_.erase(it);
  curl_multi_remove_handle(multi_, t->easy);
  finish(std::move(t), Error(message));
}

void Engine::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode code = msg->data.result;
    char* key = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &key);
    auto it = active_.find(reinterpret_cast<Transfer*>(key));
    if (it == active_.end()) continue;
    std::shared_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);

    // A transfer that ended well had its final head, whatever the parser
    // made of it (say a 3xx with a Location that curl chose not to follow).
    if (code == CURLE_OK) t->head_done = true;
    if (!t->head_done) {
      finish(t, Error(transfer_error_text(*t, code)));
      continue;
    }
    HttpResponse response;
    static_cast<HttpResponseHead&>(response) = std::move(t->head);
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    response.url = effective != nullptr ? effective : t->url;
    response.body = t->body.finish();
    response.wanted_memory = t->wanted_memory;
    if (code != CURLE_OK) {
      response.body_status = Error(t->dropped && t->callback_error.empty()
                                       ? kDroppedMessage
                                       : transfer_error_text(*t, code));
    }
    finish(t, std::move(response));
  }
}

void Engine::finish(std::shared_ptr<Transfer> t, Result<HttpResponse> result) {
  if (t->easy != nullptr) {
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
  }
  std::unique_ptr<PendingOp> done;
  {
    std::lock_guard lock(t->link->mu);
    t->link->pending.erase(t.get());
    done = std::move(t->op);
    // Under the lock: the context cannot shut down between the check and
    // the post.
    if (done && t->link->alive) done->post(std::move(result));
  }
}

}  // namespace

struct CurlHttpClient::Core : Engine {};

ProxyEnv ProxyEnv::from_env(const EnvLookup& env) {
  auto pick = [&](const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
      if (name == nullptr) continue;
      if (auto value = env(name); value && !value->empty()) return *value;
    }
    return std::string();
  };
  bool cgi = env("REQUEST_METHOD").has_value();
  ProxyEnv out;
  out.http = pick("http_proxy", cgi ? nullptr : "HTTP_PROXY");
  out.https = pick("https_proxy", "HTTPS_PROXY");
  out.all = pick("all_proxy", "ALL_PROXY");
  out.no_proxy = pick("no_proxy", "NO_PROXY");
  return out;
}

std::string ProxyEnv::proxy_for(std::string_view scheme) const {
  const std::string* own = scheme == "http"    ? &http
                           : scheme == "https" ? &https
                                               : nullptr;
  if (own != nullptr && !own->empty()) return *own;
  return all;
}

CurlHttpClient::CurlHttpClient(std::shared_ptr<Core> core)
    : core_(std::move(core)) {}

CurlHttpClient::~CurlHttpClient() { core_->shutdown(); }

Result<std::shared_ptr<CurlHttpClient>> CurlHttpClient::create(
    const HttpClientConfig& config) {
  auto core = std::make_shared<Core>();
  if (Status s = core->init(config); !s.ok()) return std::move(s).error();
  return std::shared_ptr<CurlHttpClient>(new CurlHttpClient(std::move(core)));
}

boost::asio::awaitable<Result<HttpResponse>> CurlHttpClient::send(
    HttpRequest request) {
  const std::shared_ptr<MemoryBudget>& budget = core_->budget();
  Charge allowance;
  if (budget) allowance = std::move(*budget->try_take(0));
  for (;;) {
    Result<std::shared_ptr<Transfer>> prepared =
        core_->prepare(request, std::move(allowance));
    if (!prepared.ok()) co_return std::move(prepared).error();
    // Named, not temporaries of the co_await: see async/run_blocking.h.
    auto initiation = [core = core_,
                       transfer = std::move(*prepared)](auto handler) mutable {
      core->start(std::move(transfer), std::move(handler));
    };
    auto operation =
        boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                    void(Result<HttpResponse>)>(
            std::move(initiation), boost::asio::use_awaitable);
    Result<HttpResponse> result = co_await std::move(operation);
    if (!result.ok() || result->wanted_memory == 0 || !budget) co_return result;
    // The body was given up for want of room: drop what arrived of it (its
    // bytes count against the budget too), and ask again once it fits.
    const uint64_t wanted = std::exchange(result->wanted_memory, 0);
    result->body = Buffer();
    Result<Charge> room = co_await budget->reserve(wanted, request.held);
    if (!room.ok()) {
      result->body_status = std::move(room).error().with_context(
          "response body does not fit in memory");
      co_return result;
    }
    allowance = std::move(*room);
  }
}

}  // namespace ad
