#include "runtime/blocking.hpp"

namespace tavrine::runtime {

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(kBlockingThreads);
  return pool;
}

}  // namespace tavrine::runtime
