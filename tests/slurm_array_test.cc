// scripts/slurm_array.sh: one manifest run as a four-task Slurm job array
// on a one-node cluster that the test starts on loopback, against the local
// HTTPS test server.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>

#include "daemon.h"
#include "shard_fixture.h"

namespace ad {
namespace {

using testing::shard_name;

std::string short_host_name() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  std::string host(name);
  return host.substr(0, host.find('.'));
}

// A one-node Slurm cluster on loopback for the life of the object: munged,
// slurmctld and slurmd in the foreground, as children of the test, with
// every file under a directory of their own and ports chosen now, so that
// clusters of tests run side by side do not meet. Throws
// std::runtime_error, with the daemons' logs, when the node is not ready
// within a minute.
class SlurmCluster {
 public:
  SlurmCluster() {
    // munged refuses a socket in a directory that others cannot enter.
    std::filesystem::permissions(dir_.path(),
                                 std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec |
                                     std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    std::random_device random;
    std::string key(1024, '\0');
    for (char& c : key) c = static_cast<char>(random());
    testing::write_file(dir_ / "munge.key", key);
    chmod((dir_ / "munge.key").c_str(), 0600);
    testing::write_file(dir_ / "plugstack.conf", "");
    std::filesystem::create_directories(dir_ / "state");
    std::filesystem::create_directories(dir_ / "spool");

    const std::string host = short_host_name();
    const int ctld_port = testing::closed_port();
    int slurmd_port = testing::closed_port();
    while (slurmd_port == ctld_port) slurmd_port = testing::closed_port();
    testing::write_config(
        conf(),
        {
            "ClusterName=test",
            "SlurmctldHost=" + host + "(127.0.0.1)",
            "SlurmctldPort=" + std::to_string(ctld_port),
            "SlurmdPort=" + std::to_string(slurmd_port),
            // Listen on loopback only.
            "CommunicationParameters=NoCtldInAddrAny,NoInAddrAny",
            "AuthType=auth/munge",
            "CredType=cred/munge",
            "AuthInfo=socket=" + socket(),
            "SlurmUser=root",
            "SlurmdUser=root",
            "StateSaveLocation=" + dir_ / "state",
            "SlurmdSpoolDir=" + dir_ / "spool",
            "SlurmctldPidFile=" + dir_ / "slurmctld.pid",
            "SlurmdPidFile=" + dir_ / "slurmd.pid",
            "PlugStackConfig=" + dir_ / "plugstack.conf",
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "MpiDefault=none",
            "JobAcctGatherType=jobacct_gather/none",
            "AccountingStorageType=accounting_storage/none",
            "MailProg=/bin/true",
            // CPUs, not memory, are what tasks take: every task runs at once.
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_CPU",
            // sbatch --wait polls every 2 s only while finished jobs are kept
            // shorter than its next wait; tasks start as soon as submitted.
            "MinJobAge=5",
            "SchedulerParameters=batch_sched_delay=0",
            "ReturnToService=2",
            // More CPUs than the machine has, so that four tasks fit.
            "SlurmdParameters=config_overrides",
            "NodeName=" + host + " NodeAddr=127.0.0.1 CPUs=8 RealMemory=1000",
            "PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE "
            "State=UP",
        });

    const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/bin",
                                          "SLURM_CONF=" + conf()};
    munged_ = std::make_unique<testing::Daemon>(
        std::vector<std::string>{"/usr/sbin/munged", "--foreground",
                                 "--socket=" + socket(),
                                 "--key-file=" + (dir_ / "munge.key"),
                                 "--pid-file=" + (dir_ / "munged.pid"),
                                 "--seed-file=" + (dir_ / "munged.seed"),
                                 "--log-file=" + (dir_ / "munged.log")},
        env, dir_ / "munged.out");
    wait_for("munged", [&] { return testing::file_exists(socket()); });
    slurmctld_ = std::make_unique<testing::Daemon>(
        std::vector<std::string>{"/usr/sbin/slurmctld", "-D", "-i", "-f",
                                 conf()},
        env, dir_ / "slurmctld.out");
    slurmd_ = std::make_unique<testing::Daemon>(
        std::vector<std::string>{"/usr/sbin/slurmd", "-D", "-f", conf()}, env,
        dir_ / "slurmd.out");
    wait_for("the node", [&] {
      auto r = testing::run_process({"sinfo", "-h", "-o", "%t"}, env);
      return r.exit_status == 0 && r.out == "idle\n";
    });
  }

