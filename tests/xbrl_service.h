#pragma once

#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_client.h"
#include "test_util.h"

namespace ad::testing {

/// tests/xbrl_service.py on a free loopback port, over TLS with the test
/// certificates; killed and reaped when the last handle goes.
struct XbrlService;
std::shared_ptr<XbrlService> start_xbrl_service();

/// The service's endpoint URL, scripted to answer `status` with `body`.
std::string xbrl_service_url(const XbrlService& service, int status,
                             std::string_view body);

/// `text` with every byte but ASCII letters and digits as %XX.
std::string percent_encode(std::string_view text);

/// Every request the service received so far, oldest first: "method",
/// "path", "headers" (array of [name, value]), "body" and "time" (as
/// TestServer::requests has it).
std::vector<boost::json::object> xbrl_service_requests(
    const XbrlService& service);

/// A client that trusts the test certificates.
std::shared_ptr<HttpClient> make_xbrl_client();

}  // namespace ad::testing
