// The SQL Server Browser lookup: the TCP port on which a named instance of a
// host listens, asked over UDP (request byte 0x03, "enumerate the instances").
#pragma once

#include <string_view>

#include "core/KdStrings.h"
#include "net/KdVio.h"

namespace tarnell {

constexpr int SqlBrowserPort = 1434;
constexpr const char16_t* DefaultInstanceName = u"MSSQLSERVER";

// The TCP port of `instance` (any letter case) in the text of a Browser reply
// (its bytes after the 3-byte header), or 0 when no record of the instance
// names one. A port field that is not a port number raises EConvertError.
int InstancePortFromBrowserReply(std::string_view text, const WideString& instance);

// Asks the Browser of `host` for the TCP port of `instance` ("MSSQLSERVER"
// when empty; "(local)" means localhost). Answers 0 when there is no usable
// answer (the caller then refuses a named instance); raises SocketException only when the
// datagram socket cannot be created. `browserPort` is 1434 except in tests.
int GetInstancePort(const WideString& host, const WideString& instance, TIPVersion ipVersion,
                    int browserPort = SqlBrowserPort);

}  // namespace tarnell
