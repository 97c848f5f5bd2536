#include "main/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

namespace ad {

namespace asio = boost::asio;

Result<std::unique_ptr<Runtime>> Runtime::create() {
  try {
    unsigned n = std::thread::hardware_concurrency();
    auto workers = std::make_unique<asio::thread_pool>(n == 0 ? 1 : n);
    return std::unique_ptr<Runtime>(new Runtime(std::move(workers)));
  } catch (const std::system_error& e) {
    return Error(e.what());
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  }
}

Runtime::Runtime(std::unique_ptr<asio::thread_pool> workers)
    : workers_(std::move(workers)) {}

Runtime::~Runtime() { shutdown(); }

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
        io_.stop();
      });
  io_.run();
  if (!result) return Error("internal error: the run ended without a result");
  return std::move(*result);
}

void Runtime::shutdown() {
  blocking_.join();
  if (workers_) {
    workers_->stop();
    workers_->join();
    workers_.reset();
  }
}

}  // namespace ad
