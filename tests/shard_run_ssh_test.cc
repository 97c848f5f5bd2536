// scripts/shard_run.sh across machines: README's --sshlogin recipe run
// against an sshd that the test starts on loopback, where 127.0.0.1 and
// 127.0.0.2 stand for two hosts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>

#include "daemon.h"
#include "shard_fixture.h"

namespace ad {
namespace {

const std::vector<std::string> kHosts = {"127.0.0.1", "127.0.0.2"};

bool accepts_connections(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  bool ok = fd >= 0 &&
            connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// An sshd in the foreground for the life of the object, on one free port of
// each of kHosts, with a throwaway host key and one authorized user key.
// Nothing of the system's ssh configuration is read or written: the
// server reads its own file, and ssh_command() names the client's key, the
// host key as the only known one, and no configuration file.
class SshHosts {
 public:
  SshHosts() {
    for (const char* key : {"host_key", "user_key"}) {
      auto r = testing::run_process(
          {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ / key});
      if (r.exit_status != 0) throw std::runtime_error("ssh-keygen: " + r.err);
    }
    port_ = testing::closed_port();
    const std::string port = std::to_string(port_);
    std::string known_hosts;
    std::vector<std::string> config;
    for (const auto& host : kHosts) {
      known_hosts += (known_hosts.empty() ? "[" : ",[") + host + "]:" + port;
      config.push_back("ListenAddress " + host + ":" + port);
    }
    const std::string host_key = testing::read_file(dir_ / "host_key.pub");
    testing::write_file(dir_ / "known_hosts", known_hosts + " " + host_key);
    config.insert(
        config.end(),
        {
            "HostKey " + dir_ / "host_key",
            "AuthorizedKeysFile " + dir_ / "user_key.pub",
            // The temporary directory is not the home directory that sshd
            // would check.
            "StrictModes no",
            "PermitRootLogin prohibit-password",
            "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "UsePAM no",
            "PidFile none",
            // The login shell reads no start-up files of the machine's user
            // (bash reads ~/.bashrc under sshd): its HOME is the test's own.
            "SetEnv HOME=" + dir_ / "home",
        });
    testing::write_config(dir_ / "sshd_config", config);
    std::filesystem::create_directories(dir_ / "home");
    // sshd started by root needs its privilege-separation directory, which
    // the system's service would make at boot.
    if (geteuid() == 0) {
      std::filesystem::create_directories("/run/sshd");
    }
    sshd_ = std::make_unique<testing::Daemon>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f",
                                 dir_ / "sshd_config"},
        std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/bin"},
        dir_ / "sshd.log");
    bool up = testing::poll_until(
        [&] {
          if (!sshd_->running()) return true;
          for (const auto& host : kHosts) {
            if (!accepts_connections(host, port_)) return false;
          }
          return true;
        },
        60);
    if (!up || !sshd_->running()) {
      throw std::runtime_error("sshd did not come up:\n" + sshd_->log());
    }
  }

  // ssh as GNU parallel's --ssh takes it: the host comes last.
  std::string ssh_command() const {
    return "ssh -F /dev/null -p " + std::to_string(port_) + " -i " +
           (dir_ / "user_key") +
           " -o IdentitiesOnly=yes -o BatchMode=yes"
           " -o UserKnownHostsFile=" +
           (dir_ / "known_hosts") +
           " -o GlobalKnownHostsFile=/dev/null"
           " -o StrictHostKeyChecking=yes";
  }

 private:
  testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testing::Daemon> sshd_;
};

// The entries of `dir`; none when it does not exist.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.insert(e.path().filename());
  }
  return names;
}

// The logins work in .parallel/tmp/<this host>-<pid>-<n> under the home
// directory of the user (`--wd ...`), the machine's own: what a failed run
// leaves there goes with the test.
class ShardRunSshTest : public testing::ShardFixture {
 protected:
  // One shard per host: each shard takes some seven logins.
  ShardRunSshTest() : ShardFixture(2) {}
  ~ShardRunSshTest() override {
    std::error_code ec;
    for (const auto& name : names_in(remote_tmp_)) {
      if (!remote_before_.contains(name)) {
        std::filesystem::remove_all(remote_tmp_ + "/" + name, ec);
      }
    }
    if (!had_remote_parallel_) {
      std::filesystem::remove(remote_tmp_, ec);  // when empty
      std::filesystem::remove(remote_parallel_, ec);
    }
  }

  SshHosts hosts_;
  const std::string remote_parallel_ =
      std::string(getpwuid(geteuid())->pw_dir) + "/.parallel";
  const std::string remote_tmp_ = remote_parallel_ + "/tmp";
  const bool had_remote_parallel_ = std::filesystem::exists(remote_parallel_);
  const std::set<std::string> remote_before_ = names_in(remote_tmp_);
};

// README's recipe over two hosts, one shard at a time on each, in a fresh
// directory there: the shard's manifest goes over, its events come back
// tagged, its OUTPUT_DIR comes back into the run's root, and nothing stays
// behind on the hosts. One event per manifest line and every document once.
TEST_F(ShardRunSshTest, EveryFilingOnceAcrossTwoHosts) {
  std::string sshlogin;
  for (const auto& host : kHosts) {
    sshlogin += (sshlogin.empty() ? "" : ",") + host;
  }
  auto r = run_script(
      "shard_run.sh", std::to_string(shards_), manifest_, "none",
      {"-j", "1", "--sshlogin", sshlogin, "--ssh", hosts_.ssh_command(), "--wd",
       "...", "--transferfile", "{}", "--return", "{.}", "--cleanup", "--env",
       "VELMARIK_SGML_BASE_URL", "--env", "VELMARIK_EXTRA_CA_FILE"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expect_every_filing_once(r.out, "none", {"joblog"});

  // parallel's record: every shard ran, and each host ran some.
  std::set<std::string> hosts_used;
  auto lines = testing::split_lines(testing::read_file(root() + "/joblog"));
  ASSERT_EQ(lines.size(), static_cast<size_t>(shards_ + 1));
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string host = lines[i].substr(lines[i].find('\t') + 1);
    hosts_used.insert(host.substr(0, host.find('\t')));
  }
  EXPECT_EQ(hosts_used, std::set<std::string>(kHosts.begin(), kHosts.end()));
  EXPECT_EQ(names_in(remote_tmp_), remote_before_);
}

}  // namespace
}  // namespace ad
