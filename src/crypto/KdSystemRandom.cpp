/*
 * Fills a buffer from getrandom, looping until every requested byte has arrived, since one call
 * may return fewer.
 */
#include "crypto/KdSystemRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/KdExceptions.h"

namespace tarnell {

void SystemRandomBytes(uint8_t* buffer, size_t count) {
  while (count > 0) {
    const ssize_t got = getrandom(buffer, count, 0);
    if (got < 0) {
      // An interrupting signal is no failure; the same request is repeated.
      if (errno == EINTR) continue;
      throw Exception(std::string("The system random generator failed: ") + std::strerror(errno));
    }
    buffer += got;
    count -= static_cast<size_t>(got);
  }
}

}  // namespace tarnell
