// Makes the TLS I/O handler without bringing the TLS client's declarations in: a user
// that also includes the SSH client's (whose compression enumeration has the same
// name) needs only this.
#pragma once

#include <memory>

#include "net/KdVioHandler.h"

namespace tarnell {

// A new TKdSSLIOHandler with its defaults.
std::unique_ptr<TKdIOHandler> NewSSLIOHandler();

}  // namespace tarnell
