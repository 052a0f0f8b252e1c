// SQL Server parameter descriptors, type mapping and the batch text of parameter
// arrays; the batches also run through the test server, prepared once per
// chunk size as the command runs them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/Blob.h"
#include "core/DataTypeCodes.h"
#include "sqlserver/MSCommandHelper.h"
#include "sqlserver/MSParamDesc.h"
#include "sqlserver/MSSQLConnection.h"
#include "sqlserver/TdsCommandContext.h"
#include "unit/sqlserver/TdsLoginFixture.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

// Records the position of each '?' counted from 1, with the end one past it: in "a ?" the marker
// at index 2 gets 3 and 4. It does not look at quoting, so the statements used here must keep '?'
// out of string literals and comments.
TRwParamsInfo MarkersOf(const std::u16string& sql) {
  TRwParamsInfo info;
  for (size_t at = sql.find(u'?'); at != std::u16string::npos; at = sql.find(u'?', at + 1)) {
    TRwParamInfo& p = info.Add();
    p.StartPosition = static_cast<int32_t>(at + 1);
    p.EndPosition = static_cast<int32_t>(at + 2);
  }
  return info;
}

// The marker positions refer to the text as passed, outer blanks included, so both arguments must
// come from the same untrimmed string.
std::u16string Batch(const std::u16string& sql, TParsedSQLType type, int iters) {
  return TMSSQLCommandHelper::GetBatchSQL(sql, type, iters, MarkersOf(sql));
}

// Type and direction are set before the value because the expected form depends on both: the
// integer 5 for dtWStr stays an integer when the direction is output.
Variant Stored(uint16_t dataType, TParamDirection direction, const Variant& value) {
  TMSParamDesc p;
  p.SetDataType(dataType);
  p.SetParamType(direction);
  p.SetValue(value);
  return p.GetValue();
}

// A value that is not an array gives empty Bytes, so a conversion that did not happen shows up as
// a mismatch and not as a null dereference.
Bytes BytesOf(const Variant& v) { return v.Array() != nullptr ? v.Array()->Data : Bytes{}; }

}  // namespace

TEST(TMSParamDesc, ValuesNormalisedBeforeStored) {
  const auto in = TParamDirection::pdInput;
  // Integers become big-endian bytes as wide as their source type: 258 is 0x0102 and fills four
  // bytes, while the 16-bit -2 below gives just FF FE.
  EXPECT_EQ(BytesOf(Stored(dtVarBytes, in, Variant(int32_t{258}))), (Bytes{0, 0, 1, 2}));
  EXPECT_EQ(BytesOf(Stored(dtBytes, in, Variant(int16_t{-2}))), (Bytes{0xFF, 0xFE}));
  EXPECT_EQ(BytesOf(Stored(dtBytes, in, Variant(u"\u00e9a"))), (Bytes{0xE9, 'a'}));  // ANSI bytes, not UTF-16
  EXPECT_EQ(Stored(dtWStr, in, Variant(12.5)).Type(), varUString);
  EXPECT_EQ(Stored(dtWStr, in, Variant(12.5)).AsString(), u"12.5");
  EXPECT_EQ(Stored(dtAStr, in, Variant(u"x")).Type(), varString);
  EXPECT_EQ(Stored(dtXml, in, Variant::FromAnsi("<a/>")).Type(), varUString);
  // Output text keeps what it was given; large types are normalised in every direction.
  EXPECT_EQ(Stored(dtWStr, TParamDirection::pdOutput, Variant(5)).Type(), varInteger);
  EXPECT_EQ(Stored(dtWideMemo, TParamDirection::pdOutput, Variant(5)).Type(), varUString);
  EXPECT_EQ(Stored(dtDate, in, Variant::FromDate(730000.0)).AsInteger(), 730000);
  // Null must survive as null and not turn into an empty string.
  EXPECT_TRUE(Stored(dtWStr, in, Variant::Null()).IsNull());

  TMSParamDesc blobParam;
  blobParam.SetDataType(dtMemo);
  Ref<TBlob> blob = MakeShared<TBlob>(true);
  // The length is in bytes: two UTF-16 units take 4.
  blob->Write(0, 4, u"hi");
  blobParam.SetValue(Variant::FromObject(blob));
  // The parameter hands back the very same blob object, while GetValue still reads its content as
  // text.
  EXPECT_EQ(blobParam.GetAsBlobRef(), blob.Get());
  EXPECT_EQ(blobParam.GetValue().AsString(), u"hi");
}

