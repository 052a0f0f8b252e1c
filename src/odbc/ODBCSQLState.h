// The SQLSTATEs the driver reports. The order of the values is their severity:
// success, then the warnings 01xxx, then no-data and the errors.
#pragma once

#include <cstdint>

namespace tarnell {

enum class TSQLState : uint8_t {
  ssSuccess,
  ss01000, ss01001, ss01002, ss01003, ss01004, ss01006, ss01007, ss01S00, ss01S01, ss01S02,
  ss01S06, ss01S07, ss01S08, ss01S09,
  ss02000,
  ss07001, ss07002, ss07005, ss07006, ss07009, ss07S01,
  ss08001, ss08002, ss08003, ss08004, ss08007, ss08S01,
  ss21S01, ss21S02,
  ss22001, ss22002, ss22003, ss22007, ss22008, ss22012, ss22015, ss22018, ss22019, ss22025, ss22026,
  ss23000, ss24000, ss25000, ss25S01, ss25S02, ss25S03, ss28000, ss34000, ss3C000, ss3D000, ss3F000,
  ss40001, ss40002, ss40003,
  ss42000, ss42S01, ss42S02, ss42S11, ss42S12, ss42S21, ss42S22, ss42S23,
  ss44000,
  ssHY000, ssHY001, ssHY003, ssHY004, ssHY007, ssHY008, ssHY009, ssHY010, ssHY011, ssHY012,
  ssHY013, ssHY014, ssHY015, ssHY016, ssHY017, ssHY018, ssHY019, ssHY020, ssHY021, ssHY024,
  ssHY090, ssHY091, ssHY092, ssHY095, ssHY096, ssHY097, ssHY098, ssHY099, ssHY100, ssHY101,
  ssHY103, ssHY104, ssHY105, ssHY106, ssHY107, ssHY108, ssHY109, ssHY110, ssHY111,
  ssHYC00, ssHYT00, ssHYT01,
  ssIM001, ssIM002, ssIM003, ssIM004, ssIM005, ssIM006, ssIM007, ssIM008, ssIM009, ssIM010,
  ssIM011, ssIM012, ssIM013, ssIM014, ssIM015,
};

inline constexpr int SQLStateCount = static_cast<int>(TSQLState::ssIM015) + 1;
// The last warning: states above it make an entry point fail.
inline constexpr TSQLState LastWarningState = TSQLState::ss01S09;
// A state that makes an entry point fail (SQL_NO_DATA's 02000 included).
constexpr bool IsErrorState(TSQLState state) { return state > LastWarningState; }

struct TSQLStateInfo {
  const char* ODBC3State;  // five characters; empty for ssSuccess
  const char* ODBC2State;  // empty where the 2.x state equals the 3.x state
  const char* Text;        // the standard text; empty where the state has none
};

const TSQLStateInfo& SQLStateInfo(TSQLState state);

// The state of a server error: 08S01 from severity 20 up (the server ends
// the session), else by its SQL Server message number (which is the record's
// native error). A number without its own state takes it from its severity:
// where `fallback` is the general error, 42000 for the user errors of 11 to
// 16; `fallback` otherwise.
TSQLState ServerErrorState(int32_t number, uint8_t severity, TSQLState fallback);

}  // namespace tarnell
