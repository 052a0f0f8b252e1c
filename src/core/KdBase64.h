// Base64 in the standard alphabet with "=" padding, never with line breaks.
// Decoding skips every byte outside the alphabet (line breaks, blanks) and
// stops at the first "=", so it never fails.
#pragma once

#include <cstdint>

#include "core/KdStrings.h"
#include "core/MemoryStream.h"

namespace tarnell {

class TBase64 {
 public:
  // 4 * ceil(count / 3) text bytes.
  static Bytes Encode(const Bytes& data);
  static Bytes Encode(const uint8_t* data, int offset, int count);
  static Bytes Decode(const Bytes& data);
  static Bytes Decode(const uint8_t* data, int offset, int count);

  // Stream forms: from the input's position to its end, appended at the
  // output's position (the output ends there). Both streams must be given and
  // distinct, else "Invalid input arguments".
  static void Encode(MemoryStream* inStream, MemoryStream* outStream);
  static void Decode(MemoryStream* inStream, MemoryStream* outStream);
};

}  // namespace tarnell
