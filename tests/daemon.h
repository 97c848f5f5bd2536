#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace ad::testing {

/// A server program that a test runs in the foreground as its own child:
/// standard input on /dev/null, standard output and standard error
/// appended to the file `log`, exactly the environment `env`, default
/// signal actions. It is killed when the test process ends first (a crash,
/// a test time limit), and stopped by stop() or the destructor: SIGTERM,
/// then SIGKILL after 10 s, then reaped. Throws std::runtime_error when it
/// cannot be started.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& argv,
         const std::vector<std::string>& env, std::string log);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  /// Whether it has not ended yet.
  bool running();
  /// Stops it as described above; nothing when it has ended.
  void stop();
  /// What it has written so far, to show why it did not start.
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::string log_;
};

/// Writes the configuration file `path`: `lines`, each ended by a newline.
void write_config(const std::string& path,
                  const std::vector<std::string>& lines);

/// Calls `ready` every 50 ms until it returns true or `seconds` have
/// passed; whether it returned true. Waiting for a server to come up.
bool poll_until(const std::function<bool()>& ready, double seconds);

}  // namespace ad::testing
