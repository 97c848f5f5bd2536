#include "http/curl_http_client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/pending_handler.h"
#include "base/debug_quote.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "http/proxy_env.h"
#include "http/response_head.h"
#include "http/transfer_pacer.h"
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

// What the network thread hands back for one request: the response, and
// the bytes the memory budget had no room for when the body was given up
// (0 unless it was), for `send` to wait for.
struct Outcome {
  Result<HttpResponse> response;
  uint64_t wanted_memory = 0;
};

// The awaiting coroutine's PendingHandler behind a type that does not name
// the handler's, so that one map can hold the waiters of every `send`.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void deliver(Outcome outcome) = 0;
};

template <class Handler>
class HandlerCompletion final : public Completion {
 public:
  explicit HandlerCompletion(Handler handler) : pending_(std::move(handler)) {}
  void deliver(Outcome outcome) override {
    pending_.deliver(std::move(outcome));
  }

 private:
  PendingHandler<Handler> pending_;
};

class Engine;

// Names one transfer, never reused within the process. Whatever must reach
// a transfer without owning it (a cancellation slot, a context link) holds
// its id: one that finished meanwhile is simply not found, and a later
// transfer can never be mistaken for it.
using TransferId = uint64_t;

TransferId next_transfer_id() {
  static std::atomic<TransferId> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The tie between the pending requests and one execution context: the
// waiting coroutines' completions, by transfer. Once the context shuts
// down (`alive` false), nothing may be posted to it.
struct ContextLink {
  struct Waiter {
    std::unique_ptr<Completion> completion;
    // The engine to cancel the transfer on when the context goes away.
    std::weak_ptr<Engine> engine;
  };

  Mutex mu;
  bool alive AD_GUARDED_BY(mu) = true;
  std::unordered_map<TransferId, Waiter> waiters AD_GUARDED_BY(mu);
};

// One request, from `prepare` to its completion.
//
// Ownership: one owner at a time, by unique_ptr: the `send` coroutine until
// it starts the operation, then the submission queue, then the network
// thread's active map; it is destroyed when it finishes (or, when the
// client is shutting down, wherever it was refused). The cancellation slot
// and the context link know it by `id` only. libcurl's callbacks get its
// address, which stays valid while its easy handle is in the multi handle:
// only an active transfer's is.
struct Transfer {
  Transfer() = default;
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const TransferId id = next_transfer_id();

  // Set before submission; then the network thread's alone.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  std::string post_body;
  std::function<bool(const HttpResponseHead&)> accept_head;
  char error_buffer[CURL_ERROR_SIZE] = {};
  // Set at initiation: where the waiter for this transfer is kept.
  std::shared_ptr<ContextLink> link;

  // Network thread only, from the callbacks.
  // The run's byte cap, or null; set when the transfer is added.
  TransferPacer* pacer = nullptr;
  ResponseHeadParser head;
  bool dropped = false;
  GrowableBlock body;
  // The bytes the budget had no room for when the body was given up.
  uint64_t wanted_memory = 0;
  std::string callback_error;
};

Transfer::~Transfer() {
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

// The network thread as a capability, so that the analysis checks that
// its own state is touched only by code that runs on it: `run` holds it
// for the thread's whole life.
class AD_CAPABILITY("role") ThreadRole {
 public:
  void enter() AD_ACQUIRE() {}
  void leave() AD_RELEASE() {}
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine() = default;
  ~Engine();

  // Any thread, once, before anything else.
  Status init(const HttpClientConfig& config);

  // Builds the easy handle for `request` on the calling thread; the body
  // draws on `allowance`.
  Result<std::unique_ptr<Transfer>> prepare(HttpRequest request,
                                            Charge allowance);

  // The budget that holds the bodies, or null.
  const std::shared_ptr<MemoryBudget>& budget() const { return budget_; }
  // What each request passes before it starts, or null.
  const std::shared_ptr<RateGate>& request_gate() const {
    return request_gate_;
  }

  // Any thread. Ties `transfer` to `handler` and hands it to the network
  // thread.
  template <class Handler>
  void start(std::unique_ptr<Transfer> transfer, Handler handler)
      AD_EXCLUDES(mu_);

  // Any thread. Asks the network thread to abort transfer `id` if it is
  // still active.
  void cancel(TransferId id) AD_EXCLUDES(mu_);

  // Finishes every transfer and joins the network thread. Idempotent; any
  // thread but the network thread.
  void shutdown() AD_EXCLUDES(mu_);

 private:
  void run() AD_EXCLUDES(mu_);
  void add(std::unique_ptr<Transfer> transfer) AD_REQUIRES(network_);
  void abort(TransferId id, const char* message) AD_REQUIRES(network_);
  void collect_done() AD_REQUIRES(network_);
  // Resumes the paused transfers whose turn under the byte cap has come.
  void resume_due() AD_REQUIRES(network_);
  // How long the loop may wait for the network: until the next paused
  // transfer is due, at most kPollTimeoutMs.
  int poll_timeout_ms() AD_REQUIRES(network_);
  // Any thread. Destroys `transfer` (keeping its easy handle for a later
  // request), then hands `outcome` to its waiter unless that is gone (its
  // context shut down).
  void finish(std::unique_ptr<Transfer> transfer, Outcome outcome)
      AD_EXCLUDES(idle_mu_);
  // Any thread. A reset easy handle from an earlier request, else a new one.
  CURL* take_easy() AD_EXCLUDES(idle_mu_);

  ProxyEnv proxies_;
  std::shared_ptr<MemoryBudget> budget_;
  std::shared_ptr<RateGate> request_gate_;
  long time_limit_ms_ = 0;
  X509StorePtr roots_;
  CURLSH* share_ = nullptr;
  // curl_multi_wakeup is the one call other threads make on it.
  CURLM* multi_ = nullptr;
  std::thread thread_;

  Mutex mu_;
  std::vector<std::unique_ptr<Transfer>> submitted_ AD_GUARDED_BY(mu_);
  std::vector<TransferId> cancelled_ AD_GUARDED_BY(mu_);
  bool stopping_ AD_GUARDED_BY(mu_) = false;

  // Easy handles of finished requests, reset: making and freeing one per
  // request costs more than the reset. At most as many as were ever in use
  // at once.
  Mutex idle_mu_;
  std::vector<CURL*> idle_easy_ AD_GUARDED_BY(idle_mu_);

  ThreadRole network_;
  // The run's byte cap, when there is one.
  std::optional<TransferPacer> pacer_ AD_GUARDED_BY(network_);
  // Every transfer handed to libcurl, and the easy handle of each of them
  // is in `multi_`.
  std::unordered_map<TransferId, std::unique_ptr<Transfer>> active_
      AD_GUARDED_BY(network_);
};

// Lives in the awaiting coroutine's cancellation slot.
struct CancelRequest {
  CancelRequest(std::weak_ptr<Engine> e, TransferId t)
      : engine(std::move(e)), transfer(t) {}

  std::weak_ptr<Engine> engine;
  TransferId transfer;

  void operator()(boost::asio::cancellation_type type) {
    using boost::asio::cancellation_type;
    if ((type & (cancellation_type::terminal | cancellation_type::partial |
                 cancellation_type::total)) == cancellation_type::none) {
      return;
    }
    if (auto e = engine.lock()) e->cancel(transfer);
  }
};

void ContextLinkService::shutdown() {
  std::unordered_map<TransferId, ContextLink::Waiter> orphans;
  {
    MutexLock lock(link_->mu);
    link_->alive = false;
    orphans.swap(link_->waiters);
  }
  for (auto& [transfer, waiter] : orphans) {
    if (auto engine = waiter.engine.lock()) engine->cancel(transfer);
  }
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

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t length = size * count;
  try {
    if (!t.head.feed(std::string_view(data, length))) return length;
    if (t.accept_head && !t.accept_head(t.head.head())) {
      t.dropped = true;
      return 0;
    }
    Result<std::optional<uint64_t>> announced = t.head.content_length();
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
  } catch (const std::exception& e) {
    t.callback_error =
        std::string("cannot keep the response head: ") + e.what();
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t length = size * count;
  // Every body byte received counts, a redirect's included; libcurl keeps
  // the refused bytes and hands them over again once the network loop
  // resumes the transfer.
  if (t.pacer != nullptr &&
      !t.pacer->admit(t.id, length, TransferPacer::Clock::now())) {
    return CURL_WRITEFUNC_PAUSE;
  }
  // Bodies of interim responses and followed redirects are discarded.
  if (!t.head.done()) return length;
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
  if (config.max_bytes_per_second) {
    // Before the network thread starts, which alone uses it from then on.
    network_.enter();
    pacer_.emplace(*config.max_bytes_per_second, TransferPacer::Clock::now());
    network_.leave();
  }
  proxies_ = config.proxies;
  budget_ = config.memory_budget;
  request_gate_ = config.request_gate;
  time_limit_ms_ = static_cast<long>(config.time_limit.count());
  Result<X509StorePtr> roots = build_root_store(config.extra_roots);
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
  {
    // Before the share: a handle that used it keeps it in use.
    MutexLock lock(idle_mu_);
    for (CURL* easy : idle_easy_) curl_easy_cleanup(easy);
  }
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void Engine::shutdown() {
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
  }
  if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<Transfer>> Engine::prepare(HttpRequest request,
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

  auto t = std::make_unique<Transfer>();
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
    if (Status s = check_header(h.name, h.value); !s.ok()) {
      return std::move(s).error();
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

  t->easy = take_easy();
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
void Engine::start(std::unique_ptr<Transfer> t, Handler handler) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  auto executor = boost::asio::get_associated_executor(handler);
  boost::asio::execution_context& context =
      boost::asio::query(executor, boost::asio::execution::context);
  t->link = boost::asio::use_service<ContextLinkService>(context).link();
  const TransferId id = t->id;
  {
    ContextLink& link = *t->link;
    MutexLock lock(link.mu);
    // A context that is shutting down takes no new work.
    if (!link.alive) return;
    link.waiters.emplace(
        id, ContextLink::Waiter{std::make_unique<HandlerCompletion<Handler>>(
                                    std::move(handler)),
                                weak_from_this()});
  }
  if (slot.is_connected()) {
    slot.template emplace<CancelRequest>(weak_from_this(), id);
  }
  {
    MutexLock lock(mu_);
    if (!stopping_) {
      submitted_.push_back(std::move(t));
      curl_multi_wakeup(multi_);
      return;
    }
  }
  // Only reachable through misuse (sending on a client being destroyed).
  finish(std::move(t), {Error(kShutdownMessage)});
}

void Engine::cancel(TransferId id) {
  MutexLock lock(mu_);
  if (stopping_) return;
  cancelled_.push_back(id);
  curl_multi_wakeup(multi_);
}

void Engine::run() {
  network_.enter();
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> submitted;
    std::vector<TransferId> cancelled;
    bool stopping;
    {
      MutexLock lock(mu_);
      submitted.swap(submitted_);
      cancelled.swap(cancelled_);
      stopping = stopping_;
    }
    if (stopping) {
      for (auto& t : submitted) finish(std::move(t), {Error(kShutdownMessage)});
      break;
    }
    for (auto& t : submitted) add(std::move(t));
    for (TransferId id : cancelled) abort(id, kCancelledMessage);
    if (pacer_) resume_due();
    int running = 0;
    curl_multi_perform(multi_, &running);
    collect_done();
    curl_multi_poll(multi_, nullptr, 0, poll_timeout_ms(), nullptr);
  }
  while (!active_.empty()) abort(active_.begin()->first, kShutdownMessage);
  network_.leave();
}

void Engine::add(std::unique_ptr<Transfer> t) {
  // Set here, not in prepare: the share and the pacer are the network
  // thread's alone.
  curl_easy_setopt(t->easy, CURLOPT_SHARE, share_);
  if (pacer_) t->pacer = &*pacer_;
  CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
  if (rc != CURLM_OK) {
    finish(std::move(t), {Error(curl_multi_strerror(rc))});
    return;
  }
  const TransferId id = t->id;
  active_.emplace(id, std::move(t));
}

void Engine::abort(TransferId id, const char* message) {
  auto it = active_.find(id);
  if (it == active_.end()) return;  // finished meanwhile
  std::unique_ptr<Transfer> t = std::move(it->second);
  active_.erase(it);
  curl_multi_remove_handle(multi_, t->easy);
  if (pacer_) pacer_->forget(id);
  finish(std::move(t), {Error(message)});
}

void Engine::resume_due() {
  while (std::optional<TransferId> id =
             pacer_->resume_due(TransferPacer::Clock::now())) {
    // One that ended meanwhile is gone from both.
    if (auto it = active_.find(*id); it != active_.end()) {
      curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
    }
    pacer_->end_resume();
  }
}

int Engine::poll_timeout_ms() {
  if (!pacer_) return kPollTimeoutMs;
  std::optional<TransferPacer::Clock::duration> due =
      pacer_->until_due(TransferPacer::Clock::now());
  if (!due) return kPollTimeoutMs;
  // Rounded up: waking early would only find nothing due.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, kPollTimeoutMs));
}

void Engine::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode code = msg->data.result;
    char* address = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &address);
    auto it = active_.find(reinterpret_cast<Transfer*>(address)->id);
    if (it == active_.end()) continue;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    // Paused when its time ran out, say.
    if (pacer_) pacer_->forget(t->id);

    // A transfer that ended well had its final head, whatever the parser
    // made of it (say a 3xx with a Location that curl chose not to follow).
    if (code != CURLE_OK && !t->head.done()) {
      Error failure(transfer_error_text(*t, code));
      finish(std::move(t), {std::move(failure)});
      continue;
    }
    HttpResponse response;
    static_cast<HttpResponseHead&>(response) = t->head.take();
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    response.url = effective != nullptr ? effective : t->url;
    response.body = t->body.finish();
    if (code != CURLE_OK) {
      response.body_status = Error(t->dropped && t->callback_error.empty()
                                       ? kDroppedMessage
                                       : transfer_error_text(*t, code));
    }
    Outcome outcome{std::move(response), t->wanted_memory};
    finish(std::move(t), std::move(outcome));
  }
}

CURL* Engine::take_easy() {
  {
    MutexLock lock(idle_mu_);
    if (!idle_easy_.empty()) {
      CURL* easy = idle_easy_.back();
      idle_easy_.pop_back();
      return easy;
    }
  }
  return curl_easy_init();
}

void Engine::finish(std::unique_ptr<Transfer> t, Outcome outcome) {
  const TransferId id = t->id;
  std::shared_ptr<ContextLink> link = std::move(t->link);
  if (CURL* easy = std::exchange(t->easy, nullptr)) {
    curl_easy_reset(easy);
    MutexLock lock(idle_mu_);
    idle_easy_.push_back(easy);
  }
  // The connection goes back to the pool before the waiter resumes.
  t.reset();
  std::unique_ptr<Completion> done;
  MutexLock lock(link->mu);
  auto it = link->waiters.find(id);
  if (it == link->waiters.end()) return;
  done = std::move(it->second.completion);
  link->waiters.erase(it);
  // Under the lock: the context cannot shut down between the check and the
  // post.
  if (link->alive) done->deliver(std::move(outcome));
}

}  // namespace

