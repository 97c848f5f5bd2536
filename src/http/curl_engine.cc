#include "http/curl_engine.h"

#include <algorithm>
#include <boost/asio/cancellation_type.hpp>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "http/context_link.h"
#include "http/proxy_env.h"

namespace ad {

namespace {

// A run talks to one archive host, or in XBRL mode to the link service and
// the download host in turn; each holds at most MAX_WORKERS connections at
// once since a job sends one request at a time. Room for two hosts keeps
// both warm without letting the cache grow unbounded.
constexpr uint64_t kHostsKeptWarm = 2;
// Upper bound on one curl_multi_poll wait; curl shortens it to its own
// timers, and submissions wake it at once.
constexpr int kPollTimeoutMs = 1000;

constexpr const char* kShutdownMessage =
    "HTTP client shut down before the request finished";

std::once_flag curl_global_once;
CURLcode curl_global_result = CURLE_OK;

}  // namespace

Result<std::shared_ptr<CurlEngine>> CurlEngine::create(
    const HttpClientConfig& config) {
  std::shared_ptr<CurlEngine> engine(new CurlEngine());
  if (Status s = engine->init(config); !s.ok()) return std::move(s).error();
  return engine;
}

Status CurlEngine::init(const HttpClientConfig& config) {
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
  budget_ = config.memory_budget;
  request_gate_ = config.request_gate;
  Result<X509StorePtr> roots = build_root_store(config.extra_roots);
  if (!roots.ok()) return std::move(roots).error();
  roots_ = std::move(*roots);
  settings_ = {.proxies = config.proxies,
               .time_limit_ms = static_cast<long>(config.time_limit.count()),
               .roots = roots_.get()};

  share_.reset(curl_share_init());
  multi_.reset(curl_multi_init());
  if (share_ == nullptr || multi_ == nullptr) {
    return Error("cannot create the libcurl connection pool");
  }
  // The multi handle already shares its DNS and connection caches among
  // its transfers; TLS sessions need a share handle. The network thread
  // alone uses the share, so it needs no lock callbacks.
  curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  uint64_t max_connects =
      std::min<uint64_t>(std::max<uint64_t>(config.max_workers, 1),
                         static_cast<uint64_t>(LONG_MAX) / kHostsKeptWarm);
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS,
                    static_cast<long>(max_connects * kHostsKeptWarm));
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return Error(std::string("cannot start the network thread: ") + e.what());
  }
  return {};
}

CurlEngine::~CurlEngine() { shutdown(); }

void CurlEngine::shutdown() {
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    if (multi_ != nullptr) curl_multi_wakeup(multi_.get());
  }
  if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<Transfer>> CurlEngine::prepare(HttpRequest request,
                                                      Charge allowance) {
  return prepare_transfer(std::move(request), std::move(allowance), settings_,
                          idle_easy_);
}

void CurlEngine::start(std::unique_ptr<Transfer> t,
                       PendingHandler<Budgeted<HttpResponse>> handler) {
  const TransferId id = t->id;
  handler.on_cancel(
      [engine = weak_from_this(), id](boost::asio::cancellation_type type) {
        using boost::asio::cancellation_type;
        if ((type & (cancellation_type::terminal | cancellation_type::partial |
                     cancellation_type::total)) == cancellation_type::none) {
          return;
        }
        if (auto live = engine.lock()) live->cancel(id);
      });
  if (t->stream_above) {
    t->stream_control = {
        .resume =
            [engine = weak_from_this(), id] {
              if (auto live = engine.lock()) live->resume(id);
            },
        .cancel =
            [engine = weak_from_this(), id] {
              if (auto live = engine.lock()) live->cancel(id);
            },
    };
  }
  t->link = ContextLink::of(handler.context());
  if (!t->link->add(id, std::move(handler), weak_from_this())) return;
  {
    MutexLock lock(mu_);
    if (!stopping_) {
      submitted_.push_back(std::move(t));
      curl_multi_wakeup(multi_.get());
      return;
    }
  }
  // Only reachable through misuse (sending on a client being destroyed).
  finish(std::move(t), Error(kShutdownMessage));
}

