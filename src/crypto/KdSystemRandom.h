// Random bytes from the operating system (getrandom): the entropy behind every
// key, IV, nonce and secret the library makes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnell {

// Fills `count` bytes; raises an exception if the system cannot supply them.
void SystemRandomBytes(uint8_t* buffer, size_t count);

}  // namespace tarnell
