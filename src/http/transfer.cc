#include "http/transfer.h"

#include <atomic>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ad {

namespace {

constexpr const char* kDroppedMessage = "response dropped unread";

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
  // Every body byte received counts, a redirect's included.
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

Budgeted<HttpResponse> Transfer::result(CURLcode code) {
  // A transfer that ended well had its final head, whatever the parser
  // made of it (say a 3xx with a Location that curl chose not to follow).
  if (code != CURLE_OK && !head.done()) return Error(error_text(code));
  HttpResponse response;
  static_cast<HttpResponseHead&>(response) = head.take();
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  response.url = effective != nullptr ? effective : url;
  // Set only when the body was given up for want of room: every grow of
  // the charge resets it, and a failed one ends the transfer.
  const uint64_t wanted = body.charge().wanted();
  response.body = body.finish();
  if (code != CURLE_OK) {
    response.body_status = Error(
        dropped && callback_error.empty() ? kDroppedMessage : error_text(code));
  }
  return Budgeted<HttpResponse>(std::move(response), wanted);
}

std::string Transfer::error_text(CURLcode code) const {
  if (!callback_error.empty()) return callback_error;
  if (error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(code);
}

}  // namespace ad
