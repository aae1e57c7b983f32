#include "tovrel-core/blocking.hpp"

namespace tovrel::async {

asio::thread_pool& blocking_pool() {
  // Language-model calls are few and each ends within its time limit (a stopped transfer lets
  // go of its thread within about a second), so a handful of threads is plenty; a call queued
  // behind busy threads still counts its limit from when its caller started waiting.
  static asio::thread_pool pool(4);
  return pool;
}

}  // namespace tovrel::async
