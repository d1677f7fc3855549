/*
 * Builds the two-thread pool on first call and keeps it for the life of the process.
 */
#include "base/blocking.hpp"

namespace mp {

boost::asio::thread_pool& blockingPool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

}  // namespace mp
