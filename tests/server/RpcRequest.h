// RPC requests as the client sends them: a procedure named or given by its
// well-known id, option flags, and typed parameters. Values are decoded into
// the server's storage forms (exact text for decimals and dates, UTF-16 text,
// BLOBs), so they bind straight into SQLite.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SqlTypes.h"
#include "TdsBuffer.h"

namespace tds {

// Procedure ids of the special system procedures.
enum SpecialProc : uint16_t {
  kSpCursor = 1, kSpCursorOpen = 2, kSpCursorPrepare = 3, kSpCursorExecute = 4, kSpCursorPrepExec = 5,
  kSpCursorUnprepare = 6, kSpCursorFetch = 7, kSpCursorOption = 8, kSpCursorClose = 9,
  kSpExecuteSql = 10, kSpPrepare = 11, kSpExecute = 12, kSpPrepExec = 13, kSpPrepExecRpc = 14, kSpUnprepare = 15,
};

enum RpcParamStatus : uint8_t { kParamByRef = 0x01, kParamDefault = 0x02, kParamEncrypted = 0x08 };

// The rows of a table-valued parameter.
struct TableValue {
  std::string typeName;             // "schema.name", or "name" when the client gives no schema
  std::vector<SqlType> columns;     // as the client describes them
  std::vector<bool> defaulted;      // columns the client sends no values for
  std::vector<std::vector<Cell>> rows;  // NULL where a column is defaulted
};

struct RpcParam {
  std::string name;        // as sent, with '@', or empty
  uint8_t status = 0;
  uint8_t wireType = 0;    // the TDS type byte
  SqlType type;            // the SQL Server type it stands for
  bool typeKnown = true;   // false for NULLTYPE
  Cell value;
  std::optional<TableValue> table;  // a table-valued parameter (0xF3)
  bool output() const { return status & kParamByRef; }
};

struct RpcCall {
  std::string name;      // lower-case name, or the special procedure's name
  uint16_t procId = 0;   // 0 when called by name
  uint16_t options = 0;  // with-recompile, no-metadata, reuse-metadata
  std::vector<RpcParam> params;
};

// ALL_HEADERS, which requests carry from TDS 7.2 on.
struct AllHeaders {
  size_t end = 0;               // offset of the request's own data
  bool hasTransaction = false;  // a transaction descriptor header was present
  uint64_t transaction = 0;     // the descriptor the client holds (0: none)
  // A query notification header: "id=..., options=..., timeout=n" (timeout
  // only when sent); empty without one.
  std::string notification;
};
AllHeaders ReadAllHeaders(const Bytes& payload, uint32_t version);

// The calls of one RPC message (several, separated by a batch flag byte),
// starting at offset start. version: the session's TDS version (collations from 7.1).
std::vector<RpcCall> ParseRpcMessage(const Bytes& payload, size_t start, uint32_t version);

const char* SpecialProcName(uint16_t id);

// "@p1 int = 5, @p2 nvarchar(4000) = NULL OUTPUT, ..." for the request log.
std::string DescribeCall(const RpcCall& call);

}  // namespace tds
