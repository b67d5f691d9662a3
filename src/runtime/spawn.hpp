#pragma once
// Starts a detached task. An exception that leaves the task is logged and
// contained: a task's failure never ends the process.
//
// g++ 12 destroys some temporaries of a co_await expression twice: capturing
// lambdas, and aggregates built with braces (`Options{}`, or a defaulted
// `Options options = {}` parameter left out) whose members own memory. In a
// coroutine, bind such values to a named local and pass that instead.
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tavrine::runtime {

void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task, std::string name);

}  // namespace tavrine::runtime
