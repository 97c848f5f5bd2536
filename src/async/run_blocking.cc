/*
 * Gives a blocking call its error messages, and turns a std::exception thrown by the pool's submit
 * into a Status, so that a refusal reaches the caller as a value.
 */
#include "async/run_blocking.h"

#include <string>

namespace ad::run_blocking_detail {

Error task_failed(std::string_view what) {
  return Error("blocking task failed: " + std::string(what));
}

Error abandoned() { return Error("blocking task abandoned"); }

Status submit(BlockingPool& pool, std::function<void()> task) {
  try {
    pool.submit(std::move(task));
    return {};
  } catch (const std::exception& e) {
    return Error("blocking pool refused the task: " + std::string(e.what()));
  }
}

}  // namespace ad::run_blocking_detail
