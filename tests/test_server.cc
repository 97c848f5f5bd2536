/*
 * Starts Python services on loopback as child processes and gives tests the clients, ports and
 * request logs that go with them. A server object spawns its script, takes the port from the first
 * output line and builds URLs from it; requests are read back from a JSON-lines file in the
 * server's temporary directory. One shared set of certificate paths serves both the servers and
 * the clients that trust them. Two smaller tools use bare sockets: a port that refuses connections
 * and one that notices them.
 */
#include "test_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <sstream>
#include <stdexcept>

#include "http/curl_http_client.h"
#include "main/environment.h"

extern char** environ;

namespace ad::testing {

const TestCerts& test_certs() {
  // Built once, on the first call, so references into it stay valid. Values match the fields of
  // TestCerts by position alone and all are strings, so a swapped pair would still compile.
  static const TestCerts certs = [] {
    const std::string d = AD_TEST_CERTS_DIR;
    return TestCerts{d + "/main/ca.pem",          d + "/main/server.pem",
                     d + "/main/server.key",      d + "/other/ca.pem",
                     d + "/other/server.pem",     d + "/other/server.key",
                     d + "/other-host/ca.pem",    d + "/other-host/server.pem",
                     d + "/other-host/server.key"};
  }();
  return certs;
}

ServiceProcess::ServiceProcess(const std::string& script,
                               const std::vector<std::string>& args,
                               const std::string& err_log) {
  int out[2], in[2];
  // Close-on-exec leaves the child only the dup2 copies. Otherwise it would inherit the write end
  // of its own standard input and never see that input end.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The output goes to a file so that the service holds no pipe of ours
  // once its first line is read.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err_log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv = {"python3",
                                   std::string(AD_TESTS_DIR) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  // These point into argv's strings, so argv must be complete by now: a later insertion could move
  // them.
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  int rc =
      posix_spawnp(&pid_, "python3", &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With our copy of the write end closed, the read loop below ends even if the script exits
  // without printing a line.
  close(out[1]);
  close(in[0]);
  stdin_ = in[1];
  if (rc != 0) {
    close(out[0]);
    close(stdin_);
    throw std::runtime_error("cannot start python3");
  }
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  constexpr std::string_view kPrefix = "listening on ";
  if (!line.starts_with(kPrefix)) {
    // A constructor that throws gets no destructor call, so the cleanup is done here. Reaping
    // before read_file lets the script's last error output reach the log first.
    close(stdin_);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error(script + " did not start: " + line + "\n" +
                             read_file(err_log));
  }
  // "listening on 8080" leaves "8080" after the 13 characters of the prefix.
  port_ = std::stoi(line.substr(kPrefix.size()));
}

ServiceProcess::~ServiceProcess() {
  close(stdin_);
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::vector<boost::json::object> read_json_lines(const std::string& path) {
  std::vector<boost::json::object> out;
  if (!file_exists(path)) return out;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    out.push_back(boost::json::parse(line).as_object());
  }
  return out;
}

TestServer::TestServer(std::string root)
    : TestServer(std::move(root), test_certs().server_cert,
                 test_certs().server_key) {}

TestServer::TestServer(std::string root, std::string cert, std::string key)
    : scheme_(cert.empty() ? "http" : "https") {
  // An empty `cert` alone selects plain HTTP, and any `key` given with it is dropped. scheme_ is
  // already set, so overwriting `cert` does not affect it.
  if (cert.empty()) cert = key = "-";
  // dir_ is declared before process_, so it exists when its paths are used here and is removed
  // only after the process is gone.
  process_ = std::make_unique<ServiceProcess>(
      "https_server.py",
      std::vector<std::string>{std::move(root), std::move(cert), std::move(key),
                               dir_ / "requests.jsonl"},
      dir_ / "stderr.txt");
}

std::string TestServer::url(std::string_view path_and_query) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port()) +
         std::string(path_and_query);
}

std::vector<boost::json::object> TestServer::requests() const {
  return read_json_lines(dir_ / "requests.jsonl");
}

std::string request_header(const boost::json::object& request,
                           std::string_view name, bool* present) {
  for (const auto& pair : request.at("headers").as_array()) {
    const auto& kv = pair.as_array();
    std::string_view key = kv[0].as_string();
    // Equal sizes are needed because strncasecmp alone would let "Host" match the start of
    // "Hostname".
    if (key.size() == name.size() &&
        strncasecmp(key.data(), name.data(), name.size()) == 0) {
      if (present) *present = true;
      return std::string(kv[1].as_string());
    }
  }
  if (present) *present = false;
  return "";
}

void release_held_requests(const TestServer& server, const std::string& key) {
  auto client = make_client(server);
  HttpRequest request;
  request.url = server.url("/release?key=" + key);
  Result<HttpResponse> r = run_task(client->send(std::move(request)));
  ASSERT_TRUE(r.ok()) << r.error().joined();
}

namespace {

// A TCP socket (with `flags`) bound to a free loopback port, which goes to
// `port`; -1 when there is none.
int bind_loopback(int flags, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | flags, 0);
  // The zeroed port asks the kernel to pick a free one; getsockname then tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    *port = ntohs(addr.sin_port);
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

}  // namespace

int closed_port() {
  int port = 0;
  int fd = bind_loopback(SOCK_CLOEXEC, &port);
  if (fd >= 0) close(fd);
  return port;
}

Canary::Canary() {
  fd_ = bind_loopback(SOCK_NONBLOCK | SOCK_CLOEXEC, &port_);
  if (fd_ < 0 || listen(fd_, 16) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
}

Canary::~Canary() { close(fd_); }

bool Canary::touched() {
  bool any = false;
  // The socket is non-blocking, so accept fails once the queue is empty and ends the loop.
  // Draining the queue makes the next call report only newer connections.
  for (int conn; (conn = accept(fd_, nullptr, nullptr)) >= 0;) {
    close(conn);
    any = true;
  }
  return any;
}

EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return
      [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
      };
}

std::shared_ptr<HttpClient> make_client(const TestServer& server,
                                        HttpClientConfig config) {
  config.extra_roots = {server.ca_file(), kExtraCaFileVar};
  auto client = CurlHttpClient::create(config);
  if (!client.ok()) {
    // A fatal assertion cannot be used in a function that returns a value, so callers get null
    // after the failure is recorded.
    ADD_FAILURE() << client.error().joined();
    return nullptr;
  }
  return *client;
}

}  // namespace ad::testing
