/*
 * Asks a JSON service for the download URL of one object key. xbrl_download_url builds the
 * authorization header once and gives with_retries a callable that starts a fresh ask_for_link per
 * attempt. An attempt goes through transport, status, body, JSON and fields in that order, and the
 * first stage to fail decides the error. Each failure carries an AttemptFault beside its error; a
 * 404 comes back as an empty Link, a result rather than a failure.
 */
#include "fetch/xbrl_link.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <string_view>
#include <utility>

#include "base/json_limits.h"
#include "format/json_document.h"

namespace ad {

namespace json = boost::json;

namespace {

// A member of `v`, reading as null when `v` is no object or lacks it.
const json::value& member(const json::value& v, std::string_view name) {
  // Static, since a reference to it is returned and must outlive the call. Null also reads as
  // having no members, so calls can be nested without a test between them.
  static const json::value kNull;
  const json::object* object = v.if_object();
  if (object == nullptr) return kNull;
  const json::value* found = object->if_contains(name);
  return found != nullptr ? *found : kNull;
}

using Link = std::optional<std::string>;

// One attempt of xbrl_download_url.
boost::asio::awaitable<Attempted<Link>> ask_for_link(
    HttpClient& client, const std::string& endpoint_url,
    const HttpHeader& authorization, const std::string& object_key) {
  const std::string failed =
      "XBRL download-link request failed for " + object_key;
  json::object body;
  body["path"] = object_key;
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint_url;
  request.headers.push_back(authorization);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::serialize(body);
  // No body is wanted from a refusal: 404 means not found whatever it says.
  request.accept_head = [](const HttpResponseHead& head) {
    // True for 200 or 302, false for 404 or 503.
    return head.status < 400 || head.status > 599;
  };

  Result<HttpResponse> sent = co_await client.send(std::move(request));
  if (!sent.ok()) {
    // Taken before the next statement moves the error out of `sent`.
    AttemptFault fault = client_fault(sent.error());
    co_return Attempted<Link>(std::move(sent).error().with_context(failed),
                              fault);
  }
  HttpResponse& response = *sent;
  // Has to come before error_for_status, which would turn the 404 into an error.
  if (response.status == 404) co_return Link();
  // Whatever the answer says from here on, the request is what failed.
  const AttemptFault answered = answer_fault(response);
  if (Status status = response.error_for_status(); !status.ok()) {
    co_return Attempted<Link>(
        std::move(status).error().with_context(
            "XBRL download-link request rejected for " + object_key),
        answered);
  }
  // The head arrived but the body did not in full, so the fault comes from the client's error, not
  // from the status.
  if (!response.body_status.ok()) {
    AttemptFault fault = client_fault(response.body_status.error());
    co_return Attempted<Link>(std::move(response.body_status).error(), fault);
  }

  constexpr const char* kDecoding = "error decoding response body";
  if (Status checked = check_json_document(response.body.view());
      !checked.ok()) {
    co_return Attempted<Link>(
        std::move(checked).error().with_context(kDecoding), answered);
  }
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  json::error_code ec;
  // This overload reports a parse error through `ec` instead of throwing.
  json::value answer = json::parse(response.body.view(), ec, {}, options);
  if (ec)
    co_return Attempted<Link>(Error(ec.message()).with_context(kDecoding),
                              answered);

  const json::value& success = member(answer, "success");
  // The type is tested first, so a `success` of 1 or "true" is refused too; with no `error` member
  // the message then ends in ": null".
  if (!success.is_bool() || !success.get_bool()) {
    co_return Attempted<Link>(
        Error(failed + ": " + json::serialize(member(answer, "error"))),
        answered);
  }
  const json::value& url = member(member(answer, "data"), "download_url");
  if (!url.is_string()) {
    co_return Attempted<Link>(
        Error("XBRL download-link response has no download_url"), answered);
  }
  // Copied out, because `url` refers into `answer`, which dies with this coroutine.
  co_return Link(std::string(url.get_string()));
}

}  // namespace

boost::asio::awaitable<Result<std::optional<std::string>>> xbrl_download_url(
    HttpClient& client, std::string endpoint_url, std::string api_key,
    std::string object_key, Retrier* retrier) {
  HttpHeader authorization{"Authorization", "Bearer " + api_key,
                           /*sensitive=*/true};
  // Checked here too, so that the message names the key as the culprit;
  // nothing is sent.
  if (!check_header(authorization.name, authorization.value).ok()) {
    co_return Error("API key holds a character not allowed in a header value")
        .with_context("XBRL download-link request failed for " + object_key);
  }
  // The references hold for every retry: the strings and the header live in this coroutine's
  // frame, which lasts until the co_await below is done.
  auto attempt = [&client, &endpoint_url, &authorization, &object_key] {
    return ask_for_link(client, endpoint_url, authorization, object_key);
  };
  // Named, not a temporary of the co_await: see async/run_blocking.h.
  auto retries = with_retries<Link>(retrier, std::move(attempt));
  co_return co_await std::move(retries);
}

}  // namespace ad