TEST(TMSParamDesc, TypeMapping) {
  struct Case {
    uint16_t code;
    bool isLong, fixed, unicode;
    uint16_t expected;
  };
  // Code 128 shows how the flags choose: long gives dtBlob, fixed gives dtBytes, neither gives
  // dtVarBytes.
  const Case cases[] = {{2, false, false, false, dtInt16},     {18, false, false, false, dtInt32},
                        {128, true, false, false, dtBlob},     {128, false, true, false, dtBytes},
                        {128, false, false, false, dtVarBytes}, {130, true, false, true, dtWideMemo},
                        {130, false, false, false, dtAStr},    {141, false, false, false, dtXml},
                        {143, false, false, false, dtTable},   {146, false, false, false, dtDateTime}};
  for (const Case& c : cases) {
    uint16_t type = 0;
    EXPECT_TRUE(OLEDBTypeToInternalType(c.code, c.isLong, c.fixed, TMSProvider::prDirect, type, true, c.unicode, 0, 0,
                                        false, false, false));
    EXPECT_EQ(type, c.expected) << c.code;
  }
  uint16_t type = 0;
  // The provider matters as well: code 18 is dtInt32 for prDirect in the table above, but dtUInt16
  // here.
  EXPECT_TRUE(OLEDBTypeToInternalType(18, false, false, TMSProvider::prCompact, type, true, true, 0, 0, false, false, false));
  EXPECT_EQ(type, dtUInt16);
  // With the last three flags on, the first number separates the decimal types: 4 still fits dtBCD
  // and 5 needs dtFMTBCD. With the flags off, the same 5 and 15 give dtFloat.
  EXPECT_TRUE(OLEDBTypeToInternalType(131, false, false, TMSProvider::prDirect, type, true, true, 4, 15, true, true, true));
  EXPECT_EQ(type, dtBCD);
  EXPECT_TRUE(OLEDBTypeToInternalType(131, false, false, TMSProvider::prDirect, type, true, true, 5, 15, true, true, true));
  EXPECT_EQ(type, dtFMTBCD);
  EXPECT_TRUE(OLEDBTypeToInternalType(131, false, false, TMSProvider::prDirect, type, true, true, 5, 15, false, false, false));
  EXPECT_EQ(type, dtFloat);
  // An unmapped type code is reported by the return value, unlike the unknown direction codes
  // below, which throw.
  EXPECT_FALSE(OLEDBTypeToInternalType(999, false, false, TMSProvider::prDirect, type, true, true, 0, 0, false, false, false));

  EXPECT_EQ(ParamTypeToDirection(1), TParamDirection::pdInput);
  EXPECT_EQ(ParamTypeToDirection(2), TParamDirection::pdInputOutput);
  EXPECT_EQ(ParamTypeToDirection(3), TParamDirection::pdOutput);
  EXPECT_EQ(ParamTypeToDirection(4), TParamDirection::pdResult);
  // A code from the server the mapping does not know is a plain error.
  for (int unknown : {0, 5, -1}) {
    // The assertion handler stands before the general one, so that an assertion is reported as
    // such and its text is never compared with the expected message.
    try {
      ParamTypeToDirection(unknown);
      ADD_FAILURE() << unknown;
    } catch (const EAssertionFailed&) {
      ADD_FAILURE() << unknown << " failed an assertion";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), ("Invalid value " + std::to_string(unknown)).c_str());
    }
  }

  TMSSQLTableObject table;
  EXPECT_TRUE(table.GetIsNull());
}

