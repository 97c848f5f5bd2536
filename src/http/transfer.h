#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/body_channel.h"
#include "http/http_client.h"
#include "http/response_head.h"
#include "http/transfer_pacer.h"
#include "memory/budgeted.h"
#include "memory/growable_block.h"

namespace ad {

class ContextLink;

/// Names one transfer, never reused within the process. Whatever must reach
/// a transfer without owning it (a cancellation slot, a context link) holds
/// its id: one that finished meanwhile is simply not found, and a later
/// transfer can never be mistaken for it.
using TransferId = uint64_t;

/// The context of the error of a body that cannot be held in the memory
/// budget.
inline constexpr const char* kBodyDoesNotFit =
    "response body does not fit in memory";

/// One request: its easy handle with what libcurl reads from it (set up by
/// prepare_transfer, http/easy_setup.h), and the response as libcurl's
/// callbacks deliver it: the head through a ResponseHeadParser, the body
/// into a GrowableBlock that holds its charge against the memory budget,
/// or, for a body streamed as it arrives, into a BodyChannel.
///
/// Ownership: one owner at a time, by unique_ptr: the caller that prepared
/// it until it starts, then the engine's submission queue, then the network
/// thread's set of active transfers (http/curl_engine.h); it is destroyed
/// when it finishes or is refused. A cancellation slot and a context link
/// know it by `id` only. libcurl's callbacks get its address, which stays
/// valid while its easy handle is in the multi handle: only an active
/// transfer's is. Destroying it cleans up the easy handle it still holds.
///
/// Threads: the fields under "set before submission" are written by the
/// preparing thread, then read by the network thread; the rest belongs to
/// the network thread.
struct Transfer {
  Transfer();
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  const TransferId id;

  // Set before submission.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  std::string post_body;
  std::function<bool(const HttpResponseHead&)> accept_head;
  // HttpRequest::stream_above.
  std::optional<uint64_t> stream_above;
  char error_buffer[CURL_ERROR_SIZE] = {};
  // Set when it starts: where the waiter for this transfer is kept, and,
  // when it may stream, how its stream reaches it.
  std::shared_ptr<ContextLink> link;
  StreamControl stream_control;

  // Set by the network thread when it adds the transfer: the run's byte
  // cap, or null.
  TransferPacer* pacer = nullptr;

  // Written by the callbacks.
  ResponseHeadParser head;
  bool dropped = false;  // accept_head refused the head
  GrowableBlock body;
  // Set once the body streams: it gets the bytes and, when the transfer
  // ends, the verdict; the waiter already has its response.
  std::shared_ptr<BodyChannel> stream;
  std::string callback_error;

  /// libcurl's header callback (CURLOPT_HEADERFUNCTION), `user` the
  /// Transfer: feeds the head parser; once the final head is complete, asks
  /// `accept_head`, then charges an announced Content-Length in full before
  /// a byte of the body is read. A body that streams instead (see
  /// HttpRequest::stream_above) is charged its window
  /// (stream_charge_for), and the waiter gets its response, the stream in
  /// it, through `link` at once. A charge that cannot be had fails as for
  /// a whole body. Returning less than the line stops the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* user);
  /// libcurl's write callback (CURLOPT_WRITEFUNCTION): first asks the
  /// stream, when the body streams, then `pacer`, when there is one, to
  /// admit the bytes, and pauses the transfer when either does not (libcurl
  /// hands the same bytes over again once the engine resumes it, and they
  /// are asked again); then appends to the stream or to the body of the
  /// final response, charging it as it grows; discards the bodies of
  /// interim responses and followed redirects. Stops the transfer once the
  /// stream's reader is gone.
  static size_t on_body(char* data, size_t size, size_t count, void* user);

  /// What the transfer ends with, once libcurl finished it with `code`
  /// (CURLMSG_DONE): an error naming why (failure) when no final head
  /// arrived; else
  /// the response, with the URL ended at and the body, and with
  /// `body_status` failed when the body is not complete: "response dropped
  /// unread" after `accept_head` refused it, the callbacks' error (a body
  /// that does not fit in memory, a malformed Content-Length) or libcurl's;
  /// `wanted` is set when the body was given up because the memory budget
  /// had no room for it at that moment. Network thread.
  Budgeted<HttpResponse> result(CURLcode code);

  /// What the body's status is once libcurl finished the transfer with
  /// `code`: ok, or the error of `result`'s `body_status` (failure, or
  /// "response dropped unread"). What a stream ends with. Network thread.
  Status body_status(CURLcode code) const;

  /// The text for a transfer that failed with `code`: a callback's error,
  /// else libcurl's error buffer, else curl_easy_strerror.
  std::string error_text(CURLcode code) const;

  /// The error of a transfer that failed with `code`, error_text's,
  /// marked transient (Error::transient) when the failure may pass if the
  /// request is sent again: libcurl's own failures to resolve, connect,
  /// shake hands, send or receive, its time limit and a body cut short;
  /// never what the callbacks stopped.
  Error failure(CURLcode code) const;
};

}  // namespace ad
