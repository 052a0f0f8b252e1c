// Waiting for a state another thread brings about.
#pragma once

#include <chrono>
#include <thread>

namespace tarnell::test {

// Waits until `done` holds; false when it did not within `limit`, a bound far above
// what the state takes on a loaded machine, there only so that a broken run ends.
template <class Predicate>
bool Eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tarnell::test
