/*
 * Looks up one section of the text file named by an environment variable and hands back its pairs,
 * reading the file anew on each call.
 */
#include "platform/Registry.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/KdStrings.h"

namespace tarnell {

bool ReadRegistryKey(WideStringView keyPath, TRegistryValues& values) {
  values.clear();
  const char* file = std::getenv("TARNELL_REGISTRY_FILE");
  if (file == nullptr || *file == '\0') return false;
  std::ifstream in(file);
  bool found = false, inKey = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[' && line.back() == ']') {
      // A key whose header occurs twice gets the values of both sections, as inKey is set afresh
      // at each header.
      inKey = SameTextAscii(Utf8ToUtf16(line.substr(1, line.size() - 2)), keyPath);
      found = found || inKey;
      continue;
    }
    const size_t equals = line.find('=');
    if (inKey && equals != std::string::npos)
      values.emplace_back(Utf8ToUtf16(line.substr(0, equals)), Utf8ToUtf16(line.substr(equals + 1)));
  }
  return found;
}

}  // namespace tarnell
