#include "http/transfer.h"

#include <atomic>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "http/context_link.h"

namespace ad {

namespace {

constexpr const char* kDroppedMessage = "response dropped unread";

// Failures of the connection or of the transfer that may pass when the
// request is sent again: a name that did not resolve, a refused or failed
// connect, a failed TLS handshake, a reset, a time limit, a body cut short.
// A certificate that fails verification, a refused scheme or redirect, and
// whatever the callbacks stopped are for good.
bool transient(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return true;
    default:
      return false;
  }
}

TransferId next_transfer_id() {
  static std::atomic<TransferId> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Stops the transfer of a body that cannot be held: for good when it can
// never fit, or until the budget has room (the charge's wanted()).
size_t give_up_body(Transfer& t, Status failure) {
  t.callback_error =
      std::move(failure).error().with_context(kBodyDoesNotFit).joined();
  return 0;
}

// Whether the body of the final head, of `length` bytes, streams.
bool streams(Transfer& t, uint64_t length) {
  const long status = t.head.head().status;
  return t.stream_above && status >= 200 && status <= 299 &&
         length > *t.stream_above && length <= t.body.charge().limit();
}

// Charges the stream's window, makes the stream and hands the waiter its
// response at once; false when the transfer must stop.
bool start_stream(Transfer& t, uint64_t length) {
  Charge& charge = t.body.charge();
  if (Status s = charge.grow_to(stream_charge_for(length)); !s.ok()) {
    give_up_body(t, std::move(s));
    return false;
  }
  t.stream = std::make_shared<BodyChannel>(std::move(charge), length,
                                           std::move(t.stream_control));
  HttpResponse response;
  static_cast<HttpResponseHead&>(response) = t.head.take();
  char* effective = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
  response.url = effective != nullptr ? effective : t.url;
  response.stream = BodyChannel::open_reader(t.stream);
  t.link->complete(t.id, Budgeted<HttpResponse>(std::move(response), 0));
  return true;
}

}  // namespace

Transfer::Transfer() : id(next_transfer_id()) {}

Transfer::~Transfer() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  curl_slist_free_all(header_list);
}

size_t Transfer::on_header(char* data, size_t size, size_t count, void* user) {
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
    if (*announced && streams(t, **announced)) {
      return start_stream(t, **announced) ? length : 0;
    }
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

size_t Transfer::on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t length = size * count;
  // The stream first: bytes that the pacer let through are counted, so they
  // must not be refused after.
  if (t.stream) {
    switch (t.stream->admit(length)) {
      case BodyChannel::Intake::kRoom:
        break;
      case BodyChannel::Intake::kPause:
        return CURL_WRITEFUNC_PAUSE;
      case BodyChannel::Intake::kGone:
        return 0;
    }
  }
  // Every body byte received counts, a redirect's included.
  if (t.pacer != nullptr &&
      !t.pacer->admit(t.id, length, TransferPacer::Clock::now())) {
    return CURL_WRITEFUNC_PAUSE;
  }
  // Bodies of interim responses and followed redirects are discarded.
  if (!t.head.done()) return length;
  if (t.stream) {
    if (Status s = t.stream->append(std::string_view(data, length)); !s.ok()) {
      t.callback_error = s.error().joined();
      return 0;
    }
    return length;
  }
  if (Status s = t.body.append(std::string_view(data, length)); !s.ok()) {
    return give_up_body(t, std::move(s));
  }
  return length;
}

Budgeted<HttpResponse> Transfer::result(CURLcode code) {
  // A transfer that ended well had its final head, whatever the parser
  // made of it (say a 3xx with a Location that curl chose not to follow).
  if (code != CURLE_OK && !head.done()) return failure(code);
  HttpResponse response;
  static_cast<HttpResponseHead&>(response) = head.take();
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  response.url = effective != nullptr ? effective : url;
  // Set only when the body was given up for want of room: every grow of
  // the charge resets it, and a failed one ends the transfer.
  const uint64_t wanted = body.charge().wanted();
  response.body = body.finish();
  response.body_status = body_status(code);
  return Budgeted<HttpResponse>(std::move(response), wanted);
}

Status Transfer::body_status(CURLcode code) const {
  if (code == CURLE_OK) return {};
  if (dropped && callback_error.empty()) return Error(kDroppedMessage);
  return failure(code);
}

Error Transfer::failure(CURLcode code) const {
  Error error(error_text(code));
  if (callback_error.empty() && !dropped && transient(code)) {
    return std::move(error).as_transient();
  }
  return error;
}

std::string Transfer::error_text(CURLcode code) const {
  if (!callback_error.empty()) return callback_error;
  if (error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(code);
}

}  // namespace ad
