// "Test Connection": one connect and disconnect through the Driver Manager, as
// an application makes them. The Driver Manager library is loaded when the
// test runs and unloaded after it; nothing of the driver is linked here.
#pragma once

#include <string>

#include "core/KdTypes.h"

namespace tarnell {

struct TConnectionTestResult {
  bool Succeeded = false;
  WideString Message;  // "Connection successful", or why not
};

// unixODBC's Driver Manager; tests name another library.
inline constexpr const char* DefaultDriverManagerLibrary = "libodbc.so.2";

// Connects with `connectionString` (login time-out 15 seconds) and
// disconnects; raises nothing.
TConnectionTestResult TestConnectionThroughDriverManager(const WideString& connectionString,
                                                        const std::string& library = DefaultDriverManagerLibrary);

}  // namespace tarnell
