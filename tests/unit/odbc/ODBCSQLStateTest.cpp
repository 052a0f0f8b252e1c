/*
 * Checks the table of SQLSTATE rows and the two functions that rest on it. The enumeration value
 * is the row's index, so the tests first check the table's size and the shape of its states, then
 * sample rows by name. The order of the values also matters: the return code follows from it, with
 * success first, warnings next and errors after them. The last test follows a server error's
 * number, severity and fallback to the state reported for it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "odbc/ODBCCommon.h"
#include "odbc/ODBCSQLState.h"

namespace tarnell {
namespace {

TEST(TSQLState, TableHasSuccessAnd120States) {
  EXPECT_EQ(SQLStateCount, 121);
  std::set<std::string> states;
  // Starts at 1 because row 0 is success, whose 3.x state is empty and would fail the length
  // check.
  for (int i = 1; i < SQLStateCount; ++i) {
    const TSQLStateInfo& info = SQLStateInfo(static_cast<TSQLState>(i));
    EXPECT_EQ(std::strlen(info.ODBC3State), 5u) << i;
    // A 2.x state may be empty, as in the row for 01000. These states are not collected, so
    // nothing here requires them to be unique.
    EXPECT_TRUE(std::strlen(info.ODBC2State) == 0 || std::strlen(info.ODBC2State) == 5) << i;
    states.insert(info.ODBC3State);
  }
  // The set drops duplicates, so two rows sharing a 3.x state would leave fewer than 120 entries.
  EXPECT_EQ(states.size(), 120u) << "each 3.x state once";
  EXPECT_STREQ(SQLStateInfo(TSQLState::ssSuccess).ODBC3State, "");
}

TEST(TSQLState, NamedRowsOfTheTable) {
  struct Row {
    TSQLState State;
    const char* ODBC3;
    const char* ODBC2;
    const char* Text;
  };
  const Row rows[] = {
      {TSQLState::ss01000, "01000", "", "General warning"},
      {TSQLState::ss01001, "01001", "01S04", "Cursor operation conflict"},
      {TSQLState::ss01S09, "01S09", "", "Invalid keyword"},
      {TSQLState::ss02000, "02000", "", ""},
      {TSQLState::ss07005, "07005", "24000", "Prepared statement not a cursor-specification"},
      {TSQLState::ss22018, "22018", "22005", "Invalid character value for cast specification"},
      {TSQLState::ss40002, "40002", "", "Integrity constraint violation"},
      {TSQLState::ss42S02, "42S02", "S0002", "Base table or view not found"},
      {TSQLState::ss42S23, "42S23", "S0023", ""},
      {TSQLState::ssHY007, "HY007", "S1010", "Associated statement is not prepared"},
      {TSQLState::ssHY019, "HY019", "22003", "Non-character and non-binary data sent in pieces"},
      {TSQLState::ssHY108, "HY108", "S1108", ""},
      {TSQLState::ssHYC00, "HYC00", "S1C00", "Optional feature not implemented"},
      {TSQLState::ssIM015, "IM015", "", "Corrupt file data source"},
  };
  for (const Row& row : rows) {
    const TSQLStateInfo& info = SQLStateInfo(row.State);
    EXPECT_STREQ(info.ODBC3State, row.ODBC3);
    EXPECT_STREQ(info.ODBC2State, row.ODBC2) << row.ODBC3;
    EXPECT_STREQ(info.Text, row.Text) << row.ODBC3;
  }
}

TEST(TSQLState, OrderGivesTheReturnCode) {
  EXPECT_EQ(ODBCResult(TSQLState::ssSuccess), SQL_SUCCESS);
  EXPECT_EQ(ODBCResult(TSQLState::ss01000), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(ODBCResult(TSQLState::ss01S09), SQL_SUCCESS_WITH_INFO);
  // 02000 lies past the warnings and so maps to SQL_ERROR, not to SQL_NO_DATA.
  EXPECT_EQ(ODBCResult(TSQLState::ss02000), SQL_ERROR);
  EXPECT_EQ(ODBCResult(TSQLState::ssIM015), SQL_ERROR);
  // Fixed positions catch a shift in the enumeration: a state inserted before HY000 would move it
  // from 64 to 65.
  EXPECT_EQ(static_cast<int>(TSQLState::ss01S09), 14);
  EXPECT_EQ(static_cast<int>(TSQLState::ssHY000), 64);
  EXPECT_EQ(static_cast<int>(TSQLState::ssHYC00), 103);
}

// Where the server ends the session (severity 20 up) the state is 08S01,
// whatever the number. Below, a number of the table keeps its own state at
// any severity; any other takes it from the severity: user errors 42000,
// resource and software errors the general error. A state the caller names
// for its failures stays below severity 20.
TEST(TSQLState, ServerErrorStateByNumberThenSeverity) {
  struct Row {
    int32_t Number;
    uint8_t Severity;
    TSQLState Fallback;
    TSQLState Expected;
  };
  using S = TSQLState;
  // Error 2627 gives 23000 at severity 14 but 08S01 at 20. Number 18456 overrides the fallback
  // 08001 with 28000, while 4060 keeps that fallback. With HY000 as fallback, 50000 gives 42000 at
  // severity 16 and HY000 at 17.
  const Row rows[] = {
      {2627, 14, S::ssHY000, S::ss23000},  {208, 16, S::ssHY000, S::ss42S02},
      {1205, 13, S::ssHY000, S::ss40001},  {2627, 20, S::ssHY000, S::ss08S01},
      {18456, 14, S::ss08001, S::ss28000}, {50000, 11, S::ssHY000, S::ss42000},
      {50000, 16, S::ssHY000, S::ss42000}, {911, 16, S::ssHY000, S::ss42000},
      {50000, 17, S::ssHY000, S::ssHY000}, {50000, 18, S::ssHY000, S::ssHY000},
      {50000, 19, S::ssHY000, S::ssHY000}, {50000, 20, S::ssHY000, S::ss08S01},
      {0, 25, S::ssHY000, S::ss08S01},     {50000, 16, S::ss25S01, S::ss25S01},
      {4060, 11, S::ss08001, S::ss08001},  {50000, 20, S::ss25S01, S::ss08S01},
      {50000, 16, S::ssHY008, S::ssHY008}, {8134, 16, S::ssHY000, S::ss22012},
      {8134, 20, S::ssHY000, S::ss08S01},
  };
  // The severity is cast to int for the message because a uint8_t would be streamed as a
  // character.
  for (const Row& row : rows)
    EXPECT_EQ(ServerErrorState(row.Number, row.Severity, row.Fallback), row.Expected)
        << row.Number << " severity " << int(row.Severity) << " fallback " << SQLStateInfo(row.Fallback).ODBC3State;
}

}  // namespace
}  // namespace tarnell
