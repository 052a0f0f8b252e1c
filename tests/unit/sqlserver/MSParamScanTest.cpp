// The core's parameter scan over T-SQL text: bracket-quoted marker names.
#include <gtest/gtest.h>

#include "core/KdCommand.h"
#include "sqlserver/MSSQLInfo.h"

using namespace tarnell;

namespace {

// Supplies the T-SQL parser and SQL info to the base command and stubs out the rest, so the scan
// in SetSQL can run without a connection.
class TTSqlScanCommand : public TKdCommand {
 public:
  TSQLParserClass GetParserClass() const override { return CreateParser<TMSParser>; }
  TSQLInfoClass GetSQLInfoClass() const override { return NewSQLInfoOf<TMSSQLInfo>; }
  bool GetPrepared() override { return false; }
  void Execute() override {}
  TCursorState GetCursorState() override { return TCursorState::csInactive; }
  void SetCursorState(TCursorState) override {}
  void CreateProcCall(WideStringView, bool, bool) override {}
};

}  // namespace

TEST(TKdCommand, TSqlMarkers) {
  TTSqlScanCommand command;
  // The colons inside [a:b] and the string literal must stay untouched; the other four start
  // markers.
  command.SetSQL(u"SELECT * FROM [a:b] WHERE x = :[my param] AND y = :[a]]b] AND z = :@z AND w = '[:q]' AND v = :v");
  EXPECT_EQ(command.SQL(), u"SELECT * FROM [a:b] WHERE x = ? AND y = ? AND z = ? AND w = '[:q]' AND v = ?");
  ASSERT_EQ(command.Params().Count(), 4);
  EXPECT_EQ(command.Params()[0]->GetName(), u"my param");
  // The outer brackets are dropped and the doubled closing bracket becomes one, whereas the @ of
  // the next name is kept.
  EXPECT_EQ(command.Params()[1]->GetName(), u"a]b");
  EXPECT_EQ(command.Params()[2]->GetName(), u"@z");
  EXPECT_EQ(command.Params()[3]->GetName(), u"v");
  EXPECT_EQ(command.ParsedSQLType(), TParsedSQLType::qtSelect);
  // Thirty characters precede the first '?', and positions count from 1.
  EXPECT_EQ(command.ParamsInfo().Items(0).StartPosition, 31);
}