  std::string conf() const { return dir_ / "slurm.conf"; }

 private:
  std::string socket() const { return dir_ / "munge.socket"; }

  // Polls `ready`; throws with every log once a daemon has ended or a
  // minute has passed.
  void wait_for(const std::string& what, const std::function<bool()>& ready) {
    std::string ended;
    bool ok = testing::poll_until(
        [&] {
          for (auto* d : {munged_.get(), slurmctld_.get(), slurmd_.get()}) {
            if (d && !d->running()) ended = " (a daemon ended)";
          }
          return !ended.empty() || ready();
        },
        60);
    if (ok && ended.empty()) return;
    std::string logs;
    for (auto* d : {munged_.get(), slurmctld_.get(), slurmd_.get()}) {
      if (d) logs += d->log() + "\n";
    }
    throw std::runtime_error(what + " did not come up" + ended + ":\n" + logs);
  }

  testing::TempDir dir_;
  // Stopped in the reverse order: slurmd, slurmctld, munged.
  std::unique_ptr<testing::Daemon> munged_, slurmctld_, slurmd_;
};

// One cluster for the cases of the suite (that ctest runs each in a process
// of its own).
class SlurmArrayTest : public testing::ShardFixture {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    try {
      cluster_ = std::make_unique<SlurmCluster>();
    } catch (const std::exception& e) {
      start_error_ = e.what();
    }
  }
  static void TearDownTestSuite() { cluster_.reset(); }

  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root: slurmd must be root to start each task "
                      "as its submitter";
    }
    ASSERT_TRUE(cluster_) << start_error_;
  }

  testing::ProcessResult slurm_array(const std::string& shards,
                                     const std::string& manifest) {
    return run_script("slurm_array.sh", shards, manifest, "none", {},
                      {"SLURM_CONF=" + cluster_->conf()});
  }

  static inline std::unique_ptr<SlurmCluster> cluster_;
  static inline std::string start_error_;
};

// One event per manifest line, each from the task that holds the line and
// in that task's own events file, and every document stored once, in that
// shard's own OUTPUT_DIR.
TEST_F(SlurmArrayTest, EveryFilingOnceAcrossFourArrayTasks) {
  auto r = slurm_array(std::to_string(shards_) + "%" + std::to_string(shards_),
                       manifest_);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> bookkeeping = {"jobid"};
  for (int k = 0; k < shards_; ++k) {
    bookkeeping.push_back(shard_name(k) + ".events.jsonl");
    bookkeeping.push_back(shard_name(k) + ".err");
  }
  expect_every_filing_once(r.out, "none", bookkeeping);

  std::map<std::string, std::string> events_by_shard;
  for (const auto& line : testing::split_lines(r.out)) {
    size_t tab = line.find('\t');
    events_by_shard[line.substr(0, tab)] += line.substr(tab + 1) + "\n";
  }
  for (int k = 0; k < shards_; ++k) {
    const std::string name = shard_name(k);
    EXPECT_EQ(testing::read_file(root() + "/" + name + ".events.jsonl"),
              events_by_shard[name]);
  }
  EXPECT_NE(testing::read_file(root() + "/jobid"), "");
}

// A task whose process fails makes sbatch, and so the script, fail; the
// other tasks run to their end.
TEST_F(SlurmArrayTest, AFailedTaskFailsTheArray) {
  expect_last_shard_failed(
      slurm_array(std::to_string(shards_), manifest_failing_last_shard()));
}

}  // namespace
}  // namespace ad
