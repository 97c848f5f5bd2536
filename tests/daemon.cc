/*
 * Runs a server as a child process for a test, and helps with its configuration file and with
 * waiting for it. pid_ is the state the methods share: it names a child not yet reaped, or is -1.
 * running() reaps a child that has ended and resets pid_, which lets stop() and the destructor
 * follow each other in any order.
 */
#include "daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "test_util.h"

namespace ad::testing {

Daemon::Daemon(const std::vector<std::string>& argv,
               const std::vector<std::string>& env, std::string log)
    : log_(std::move(log)) {
  // setpriv makes it die with the test process, even one that is killed,
  // and then becomes it.
  std::vector<std::string> command = {"/usr/bin/setpriv", "--pdeathsig", "KILL",
                                      "--"};
  command.insert(command.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  // These pointers borrow from `command` and `env`, so neither may change until posix_spawn has
  // returned.
  for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must come after descriptor 1 is opened on the log; both streams then share that one open file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // A child would otherwise inherit ignored and blocked signals from the test process, and a
  // blocked SIGTERM would make stop() wait out its full 10 s.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc =
      posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv.at(0));
  }
}

Daemon::~Daemon() { stop(); }

bool Daemon::running() {
  if (pid_ < 0) return false;
  int status;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  // An interrupted wait tells nothing, so the child still counts as running. Any other result
  // means it was reaped or is no longer a child.
  if (r == 0 || (r < 0 && errno == EINTR)) return true;
  pid_ = -1;
  return false;
}

void Daemon::stop() {
  // This also keeps pid_ == -1 away from kill(), which would take it as every process it may
  // signal.
  if (!running()) return;
  kill(pid_, SIGTERM);
  if (!poll_until([this] { return !running(); }, 10)) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

std::string Daemon::log() const {
  try {
    // A read failure becomes the returned text, so log() can be used while reporting another
    // failure.
    return read_file(log_);
  } catch (const std::exception& e) {
    return e.what();
  }
}

void write_config(const std::string& path,
                  const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  write_file(path, text);
}

bool poll_until(const std::function<bool()>& ready, double seconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // Checked before the deadline, so `ready` is called at least once even when `seconds` is 0.
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace ad::testing