TEST(TMSSQLCommandHelper, BatchText) {
  // The marker group is repeated once per iteration and joined with commas, and the blanks around
  // the statement are trimmed.
  EXPECT_EQ(Batch(u" INSERT INTO t (a, b) VALUES (?, ?) ", TParsedSQLType::qtInsert, 3),
            u"INSERT INTO t (a, b) VALUES (?, ?),(?, ?),(?, ?)");
  // The VALUES group is the pair of parentheses around all markers, not the
  // nearest ones ("f(?" or "?)"); parentheses in strings do not count.
  EXPECT_EQ(Batch(u"INSERT INTO t VALUES (1, ?, f(?)) OPTION (x)", TParsedSQLType::qtInsert, 2),
            u"INSERT INTO t VALUES (1, ?, f(?)),(1, ?, f(?)) OPTION (x)");
  EXPECT_EQ(Batch(u"INSERT INTO t VALUES (g(?), ')', ?)", TParsedSQLType::qtInsert, 2),
            u"INSERT INTO t VALUES (g(?), ')', ?),(g(?), ')', ?)");
  // Without markers there is no group to multiply, so the whole statement is repeated, each copy
  // closed by a semicolon.
  EXPECT_EQ(Batch(u"INSERT INTO t VALUES (1)", TParsedSQLType::qtInsert, 2), u"INSERT INTO t VALUES (1);INSERT INTO t VALUES (1);");
  // A semicolon already at the end is not doubled; the DELETE below has none and gains one per
  // copy.
  EXPECT_EQ(Batch(u"UPDATE t SET a = ? WHERE b = ?;", TParsedSQLType::qtUpdate, 2),
            u"UPDATE t SET a = ? WHERE b = ?;UPDATE t SET a = ? WHERE b = ?;");
  EXPECT_EQ(Batch(u"DELETE FROM t WHERE b = ?", TParsedSQLType::qtDelete, 2),
            u"DELETE FROM t WHERE b = ?;DELETE FROM t WHERE b = ?;");
  // A SELECT is only trimmed, whatever the iteration count.
  EXPECT_EQ(Batch(u"  SELECT ? ", TParsedSQLType::qtSelect, 3), u"SELECT ?");
  // No parentheses around the markers: no batch form, the text stays whole.
  const std::u16string bare = u"INSERT INTO t SELECT ?";
  EXPECT_FALSE(TMSSQLCommandHelper::CanBuildBatch(bare, TParsedSQLType::qtInsert, MarkersOf(bare)));
  // The text comes back as a single statement even though two iterations were asked for, so
  // CanBuildBatch has to be consulted first to know that a batch covers all rows.
  EXPECT_EQ(Batch(bare, TParsedSQLType::qtInsert, 2), bare);
  const std::u16string values = u"INSERT INTO t VALUES (?)";
  EXPECT_TRUE(TMSSQLCommandHelper::CanBuildBatch(values, TParsedSQLType::qtInsert, MarkersOf(values)));
}

