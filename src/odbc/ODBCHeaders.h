// The ODBC types and constants of the Driver Manager (unixODBC's headers), and
// the few facts about them the driver relies on.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <odbcinst.h>

#include <cstdint>

static_assert(sizeof(SQLWCHAR) == 2, "the driver's text is UTF-16: SQLWCHAR must be 2 bytes");
static_assert(sizeof(SQLLEN) == 8 && sizeof(SQLULEN) == 8, "SQLLEN/SQLULEN are 64-bit on this platform");
static_assert(sizeof(SQLLEN) == sizeof(void*), "SQLLEN must be pointer-sized");

// The handle value an object hands out is the address of its TODBCObject part.
#define TARNELL_EXPORT extern "C" __attribute__((visibility("default")))
