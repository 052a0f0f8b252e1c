#include "core/FormatSettings.h"

namespace tarnell {

namespace {
TFormatSettings& Current() {
  static TFormatSettings settings;
  return settings;
}
}  // namespace

const TFormatSettings& DefaultFormatSettings() { return Current(); }

void SetDefaultFormatSettings(const TFormatSettings& settings) { Current() = settings; }

}  // namespace tarnell
