// Runs tests/xbrl_service.py for the tests.

#include "xbrl_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "test_server.h"

extern char** environ;

namespace ad::testing {

// The running service: killed and reaped when the last handle goes.
struct XbrlService {
  TempDir dir;
  pid_t pid = -1;
  int stdin_fd = -1;  // the service exits when this closes
  int port = 0;

  ~XbrlService() {
    if (stdin_fd >= 0) close(stdin_fd);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

std::shared_ptr<XbrlService> start_xbrl_service() {
  const TestCerts& certs = test_certs();
  auto service = std::make_shared<XbrlService>();
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::string err_log = service->dir / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err_log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv = {
      "python3", std::string(AD_TESTS_DIR) + "/xbrl_service.py",
      certs.server_cert, certs.server_key, service->dir / "requests.jsonl"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = posix_spawnp(&service->pid, "python3", &actions, nullptr,
                        args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(in[0]);
  service->stdin_fd = in[1];
  if (rc != 0) {
    close(out[0]);
    service->pid = -1;
    throw std::runtime_error("cannot start python3");
  }
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  constexpr std::string_view kPrefix = "listening on ";
  if (!line.starts_with(kPrefix)) {
    throw std::runtime_error("XBRL service did not start: " + line + "\n" +
                             read_file(err_log));
  }
  service->port = std::stoi(line.substr(kPrefix.size()));
  return service;
}

std::string xbrl_service_url(const XbrlService& service, int status,
                             std::string_view body) {
  std::string url = "https://127.0.0.1:" + std::to_string(service.port) +
                    "/v3/get-s3-link?status=" + std::to_string(status) +
                    "&body=";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char ch : body) {
    if (std::isalnum(ch)) {
      url += static_cast<char>(ch);
    } else {
      url += '%';
      url += kHex[ch >> 4];
      url += kHex[ch & 15];
    }
  }
  return url;
}

std::vector<boost::json::object> xbrl_service_requests(
    const XbrlService& service) {
  std::vector<boost::json::object> out;
  std::string path = service.dir / "requests.jsonl";
  if (!file_exists(path)) return out;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    out.push_back(boost::json::parse(line).as_object());
  }
  return out;
}

std::shared_ptr<HttpClient> make_xbrl_client() {
  auto client = HttpClient::create(
      {.max_workers = 4,
       .env = fake_env({{kExtraCaFileVar, test_certs().ca_file}})});
  if (!client.ok()) {
    ADD_FAILURE() << client.error().joined();
    return nullptr;
  }
  return *client;
}

}  // namespace ad::testing
