/*
 * Runs two thread pools sized by the processor count when given 0; shutdown stops both before
 * joining either, so neither keeps running queued work while the other is awaited.
 */
#include "runtime/runtime.hpp"

#include <unistd.h>

#include <thread>

namespace shared::runtime {

std::size_t online_processors() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<std::size_t>(n);
  unsigned h = std::thread::hardware_concurrency();
  return h > 0 ? h : 1;
}

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : workers_(workers ? workers : online_processors()), blocking_(blocking ? blocking : online_processors()) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  workers_.stop();
  blocking_.stop();
  workers_.join();
  blocking_.join();
}

}  // namespace shared::runtime
