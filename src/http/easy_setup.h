#pragma once

#include <openssl/x509.h>

#include <memory>

#include "base/error.h"
#include "http/easy_pool.h"
#include "http/http_client.h"
#include "http/proxy_env.h"
#include "http/transfer.h"
#include "memory/charge.h"

namespace ad {

/// The settings that every request of one client shares, fixed when the
/// client is made.
struct TransferSettings {
  ProxyEnv proxies;
  /// One limit from the first byte of the connect to the last of the body.
  long time_limit_ms = 0;
  /// The only roots trusted, installed in every TLS connection; owned by
  /// the engine, which outlives every transfer.
  X509_STORE* roots = nullptr;
};

/// Turns `request` into a Transfer ready for the multi handle: checks the
/// method (GET or POST), the URL (libcurl's parser; no NUL byte) and the
/// headers (check_header); builds the header list (the request's headers,
/// "accept: */*" unless it has one, no "Expect: 100-continue" before a POST
/// body); takes an easy handle from `pool` and sets every option of the run
/// on it: HTTP/1.1, User-Agent "velmarik-hub", http and https only, at most
/// 10 redirects followed, the time limit, idle connections reused for 90 s,
/// TCP keep-alive, curl's 16 kB receive buffer, TLS verified against
/// `settings.roots` only, the proxies of the run's environment, and the
/// Transfer's callbacks. The body draws on `allowance`.
///
/// Fails with "unsupported HTTP method {method quoted}", libcurl's URL
/// error text, check_header's errors, or libcurl's out-of-memory text. Any
/// thread (the caller's: the handle is not shared until it is submitted);
/// `settings` must outlive the transfer.
Result<std::unique_ptr<Transfer>> prepare_transfer(
    HttpRequest request, Charge allowance, const TransferSettings& settings,
    EasyPool& pool);

}  // namespace ad
