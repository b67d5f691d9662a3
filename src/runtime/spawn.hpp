#pragma once
// Starts a detached task. An exception that leaves the task is logged and
// contained: a task's failure never ends the process.
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tavrine::runtime {

void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task, std::string name);

}  // namespace tavrine::runtime
