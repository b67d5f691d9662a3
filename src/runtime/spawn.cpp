#include "runtime/spawn.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "util/log.hpp"

namespace tavrine::runtime {

void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task, std::string name) {
  boost::asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error("tavrine::runtime", "Task {} ended with an error: {}", name, ex.what());
    } catch (...) {
      log::error("tavrine::runtime", "Task {} ended with an unknown error", name);
    }
  });
}

}  // namespace tavrine::runtime