// 5000 rows of 3 parameters: batches of 2000 div 3 = 666 rows (seven of
// them) and one of 338, each chunk size's text prepared once and executed
// with the rows' values, as the command runs a parameter array.
TEST(TMSSQLCommandHelper, ParameterArrayThroughServer) {
  Server server;
  Login login(server.Port());
  login.Connect();
  TTDS7CommandContext context(&login.protocol);
  std::vector<std::array<Variant, 3>> rows;
  for (int i = 0; i < 5000; ++i)
    rows.push_back({Variant(i), Variant(u"r" + Utf8ToUtf16(std::to_string(i))), Variant(static_cast<double>(i) / 4)});
  // Captured by reference below: moving it makes the same prepared parameter references read the
  // next chunk's rows.
  int offset = 0;
  // Maps a parameter reference to its value: with offset 666, item 2 reads row 668. The pointer
  // leads into the rows vector, which therefore must not grow or shrink while requests run.
  context.OnParamGetValue = [&](int idx, int item) { return &rows.at(static_cast<size_t>(offset + item))[static_cast<size_t>(idx)]; };
  auto batch = [&](const std::u16string& sql) {
    // References left from an earlier request would otherwise go along with a statement that has
    // no markers.
    context.ParamRefs.clear();
    context.SetSQL(sql);
    context.ExecuteSQL();
    context.FlushResponse();
  };
  batch(u"CREATE TABLE t (a int, b nvarchar(10), c float)");

  const std::u16string sql = u"INSERT INTO t (a, b, c) VALUES (?, ?, ?)";
  // Integer division keeps a batch at 666 * 3 = 1998 parameters, under the 2000 it is derived
  // from.
  const int perBatch = 2000 / 3;
  int prepared = 0;
  int32_t handle = -1;
  // The step is the size set inside the body: seven steps of 666 reach 4662, and the last one of
  // 338 ends at 5000.
  for (offset = 0; offset < 5000; offset += prepared) {
    const int chunk = std::min(perBatch, 5000 - offset);
    // Starting from 0, the first chunk always differs and is prepared. Later only a change of size
    // comes here, because the number of markers in the text is fixed by the chunk size.
    if (chunk != prepared) {
      // The old handle is released before Prepare overwrites the variable; afterwards nothing
      // could name that statement any more.
      if (handle != -1) context.SetProcedure(TdsProcID::Unprepare, handle);
      context.ParamRefs.clear();
      // References are added row by row, in the order of the markers in the batch text: row 1,
      // column 2 is reference 5. ParamIndex and ItemIndex are what OnParamGetValue later receives
      // as idx and item.
      for (int row = 0; row < chunk; ++row)
        for (int column = 0; column < 3; ++column) {
          TTDSParamRef ref;
          TTDS7CommandContext::InitParamRef(ref, TTdsParamType::ptValue, 0, column == 0 ? 7 : 0,
                                            column == 0 ? TdsType::INTNTYPE : column == 1 ? TdsType::NVARCHARTYPE : TdsType::FLTNTYPE);
          ref.Name = u"p" + Utf8ToUtf16(std::to_string(column));
          ref.ParamIndex = column;
          ref.ItemIndex = row;
          ref.ParamDirection = TParamDirection::pdInput;
          ref.IsBound = true;
          context.ParamRefs.push_back(ref);
        }
      context.SetSQL(TMSSQLCommandHelper::GetBatchSQL(sql, TParsedSQLType::qtInsert, chunk, MarkersOf(sql)));
      // Prepare writes the new handle into the variable, which the assertion checks against the
      // starting value -1.
      context.SetProcedure(TdsProcID::Prepare, handle);
      ASSERT_NE(handle, -1);
      prepared = chunk;
    }
    // The values are fetched for the current offset, so chunks of equal size need no new
    // references or text.
    context.SetProcedure(TdsProcID::Execute, handle);
    context.FlushResponse();
  }
  context.SetProcedure(TdsProcID::Unprepare, handle);

  std::vector<std::string> calls;
  // Keeps just the procedure name, the part of the log entry before the first blank.
  for (const std::string& rpc : server.Logged("rpc")) calls.push_back(rpc.substr(0, rpc.find(' ')));
  // One prepare serves seven executes; the shorter last chunk costs an unprepare and a prepare of
  // its own.
  EXPECT_EQ(calls, (std::vector<std::string>{"sp_prepare", "sp_execute", "sp_execute", "sp_execute", "sp_execute",
                                             "sp_execute", "sp_execute", "sp_execute", "sp_unprepare", "sp_prepare",
                                             "sp_execute", "sp_unprepare"}));
  context.ParamRefs.clear();
  context.SetSQL(u"SELECT CAST(COUNT(*) AS nvarchar(20)) + N' ' + CAST(SUM(a) AS nvarchar(20)) + N' ' + MAX(b) + "
                 u"N' ' + CAST(SUM(c) AS nvarchar(20)) FROM t");
  context.ExecuteSQL();
  std::vector<TTDSCellValue> cells;
  ASSERT_TRUE(context.ReadRow(cells));
  // The cell holds raw UTF-16 bytes, two for each character.
  std::u16string text(cells[0].Buf.size() / 2, u'\0');
  std::memcpy(text.data(), cells[0].Buf.data(), text.size() * 2);
  // The sum of 0 to 4999 is 12497500, and a quarter of it is 3124375. MAX(b) compares text, so
  // r999 beats r4999.
  EXPECT_EQ(text, u"5000 12497500 r999 3124375");
  context.FlushResponse();
}
