#pragma once

#include <sys/types.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/curl_http_client.h"
#include "http/http_client.h"
#include "main/env.h"
#include "test_util.h"

namespace ad::testing {

/// The certificates the build made for the tests (tests/CMakeLists.txt): a
/// CA and a server certificate for localhost and 127.0.0.1 signed by it; a
/// second CA and its own server certificate for the same names, which the
/// tests never trust; a third CA and its server certificate for
/// other.example only.
struct TestCerts {
  std::string ca_file;
  std::string server_cert;
  std::string server_key;
  std::string other_ca_file;
  std::string untrusted_cert;
  std::string untrusted_key;
  std::string other_host_ca_file;
  std::string other_host_cert;
  std::string other_host_key;
};
const TestCerts& test_certs();

/// A Python script under tests/ serving on a free loopback port: started
/// with `args`, its standard input held open (it exits when that closes, so
/// it never outlives the test binary), its "listening on PORT" line read,
/// its standard error sent to `err_log`. Killed and reaped when destroyed.
/// Throws std::runtime_error when it does not start.
class ServiceProcess {
 public:
  ServiceProcess(const std::string& script,
                 const std::vector<std::string>& args,
                 const std::string& err_log);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

/// The lines of the file at `path`, each a JSON object; none when the file
/// does not exist.
std::vector<boost::json::object> read_json_lines(const std::string& path);

/// tests/https_server.py serving the files of a directory over TLS on a
/// free loopback port, for the life of the object. See that script for the
/// query parameters that script its answers. Use from one thread.
class TestServer {
 public:
  /// Starts the server over `root` and waits until it listens. Throws
  /// std::runtime_error when it cannot be started.
  explicit TestServer(std::string root);
  /// The same, presenting the certificate `cert` with its key `key`; with
  /// both empty, plain HTTP, and a tunnelling proxy for CONNECT requests.
  TestServer(std::string root, std::string cert, std::string key);

  int port() const { return process_->port(); }
  /// "https://127.0.0.1:{port}" (or "http://" for plain HTTP) followed by
  /// `path_and_query`.
  std::string url(std::string_view path_and_query) const;
  /// The CA that signed the default server certificate.
  const std::string& ca_file() const { return test_certs().ca_file; }

  /// Every request received so far, oldest first: "method", "path",
  /// "version", "headers" (array of [name, value]), "peer_port", and
  /// "time" and "began" (seconds by the system's monotonic clock, doubles:
  /// see arrival() in tests/loopback_service.py).
  std::vector<boost::json::object> requests() const;

 private:
  TempDir dir_;
  std::string scheme_;
  std::unique_ptr<ServiceProcess> process_;
};

/// A loopback port that listens and never accepts, for the life of the
/// object: a client that connects to it leaves a trace, though no answer.
class Canary {
 public:
  Canary();
  ~Canary();
  Canary(const Canary&) = delete;
  Canary& operator=(const Canary&) = delete;

  int port() const { return port_; }
  /// Whether a connection has come in since the last call.
  bool touched();

 private:
  int fd_ = -1;
  int port_ = 0;
};

/// The value of the first header `name` (case-insensitive) in a request
/// recorded by TestServer, or "" when absent; `present` tells which.
std::string request_header(const boost::json::object& request,
                           std::string_view name, bool* present = nullptr);

/// Lets the answers that `server` holds with "hold=`key`" go, now and from
/// now on; fails the test when the server does not take the word.
void release_held_requests(const TestServer& server,
                           const std::string& key = "1");

/// A loopback port that nothing listens on.
int closed_port();

/// An environment holding exactly `vars`.
EnvLookup fake_env(std::map<std::string, std::string> vars);

/// A client trusting `server`'s CA (as the extra roots) with the rest of
/// `config`. Fails the test when it cannot be made.
std::shared_ptr<HttpClient> make_client(const TestServer& server,
                                        HttpClientConfig config = {
                                            .max_workers = 4});

/// Runs `task` on a fresh io_context until the context runs out of work and
/// returns what it gave.
template <class T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await std::move(task));
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*out);
}

}  // namespace ad::testing
