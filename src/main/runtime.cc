/*
 * Runs one coroutine to its end on the calling thread and reports failures as Status. block_on
 * drives io_ until the completion handler stores the result. shutdown may run twice, once by call
 * and once from the destructor, and does nothing when no pool was started.
 */
#include "main/runtime.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <new>
#include <optional>
#include <system_error>

namespace ad {

namespace asio = boost::asio;

Result<std::unique_ptr<Runtime>> Runtime::create() {
  try {
    return std::unique_ptr<Runtime>(new Runtime());
  } catch (const std::system_error& e) {
    return Error(e.what());
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  }
}

Runtime::~Runtime() { shutdown(); }

BlockingPool& Runtime::start_blocking(uint64_t permits) {
  return blocking_.emplace(std::min<uint64_t>(permits, kMaxBlockingThreads));
}

Status Runtime::block_on(asio::awaitable<Status> task) {
  std::optional<Status> result;
  asio::co_spawn(
      io_, std::move(task), [&](std::exception_ptr ep, Status status) {
        if (ep) {
          try {
            std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            status = Error(std::string("internal error: ") + e.what());
          } catch (...) {
            status = Error("internal error");
          }
        }
        result = std::move(status);
        // Without this, run() would go on while other jobs still had work pending.
        io_.stop();
      });
  io_.run();
  if (!result) return Error("internal error: the run ended without a result");
  return std::move(*result);
}

void Runtime::shutdown() {
  if (blocking_) blocking_->join();
}

}  // namespace ad