void CurlEngine::cancel(TransferId id) {
  MutexLock lock(mu_);
  if (stopping_) return;
  cancelled_.push_back(id);
  curl_multi_wakeup(multi_.get());
}

void CurlEngine::resume(TransferId id) {
  MutexLock lock(mu_);
  if (stopping_) return;
  resumed_.push_back(id);
  curl_multi_wakeup(multi_.get());
}

void CurlEngine::run() {
  network_.enter();
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> submitted;
    std::vector<TransferId> cancelled;
    std::vector<TransferId> resumed;
    bool stopping;
    {
      MutexLock lock(mu_);
      submitted.swap(submitted_);
      cancelled.swap(cancelled_);
      resumed.swap(resumed_);
      stopping = stopping_;
    }
    if (stopping) {
      for (auto& t : submitted) finish(std::move(t), Error(kShutdownMessage));
      break;
    }
    for (auto& t : submitted) add(std::move(t));
    for (TransferId id : cancelled) abort(id, kRequestCancelled);
    for (TransferId id : resumed) {
      // Runs the write callback with the bytes it paused on, at once.
      if (auto it = active_.find(id); it != active_.end()) {
        curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
      }
    }
    if (pacer_) resume_due();
    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    collect_done();
    curl_multi_poll(multi_.get(), nullptr, 0, poll_timeout_ms(), nullptr);
  }
  while (!active_.empty()) abort(active_.begin()->first, kShutdownMessage);
  network_.leave();
}

void CurlEngine::add(std::unique_ptr<Transfer> t) {
  // Set here, not in prepare: the share and the pacer are the network
  // thread's alone.
  curl_easy_setopt(t->easy, CURLOPT_SHARE, share_.get());
  if (pacer_) t->pacer = &*pacer_;
  CURLMcode rc = curl_multi_add_handle(multi_.get(), t->easy);
  if (rc != CURLM_OK) {
    finish(std::move(t), Error(curl_multi_strerror(rc)));
    return;
  }
  const TransferId id = t->id;
  active_.emplace(id, std::move(t));
}

void CurlEngine::abort(TransferId id, const char* message) {
  auto it = active_.find(id);
  if (it == active_.end()) return;  // finished meanwhile
  std::unique_ptr<Transfer> t = std::move(it->second);
  active_.erase(it);
  curl_multi_remove_handle(multi_.get(), t->easy);
  if (pacer_) pacer_->forget(id);
  finish(std::move(t), Error(message));
}

void CurlEngine::resume_due() {
  while (std::optional<TransferId> id =
             pacer_->resume_due(TransferPacer::Clock::now())) {
    // One that ended meanwhile is gone from both.
    if (auto it = active_.find(*id); it != active_.end()) {
      curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
    }
    pacer_->end_resume();
  }
}

int CurlEngine::poll_timeout_ms() {
  if (!pacer_) return kPollTimeoutMs;
  std::optional<TransferPacer::Clock::duration> due =
      pacer_->until_due(TransferPacer::Clock::now());
  if (!due) return kPollTimeoutMs;
  // Rounded up: waking early would only find nothing due.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, kPollTimeoutMs));
}

void CurlEngine::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    char* address = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &address);
    auto it = active_.find(reinterpret_cast<Transfer*>(address)->id);
    if (it == active_.end()) continue;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_.get(), easy);
    // Paused when its time ran out, say.
    if (pacer_) pacer_->forget(t->id);
    Budgeted<HttpResponse> result = t->result(code);
    finish(std::move(t), std::move(result));
  }
}

void CurlEngine::finish(std::unique_ptr<Transfer> t,
                        Budgeted<HttpResponse> result) {
  const TransferId id = t->id;
  std::shared_ptr<ContextLink> link = std::move(t->link);
  std::shared_ptr<BodyChannel> stream = std::move(t->stream);
  if (CURL* easy = std::exchange(t->easy, nullptr)) {
    idle_easy_.give_back(easy);
  }
  // The connection goes back to the pool before the waiter resumes.
  t.reset();
  if (!stream) {
    link->complete(id, std::move(result));
  } else if (result.result.ok()) {
    stream->end(std::move(result.result->body_status));
  } else {
    stream->end(std::move(result.result).error());
  }
}

}  // namespace ad