struct CurlHttpClient::Core : Engine {};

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
    Result<std::unique_ptr<Transfer>> prepared =
        core_->prepare(request, std::move(allowance));
    if (!prepared.ok()) co_return std::move(prepared).error();
    // Counted where it is sent, so that a request sent again counts too.
    if (const std::shared_ptr<RateGate>& gate = core_->request_gate()) {
      if (Status passed = co_await gate->pass(); !passed.ok()) {
        co_return std::move(passed).error();
      }
    }
    // Named, not temporaries of the co_await: see async/run_blocking.h.
    auto initiation = [core = core_,
                       transfer = std::move(*prepared)](auto handler) mutable {
      core->start(std::move(transfer), std::move(handler));
    };
    auto operation =
        boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                    void(Outcome)>(std::move(initiation),
                                                   boost::asio::use_awaitable);
    Outcome outcome = co_await std::move(operation);
    if (!outcome.response.ok() || outcome.wanted_memory == 0 || !budget) {
      co_return std::move(outcome.response);
    }
    // The body was given up for want of room: drop what arrived of it (its
    // bytes count against the budget too), and ask again once it fits.
    HttpResponse& response = *outcome.response;
    response.body = Buffer();
    Result<Charge> room =
        co_await budget->reserve(outcome.wanted_memory, request.held);
    if (!room.ok()) {
      response.body_status = std::move(room).error().with_context(
          "response body does not fit in memory");
      co_return std::move(outcome.response);
    }
    allowance = std::move(*room);
  }
}

std::vector<std::string> http_library_versions() {
  return {
      library_version("libcurl", curl_version_info(CURLVERSION_NOW)->version,
                      LIBCURL_VERSION),
      library_version("OpenSSL", OpenSSL_version(OPENSSL_VERSION_STRING),
                      OPENSSL_VERSION_STR)};
}

}  // namespace ad
