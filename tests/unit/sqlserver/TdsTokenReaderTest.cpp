// The token reader over responses written by hand, replayed from memory cut
// into packets at every byte, and malformed responses as protocol errors.
#include <gtest/gtest.h>

#include "unit/sqlserver/TdsResponseBuilder.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

// A copy of what the context holds at the end of one result. It has to be taken before
// ParseResponse, because the context reuses its fields and counters for the next result.
struct Result {
  std::vector<TTDSFieldInfo> fields;
  std::vector<std::vector<TTDSCellValue>> rows;
  int64_t rowsAffected = 0;
  bool hasMoreResult = false;
};

// Reads every result of the response as a command does: rows until ReadRow
// says no, then on to the next result.
std::vector<Result> ReadResults(TTDS7CommandContext& context) {
  std::vector<Result> results;
  // The last packet may still hold unread tokens, so the end of the response takes both
  // conditions.
  auto atEnd = [&] { return context.IsLastPacket() && context.ReadStream().Unread() == 0; };
  context.ReadResponseUntilRows();
  for (;;) {
    Result result;
    std::vector<TTDSCellValue> cells;
    while (context.ReadRow(cells)) result.rows.push_back(cells);
    result.fields = context.Fields;
    result.rowsAffected = context.RowsAffected();
    result.hasMoreResult = context.HasMoreResult();
    // Recorded even when it has no rows, so a response without a result set still yields one
    // entry.
    results.push_back(std::move(result));
    if (atEnd()) return results;
    // Taken before ParseResponse, which moves the context on and may change both flags. If neither
    // is set, no further result is recorded and the remaining tokens, such as a return status and
    // DONEPROC, are just read to the end.
    const bool more = context.HasMoreResult() || context.NextResultFound();
    context.ParseResponse();
    if (more) continue;
    while (!atEnd()) context.ParseResponse();  // what follows the last result
    return results;
  }
}

// The protocol is declared first because the context takes its address. A payload of 0 replays the
// response as one packet. The minor version selects how tokens are read and has to match the
// version the bytes were built for.
struct Replay {
  ReplayProtocol protocol;
  TTDS7CommandContext context{&protocol};
  explicit Replay(const Bytes& response, size_t payload = 0, int minor = 4) : protocol(minor) {
    // The response is loaded before the request starts, so the first read already finds its
    // packets.
    protocol.Load(response, payload);
    StartRequest(context);
  }
};

// Payload sizes a response is replayed with: whole, and cut at every byte and more.
constexpr size_t Splits[] = {0, 1, 2, 3, 5, 8, 13, 64};

// An empty string means that nothing was thrown, so comparing with an expected message also
// catches a missing error. An exception not derived from Exception passes through to the test.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

// The value as a row carries it: a length byte of 4, then the four bytes of the integer. The token
// before it and the type in the metadata are written separately.
Bytes Int4Value(int32_t v) { return Value::IntN(v, 4); }

}  // namespace

TEST(TdsTokenReader, ColMetadataWithoutMetadataKeepsTheColumns) {
  Response r;
  // Status 0x11 promises more after the first result, and the 0x10 of the next line ends the
  // response.
  r.ColMetadata({{TypeInfo::IntN(4), u"a"}}).Row({Int4Value(1)}).Done(0x11, 0xC1, 1);
  r.NoMetadata().Row({Int4Value(2)}).Row({Int4Value(3)}).Done(0x10, 0xC1, 2);
  for (size_t split : Splits) {
    Replay replay(r.bytes, split);
    const auto results = ReadResults(replay.context);
    ASSERT_EQ(results.size(), 2u) << split;
    // Both results must report column "a". The second gets it from the first, since a metadata
    // token without columns leaves Fields as they were.
    for (const Result& result : results) {
      ASSERT_EQ(result.fields.size(), 1u);
      EXPECT_EQ(result.fields[0].Name, u"a");
    }
    ASSERT_EQ(results[0].rows.size(), 1u);
    EXPECT_EQ(CellInt(results[0].rows[0][0]), 1);
    EXPECT_EQ(results[0].rowsAffected, 1);
    EXPECT_TRUE(results[0].hasMoreResult);
    ASSERT_EQ(results[1].rows.size(), 2u);
    EXPECT_EQ(CellInt(results[1].rows[1][0]), 3);
    // Each count belongs to its own DONE: 1 and then 2, not a running 3.
    EXPECT_EQ(results[1].rowsAffected, 2);
    EXPECT_FALSE(results[1].hasMoreResult);
    // The row checks alone would not show bytes left over at the end of the response.
    EXPECT_TRUE(replay.protocol.AllRead());
  }
}

TEST(TdsTokenReader, NbcRowWithManyColumnsAndNulls) {
  // Nine columns: the bitmap takes two bytes and bit 0 of the second marks column 8.
  std::vector<Column> nine;
  for (int i = 0; i < 9; ++i) nine.push_back({TypeInfo::IntN(4), u"c" + std::u16string(1, char16_t(u'0' + i))});
  Response r;
  r.ColMetadata(nine);
  std::vector<std::optional<Bytes>> values;
  // Columns 0 to 7 have values, so the first bitmap byte is zero and the NULL shows in the second
  // byte alone. A reader that took a bitmap of one byte would be out of step from the first value.
  for (int i = 0; i < 8; ++i) values.push_back(Int4Value(i));
  values.push_back(std::nullopt);
  r.NbcRow(values);
  // Forty columns of mixed types, every third NULL, then a plain ROW.
  std::vector<Column> forty;
  std::vector<std::optional<Bytes>> nbc;
  std::vector<Bytes> plain;
  for (int i = 0; i < 40; ++i) {
    const bool text = i % 2 == 1;
    forty.push_back({text ? TypeInfo::NVarChar(10) : TypeInfo::IntN(4), u"x"});
    const Bytes v = text ? Value::NVarChar(u"v" + std::u16string(1, char16_t(u'a' + i % 26))) : Int4Value(i);
    // In this row form a NULL is a bit of the bitmap and takes no bytes among the values. Forty
    // columns need five bitmap bytes.
    nbc.push_back(i % 3 == 0 ? std::nullopt : std::optional<Bytes>(v));
    // A plain ROW has no bitmap, so NULL is written in place of the value, in the form of the
    // type: a two-byte length mark for nvarchar, a single length byte for int.
    plain.push_back(i % 3 == 0 ? (text ? Value::Null2() : Value::Null1()) : v);
  }
  r.Done(0x11, 0xC1, 1).ColMetadata(forty).NbcRow(nbc).Row(plain).Done(0x10, 0xC1, 2);
  for (size_t split : Splits) {
    Replay replay(r.bytes, split);
    const auto results = ReadResults(replay.context);
    ASSERT_EQ(results.size(), 2u);
    ASSERT_EQ(results[0].rows.size(), 1u);
    const auto& row = results[0].rows[0];
    for (int i = 0; i < 8; ++i) {
      EXPECT_FALSE(row[i].IsNull);
      EXPECT_EQ(CellInt(row[i]), i);
    }
    EXPECT_TRUE(row[8].IsNull);
    ASSERT_EQ(results[1].rows.size(), 2u);
    // The two rows carry the same content in the two encodings, so one set of checks serves both.
    // Column 29, for instance, is text and reads "vd", since 29 % 26 is 3.
    for (const auto& cells : results[1].rows) {
      ASSERT_EQ(cells.size(), 40u);
      for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(cells[i].IsNull, i % 3 == 0) << i;
        if (i % 3 == 0) continue;
        if (i % 2 == 1)
          EXPECT_EQ(CellText(cells[i]), u"v" + std::u16string(1, char16_t(u'a' + i % 26)));
        else
          EXPECT_EQ(CellInt(cells[i]), i);
      }
    }
  }
}

TEST(TdsTokenReader, PlpValuesSplitAcrossPacketsAtEveryByte) {
  const Bytes text = Utf16(u"large value text");
  const Bytes five = {'a', 0, 'b', 0, 'c'};
  Bytes blob(300);
  // The factor 7 is odd, so 256 bytes in a row all differ and a lost or swapped chunk shows in the
  // comparison. The product wraps at a byte: index 37 gives 259, stored as 3.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7);
  Response r;
  r.ColMetadata({{TypeInfo::NVarCharMax(), u"t"}, {TypeInfo::VarBinaryMax(), u"b"}});
  // The text chunks end inside UTF-16 code units. The blob has more than 255 bytes, so its length
  // does not fit in one byte.
  r.Row({Value::Plp(text, {3, 5}), Value::Plp(blob, {1, 100, 99})});               // known length
  r.Row({Value::PlpNull(), Value::Plp(five, {3, 2}, false)});  // unknown length: 3 + 2
  r.Row({Value::Plp(Bytes{}), Value::Plp(blob, {}, false)});                      // empty; one chunk
  r.Done(0x10, 0xC1, 3);
  // The sizes 1 to 16 move the packet boundary through the 8-byte total length, the 4-byte chunk
  // lengths and the data itself, while 0 gives the uncut response.
  for (size_t split = 0; split <= 16; ++split) {
    Replay replay(r.bytes, split);
    const auto results = ReadResults(replay.context);
    ASSERT_EQ(results.size(), 1u);
    const auto& rows = results[0].rows;
    ASSERT_EQ(rows.size(), 3u) << split;
    EXPECT_TRUE(rows[0][0].IsPLP);
    EXPECT_EQ(rows[0][0].Buf, text);
    EXPECT_EQ(rows[0][1].Buf, blob);
    EXPECT_TRUE(rows[1][0].IsNull);
    EXPECT_EQ(rows[1][1].Buf.size(), 5u);
    EXPECT_EQ(rows[1][1].Buf, five);
    // Empty and NULL must stay apart: the first is a value of length zero, the second a mark in
    // the length field.
    EXPECT_FALSE(rows[2][0].IsNull);
    EXPECT_TRUE(rows[2][0].Buf.empty());
    EXPECT_EQ(rows[2][1].Buf, blob);
    EXPECT_EQ(results[0].rowsAffected, 3);
  }
}

TEST(TdsTokenReader, ValuesAreSkippedWhenAsked) {
  Response r;
  r.ColMetadata({{TypeInfo::NVarCharMax(), u"t"}, {TypeInfo::NText(), u"n"}, {TypeInfo::IntN(4), u"i"}});
  // A non-NULL ntext value starts with 1 + 16 + 8 = 25 bytes: the pointer's length, the pointer
  // and a time stamp. Its own 4-byte length comes after them.
  const Bytes textPointer = Cat({Bytes{16}, Bytes(16, 0xAA), Bytes(8, 0xBB)});
  r.Row({Value::Plp(Utf16(u"skipped"), {2}), Cat({textPointer, LeBytes(4, 4), Utf16(u"no")}), Int4Value(5)});
  r.Row({Value::PlpNull(), Bytes{0}, Int4Value(6)});  // a text pointer of length 0 is NULL
  r.Done(0x10, 0xC1, 2);
  for (size_t split : Splits) {
    Replay replay(r.bytes, split);
    replay.context.ReadResponseUntilRows();
    std::vector<TTDSCellValue> cells;
    // The cells of a skipped row are not looked at. That the second row reads correctly shows that
    // the skip consumed exactly the bytes of the first, in chunked and in pointer form.
    ASSERT_TRUE(replay.context.ReadRow(cells, true));
    ASSERT_TRUE(replay.context.ReadRow(cells, false));
    EXPECT_TRUE(cells[0].IsNull);
    EXPECT_TRUE(cells[1].IsNull);
    EXPECT_EQ(CellInt(cells[2]), 6);
    EXPECT_FALSE(replay.context.ReadRow(cells));
    EXPECT_EQ(replay.context.RowsAffected(), 2);
    // The metadata of ntext also names the table of the column, and that part has to be read even
    // though no test value depends on it.
    EXPECT_EQ(replay.context.Fields[1].TableName, u"notes");
  }
}

TEST(TdsTokenReader, DoneFamilyCountsAndStatusBits) {
  // A procedure: two result sets inside it, its return status and a DONEPROC.
  Response proc;
  proc.ColMetadata({{TypeInfo::IntN(4), u"a"}}).Row({Int4Value(1)}).DoneToken(0xFF, 0x11, 0xC1, 1);
  proc.ColMetadata({{TypeInfo::IntN(4), u"b"}}).Row({Int4Value(2)}).Row({Int4Value(3)}).DoneToken(0xFF, 0x11, 0xC1, 2);
  // The return status, DONEPROC and the final DONE come after the last rows, so ReadResults takes
  // them in without recording a third result.
  proc.ReturnStatus(4).DoneToken(0xFE, 0x00, 0xE0, 0).Done(0x10, 0xC3, 0);
  for (size_t split : Splits) {
    Replay replay(proc.bytes, split);
    const auto results = ReadResults(replay.context);
    ASSERT_EQ(results.size(), 2u) << split;
    EXPECT_EQ(results[0].fields[0].Name, u"a");
    EXPECT_EQ(results[0].rows.size(), 1u);
    EXPECT_EQ(results[1].fields[0].Name, u"b");
    EXPECT_EQ(results[1].rows.size(), 2u);
    EXPECT_EQ(replay.context.ReturnStatus(), 4u);
    // The status kept is that of the last token, the DONE with 0x10, and not the 0x00 of DONEPROC.
    EXPECT_EQ(replay.context.DoneStatus(), 0x10);
  }

  // Counts without a result set, and a count beyond 32 bits.
  Response update;
  // No metadata stops the loop, so one call reads through the three tokens and reports the count
  // of the last. The middle one does not end the reading although its status 0x12 lacks the more
  // bit 0x01. The last count lies above 4294967295, the largest that 32 bits hold.
  update.Done(0x11, 0xC3, 5).Done(0x12, 0xC3, 0).Done(0x10, 0xC3, 5000000000ull);
  Replay replay(update.bytes);
  replay.context.ReadResponseUntilRows();
  EXPECT_EQ(replay.context.RowsAffected(), 5000000000ll);
  EXPECT_FALSE(replay.context.IsQuery());
  EXPECT_FALSE(replay.context.HasMoreResult());

  // Counts at the end of the range: the response's sum stops at the largest
  // count, and a count past the signed range (unsigned on the wire) is that count.
  constexpr int64_t most = INT64_MAX;
  const struct {
    // The counts as sent, unsigned.
    uint64_t first, second;
    // The counts as reported: that of the last DONE, and the sum over the response. With most - 1
    // and 1 the sum reaches the limit exactly; with most and 1 it would pass the limit and stays
    // there. UINT64_MAX followed by 0 gives a last count of 0 but a sum of most, because the first
    // count was already cut down to it.
    int64_t last, sum;
  } edges[] = {
      {uint64_t(most), 1, 1, most},
      {1, uint64_t(most), most, most},
      {uint64_t(most) - 1, 1, 1, most},
      {uint64_t(most), uint64_t(most), most, most},
      {UINT64_MAX, 0, 0, most},
      {2, UINT64_MAX, most, most},
  };
  for (const auto& e : edges) {
    Response counts;
    // The more bit in the first status keeps the loop going, so that both counts belong to one
    // response.
    counts.Done(0x11, 0xC3, e.first).Done(0x10, 0xC3, e.second);
    Replay edge(counts.bytes);
    edge.context.ReadResponseUntilRows();
    EXPECT_EQ(edge.context.RowsAffected(), e.last) << e.first << " + " << e.second;
    EXPECT_EQ(edge.context.ResponseRowsAffected(), e.sum) << e.first << " + " << e.second;
  }

  // TDS 7.1: 2-byte user types and 4-byte counts.
  Response old(TdsVersions::TDS71);
  old.ColMetadata({{TypeInfo::IntN(4), u"a"}}).Row({Int4Value(9)}).Done(0x10, 0xC1, 1);
  // The minor version 1 goes with bytes built for TDS 7.1. Read as 7.4, the user type and the
  // count would be taken with the wrong width.
  Replay replay71(old.bytes, 0, 1);
  const auto results = ReadResults(replay71.context);
  ASSERT_EQ(results[0].rows.size(), 1u);
  EXPECT_EQ(CellInt(results[0].rows[0][0]), 9);
  EXPECT_EQ(results[0].rowsAffected, 1);
}

TEST(TdsTokenReader, DoneWithMoreBeforeAnEnvironmentChangeGoesOn) {
  Response r;
  r.ColMetadata({{TypeInfo::IntN(4), u"a"}}).Row({Int4Value(1)}).Done(0x11, 0xC1, 1);
  r.EnvChangeDatabase(u"other", u"main").Done(0x01, 0xE2, 0);  // USE other
  r.ColMetadata({{TypeInfo::IntN(4), u"b"}}).Row({Int4Value(2)}).Done(0x10, 0xC1, 1);
  Replay replay(r.bytes);
  std::vector<std::pair<std::u16string, std::u16string>> databases;
  replay.protocol.OnEnvChangeDatabase = [&](const WideString& n, const WideString& o) { databases.emplace_back(n, o); };
  replay.context.ReadResponseUntilRows();
  std::vector<TTDSCellValue> cells;
  // One call delivers row 1 and then runs through its DONE, the database change and the DONE of
  // USE. The handler has therefore been called before the next line is reached.
  ASSERT_TRUE(replay.context.ReadRow(cells));
  EXPECT_EQ(CellInt(cells[0]), 1);
  // The loop did not stop at the first DONE: the change is applied, and the
  // loop stops at the DONE of USE, before the next result.
  ASSERT_EQ(databases.size(), 1u);
  EXPECT_EQ(databases[0].first, u"other");
  EXPECT_FALSE(replay.context.ReadRow(cells));
  EXPECT_TRUE(replay.context.NextResultFound());
  // Moves on to the second result, whose column "b" then replaces "a" in Fields.
  replay.context.ParseResponse();
  EXPECT_EQ(replay.context.Fields[0].Name, u"b");
  ASSERT_TRUE(replay.context.ReadRow(cells));
  EXPECT_EQ(CellInt(cells[0]), 2);
}

TEST(TdsTokenReader, EnvironmentChangeAndMessagesMidResponse) {
  Response r;
  // All the tokens up to the final DONE belong to one result: the change, the messages and the
  // error stand between its rows, and none of them may end it.
  r.ColMetadata({{TypeInfo::IntN(4), u"a"}}).Row({Int4Value(1)});
  r.EnvChangeDatabase(u"other", u"main").Message(0xAB, 5701, 0, u"Changed database context to 'other'.");
  r.Row({Int4Value(2)}).Message(0xAA, 8134, 16, u"Divide by zero error encountered.");
  r.Message(0xAB, 50000, 10, u"class ten is information").Row({Int4Value(3)}).Done(0x12, 0xC1, 3);
  for (size_t split : Splits) {
    Replay replay(r.bytes, split);
    std::vector<std::u16string> events;
    replay.protocol.OnEnvChangeDatabase = [&](const WideString& n, const WideString&) { events.push_back(u"db " + n); };
    // The replay protocol collects errors and does not throw them, so the row behind the error can
    // still be read and three rows are expected.
    const auto results = ReadResults(replay.context);
    ASSERT_EQ(results[0].rows.size(), 3u);
    EXPECT_EQ(events, std::vector<std::u16string>{u"db other"});
    // Classes 0 and 10 both arrive as information, and the message of class 16 as an error.
    ASSERT_EQ(replay.protocol.infos.size(), 2u);
    EXPECT_EQ(replay.protocol.infos[1].ErrorCode, 50000u);
    // The error of class 16 is reported once, after the loop that met it.
    ASSERT_EQ(replay.protocol.errorCalls.size(), 1u);
    ASSERT_EQ(replay.protocol.errorCalls[0].size(), 1u);
    EXPECT_EQ(replay.protocol.errorCalls[0][0].ErrorCode, 8134u);
    // The test passes neither a line nor a server name to Message, so both of these come from the
    // builder.
    EXPECT_EQ(replay.protocol.errorCalls[0][0].LineNumber, 3);
    EXPECT_EQ(replay.protocol.errorCalls[0][0].ServerName, u"TARNELL-TEST");
  }
}

TEST(TdsTokenReader, ReturnStatusAndReturnValues) {
  std::vector<std::tuple<int, int, Variant>> values;
  // Gives a replay the same three references: index 0 for the return status, 1 for an input and 2
  // for an output. The vector is shared by the cases of the loop, so it is emptied here before
  // each one.
  auto prepare = [&](Replay& replay) {
    values.clear();
    replay.context.OnParamSetValue = [&](int idx, int item, const Variant& v) { values.emplace_back(idx, item, v); };
    TTDSParamRef result, input, output;
    result.ParamDirection = TParamDirection::pdResult;
    result.ParamIndex = 0;
    input.Name = u"p1";
    input.ParamDirection = TParamDirection::pdInput;
    input.ParamIndex = 1;
    output.Name = u"P2";
    output.ParamDirection = TParamDirection::pdOutput;
    output.ParamIndex = 2;
    replay.context.ParamRefs = {result, input, output};
  };

  // Every TDS 7 version starts the token with the parameter's ordinal, not a length.
  for (int minor : {1, 4}) {
    // The response has to be built for the same version that the replay reads, so both are derived
    // from minor.
    const uint32_t version = minor == 1 ? TdsVersions::TDS71 : TdsVersions::TDS74;
    SCOPED_TRACE("TDS 7." + std::to_string(minor));
    // Names: "@" dropped, case ignored.
    Response named(version);
    // A negative status checks that the value is handed on as a signed number.
    named.ReturnStatus(-3).ReturnValue(2, u"@p2", TypeInfo::IntN(4), Int4Value(77)).DoneToken(0xFE, 0, 0xE0, 0);
    Replay replayNamed(named.bytes, 0, minor);
    prepare(replayNamed);
    replayNamed.context.ProcessWholeResponse();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(std::get<0>(values[0]), 0);
    EXPECT_EQ(std::get<2>(values[0]), Variant(int32_t{-3}));
    EXPECT_EQ(std::get<0>(values[1]), 2);
    EXPECT_EQ(std::get<2>(values[1]), Variant(int32_t{77}));

    // A call that passed its values by position gets them back under the
    // procedure's own names, which no reference holds: the ordinal places them.
    Response formal(version);
    // "@total" matches no reference, so the ordinal less the base decides: 4 - 2 = 2, the output
    // parameter.
    formal.ReturnValue(4, u"@total", TypeInfo::IntN(4), Int4Value(9)).DoneToken(0xFE, 0, 0xE0, 0);
    Replay replayFormal(formal.bytes, 0, minor);
    prepare(replayFormal);
    replayFormal.context.SetReturnParamBase(2);
    replayFormal.context.ProcessWholeResponse();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(std::get<0>(values[0]), 2);
    EXPECT_EQ(std::get<2>(values[0]), Variant(int32_t{9}));

    // Unnamed values by ordinal, counted from the parameters actually sent.
    for (size_t split : Splits) {
      Response r(version);
      // Without a name the same rule gives 3 - 2 = 1.
      r.ReturnValue(3, u"", TypeInfo::NVarChar(20), Value::NVarChar(u"out")).DoneToken(0xFE, 0, 0xE0, 0);
      Replay replay(r.bytes, split, minor);
      prepare(replay);
      replay.context.SetReturnParamBase(2);
      // prepare makes reference 1 an input, and a returned value is refused for an input. The
      // direction is therefore changed after prepare and before the response is read.
      replay.context.ParamRefs[1].ParamDirection = TParamDirection::pdInputOutput;
      replay.context.ProcessWholeResponse();
      ASSERT_EQ(values.size(), 1u);
      EXPECT_EQ(std::get<0>(values[0]), 1);
      EXPECT_EQ(std::get<2>(values[0]), Variant(std::u16string(u"out")));
    }
  }
}

TEST(TdsTokenReader, ReturnValuesNobodyAskedForAreReadAndDropped) {
  Response r;
  // This test sets neither references nor a handler. The long value must still be read chunk by
  // chunk to its end, or the tokens behind it would be taken from the wrong place.
  r.ReturnValue(1, u"", TypeInfo::NVarCharMax(), Value::Plp(Utf16(u"dropped value"), {4}));
  r.ReturnValue(2, u"@named", TypeInfo::IntN(4), Int4Value(5));
  r.ColMetadata({{TypeInfo::IntN(4), u"a"}}).Row({Int4Value(1)}).Done(0x10, 0xC1, 1);
  for (size_t split : Splits) {
    Replay replay(r.bytes, split);
    const auto results = ReadResults(replay.context);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].rows.size(), 1u);  // the stream stayed in step
    EXPECT_EQ(CellInt(results[0].rows[0][0]), 1);
  }
}

TEST(TdsTokenReader, StatementIds) {
  Response named;
  // The reserved name is recognised with the "@" and, in the last case of this test, without it.
  named.ReturnValue(1, u"@ReservedParamName_StatementID", TypeInfo::IntN(4), Int4Value(42)).Done();
  Replay replay(named.bytes);
  // -1 stands for no statement id.
  EXPECT_EQ(replay.context.LastStatementID(), -1);
  replay.context.ProcessWholeResponse();
  EXPECT_EQ(replay.context.LastStatementID(), 42);

  Response unnamed;
  unnamed.ReturnValue(0, u"", TypeInfo::IntN(4), Int4Value(43)).Done();
  Replay waiting(unnamed.bytes);
  // An unnamed value is taken as the id when the context has been told to wait for one, so the
  // flag is set before the response is read.
  waiting.context.SetWaitingForStatementID(true);
  waiting.context.ProcessWholeResponse();
  EXPECT_EQ(waiting.context.LastStatementID(), 43);

  Response null;
  null.ReturnValue(1, u"ReservedParamName_StatementID", TypeInfo::IntN(4), Value::Null1()).Done();
  Replay nulled(null.bytes);
  nulled.context.ProcessWholeResponse();
  // A NULL leaves the id at -1; it must not turn into 0, which would look like a real id.
  EXPECT_EQ(nulled.context.LastStatementID(), -1);
}

TEST(TdsTokenReader, OutputParameterIndexesAreChecked) {
  struct Case {
    uint16_t ordinal;
    std::u16string name;
    std::string error;
  } cases[] = {
      {9, u"", "ParamIdx 7 param is pdInput or wrong index"},   // beyond the references
      {1, u"", "ParamIdx -1 param is pdInput or wrong index"},  // before them
      {3, u"", "ParamIdx 1 param is pdInput or wrong index"},   // an input parameter
      {0, u"@nobody", "ParamIdx -2 param is pdInput or wrong index"},  // nor by its ordinal
      {0, u"@in", "ParamIdx 1 param is pdInput or wrong index"},
      {3, u"@v", "ParamIdx 1 param is pdInput or wrong index"},
  };
  // With a base of 2 and two references, ordinal 9 gives 7 and ordinal 1 gives -1, both outside
  // the range 0 to 1, while ordinal 3 gives 1, the input. A matching name goes before the ordinal:
  // "@in" with ordinal 0 reports 1, not -2. A name that matches nothing falls back to the ordinal,
  // so "@nobody" reports -2.
  for (const Case& c : cases) {
    Response r;
    r.ReturnValue(c.ordinal, c.name, TypeInfo::IntN(4), Int4Value(1)).Done();
    Replay replay(r.bytes);
    TTDSParamRef out, in;
    out.Name = u"out";
    out.ParamDirection = TParamDirection::pdOutput;
    in.Name = u"in";
    in.ParamDirection = TParamDirection::pdInput;
    replay.context.ParamRefs = {out, in};
    replay.context.SetReturnParamBase(2);
    replay.context.OnParamSetValue = [](int, int, const Variant&) {};
    EXPECT_EQ(ErrorOf([&] { replay.context.ProcessWholeResponse(); }), c.error);
  }
}

TEST(TdsTokenReader, TabNameColInfoAndOrder) {
  Response r;
  // The metadata has to come first, because the tokens below only add to columns that already
  // exist.
  r.ColMetadata({{TypeInfo::IntN(4), u"key"}, {TypeInfo::IntN(4), u"total"}, {TypeInfo::IntN(4), u"hid"}});
  // Columns are numbered from 1, so 2 is "total", the field at index 1.
  r.Token(0xA9, Cat({LeBytes(2, 2), LeBytes(0, 2), LeBytes(7, 2)}));  // ORDER BY total; 0 and 7 ignored
  // A table name is sent as a count of parts and then the parts, which the reader joins with dots:
  // 2, "dbo" and "orders" become "dbo.orders".
  r.Token(0xA4, Cat({Bytes{2}, UsVar(u"dbo"), UsVar(u"orders"), Bytes{1}, UsVar(u"lines")}));
  // An entry is a column number, a table number and status bits. 0x28 is 0x08 for a key plus 0x20
  // for a base name that differs, so "id" follows in that entry and in no other. 0x04 marks an
  // expression, which has table 0, and 0x10 a hidden column.
  r.Token(0xA5, Cat({Bytes{1, 1, 0x28}, BVar(u"id"), Bytes{2, 0, 0x04}, Bytes{3, 2, 0x10}}));
  r.Row({Int4Value(1), Int4Value(2), Int4Value(3)}).Done(0x10, 0xC1, 1);
  Replay replay(r.bytes, 3);
  const auto results = ReadResults(replay.context);
  const auto& f = results[0].fields;
  EXPECT_EQ(replay.context.TableNames, (std::vector<WideString>{u"dbo.orders", u"lines"}));
  EXPECT_TRUE(f[0].IsKey);
  EXPECT_EQ(f[0].ActualName, u"id");
  // Table numbers count from 1 as well, so this is "dbo.orders", the first entry of TableNames.
  EXPECT_EQ(f[0].TableNo, 1);
  EXPECT_TRUE(f[1].IsExpression);
  EXPECT_TRUE(f[1].IsOrderBy);
  EXPECT_FALSE(f[0].IsOrderBy);
  EXPECT_TRUE(f[2].Hidden);
  EXPECT_EQ(f[2].TableNo, 2);
  EXPECT_EQ(results[0].rows.size(), 1u);
}

TEST(TdsTokenReader, TypeInfoOfEveryKind) {
  // The 1 after the type byte says that the names of a schema collection follow. With a 0 there
  // the type info would end at once.
  const Bytes xmlInfo = Cat({Bytes{0xF1, 1}, BVar(u"db"), BVar(u"dbo"), UsVar(u"schemas")});
  const Bytes udtInfo = Cat({Bytes{0xF0}, LeBytes(892, 2), BVar(u"db"), BVar(u"sys"), BVar(u"geography"),
                             UsVar(u"Microsoft.SqlServer.Types.SqlGeography")});
  // What is expected is the normalised form. A nullable type is reported as the fixed type of its
  // size, so IntN(4) and Int4 both give 0x38. The length of nvarchar is in bytes, 100 for 50
  // characters. Date and time types give the length of their longest text whatever the scale: 10
  // for a date, 16 for a time, 10 + 1 + 16 = 27 for datetime2, and 7 more, 34, with an offset.
  struct Case {
    Bytes typeInfo;
    uint8_t type;
    uint32_t length;
    uint16_t precision, scale;
  } cases[] = {
      {TypeInfo::IntN(1), 0x30, 1, 0, 0},       {TypeInfo::IntN(2), 0x34, 2, 0, 0},
      {TypeInfo::IntN(4), 0x38, 4, 0, 0},       {TypeInfo::IntN(8), 0x7F, 8, 0, 0},
      {TypeInfo::FltN(4), 0x3B, 4, 7, 0},       {TypeInfo::FltN(8), 0x3E, 8, 15, 0},
      {TypeInfo::MoneyN(4), 0x7A, 4, 10, 4},    {TypeInfo::MoneyN(8), 0x3C, 8, 19, 4},
      {TypeInfo::DateTimeN(4), 0x3A, 4, 0, 0},  {TypeInfo::DateTimeN(8), 0x3D, 8, 0, 0},
      {TypeInfo::BitN(), 0x32, 1, 0, 0},        {TypeInfo::Int4(), 0x38, 4, 0, 0},
      {TypeInfo::Decimal(10, 2), 0x6A, 9, 10, 2}, {TypeInfo::Date(), 0x28, 10, 0, 0},
      {TypeInfo::Time(3), 0x29, 16, 0, 3},      {TypeInfo::DateTime2(7), 0x2A, 27, 0, 7},
      {TypeInfo::DateTimeOffset(0), 0x2B, 34, 0, 0}, {TypeInfo::Guid(), 0x24, 16, 0, 0},
      {TypeInfo::NVarChar(50), 0xE7, 100, 0, 0}, {TypeInfo::NVarCharMax(), 0xE7, 0xFFFF, 0, 0},
      {TypeInfo::Variant(), 0x62, 8016, 0, 0},  {xmlInfo, 0xF1, 8000, 0, 0},
      {udtInfo, 0xF0, 892, 0, 0},
  };
  for (const Case& c : cases) {
    Response r;
    // User type 80 marks a timestamp column, which is why IsTimestamp is expected below whatever
    // the data type.
    r.ColMetadata({{c.typeInfo, u"c", 80}}).Done(0x10, 0xC1, 0);
    Replay replay(r.bytes);
    replay.context.ReadResponseUntilRows();
    ASSERT_EQ(replay.context.Fields.size(), 1u);
    const TTDSFieldInfo& f = replay.context.Fields[0];
    EXPECT_EQ(f.TdsFieldType, c.type) << int(c.typeInfo[0]);
    EXPECT_EQ(f.Length, c.length) << int(c.typeInfo[0]);
    EXPECT_EQ(f.Precision, c.precision) << int(c.typeInfo[0]);
    EXPECT_EQ(f.Scale, c.scale) << int(c.typeInfo[0]);
    EXPECT_EQ(f.Name, u"c");
    EXPECT_TRUE(f.IsTimestamp);
    EXPECT_TRUE(replay.protocol.AllRead());
    if (c.type == 0xE7) { EXPECT_EQ(f.Collation.LCID, 0x0409); }
    if (c.type == 0xF1) { EXPECT_EQ(f.XMLMetaData.XMLSchemaCollection, u"schemas"); }
    if (c.type == 0xF0) { EXPECT_EQ(f.UDTMetaData.TypeName, u"geography"); }
  }
  // TDS 7.0 has no collations.
  Response r70(TdsVersions::TDS70);
  // The type info is written by hand to leave out the collation: the type byte and a length of 20
  // bytes, which is ten characters.
  r70.ColMetadata({{Cat({Bytes{0xE7}, LeBytes(20, 2)}), u"n"}}).Row({Value::NVarChar(u"hi")}).Done(0x10, 0xC1, 1);
  Replay replay70(r70.bytes, 0, 0);
  const auto results = ReadResults(replay70.context);
  EXPECT_EQ(CellText(results[0].rows[0][0]), u"hi");
}

TEST(TdsTokenReader, MalformedResponsesAreProtocolErrors) {
  // A metadata token written out: the token byte, a count of one, four bytes of user type, two of
  // flags, the type and the name. The lambda below builds the same with a type of its caller's
  // choice.
  const Bytes int4Column = Cat({Bytes{0x81, 1, 0}, LeBytes(0, 4), LeBytes(1, 2), TypeInfo::IntN(4), BVar(u"a")});
  auto column = [](const Bytes& typeInfo) {
    return Cat({Bytes{0x81, 1, 0}, LeBytes(0, 4), LeBytes(1, 2), typeInfo, BVar(u"a")});
  };
  Bytes shortEnvChange = Response().EnvChangeDatabase(u"db", u"").bytes;
  // Sets the two length bytes behind the token to 3 while the body keeps its size, so that the
  // fields run past the declared end.
  shortEnvChange[1] = 3;
  shortEnvChange[2] = 0;
  // Several cases lie just past a limit: precision 39, time scale 8, and a PLP length of
  // 0x80000000 = 2147483648, one above the largest int. In "endless PLP" the total is the mark for
  // an unknown length and the chunk claims 0x7FFFFFFF bytes where 16 follow, so the reader has to
  // report the missing data.
  struct Case {
    const char* name;
    Bytes response;
    std::string error;
  } cases[] = {
      {"unknown token", {0x55, 1, 2}, "Unknown Token 55"},
      {"below minimal", {0x10}, "Token 10 below minimal"},
      {"alternate metadata", {0x88, 0, 0}, "Token 88 Not implemented yet"},
      {"alternate row", Cat({int4Column, Bytes{0xD3}}), "Token D3 Not implemented yet"},
      {"unknown type", column({0x99, 4}), "Unknown Sql type 99"},
      {"unacceptable length", column({0x26, 3}), "Unacceptable length 3"},
      {"time scale", column({0x29, 8}), "Scale 8 of TIMENTYPE exceeds 7"},
      {"decimal precision", column({0x6A, 17, 39, 0}), "Wrong precision 39 and scale 0 of DECIMALNTYPE"},
      {"decimal scale", column({0x6A, 5, 5, 6}), "Wrong precision 5 and scale 6 of DECIMALNTYPE"},
      {"value longer than its column", Cat({column(TypeInfo::NVarChar(2)), Bytes{0xD1}, Value::NVarChar(u"abc")}),
       "Broken packet, data length 6 exceeds field length 4"},
      {"int of the wrong size", Cat({int4Column, Bytes{0xD1}, Value::IntN(7, 2)}),
       "Wrong data length 2 of column \"a\" of type INTNTYPE"},
      {"time of the wrong size", Cat({column(TypeInfo::Time(7)), Bytes{0xD1, 2, 0, 0}}),
       "Wrong data length 2 of column \"a\" of type TIMENTYPE"},
      {"decimal of the wrong size", Cat({column(TypeInfo::Decimal(5, 2)), Bytes{0xD1, 4, 1, 0, 0, 0}}),
       "Wrong data length 4 of column \"a\" of type DECIMALNTYPE"},
      {"row without metadata", {0xD1, 4, 1, 0, 0, 0}, "Row token D1 without column metadata"},
      {"huge PLP", Cat({column(TypeInfo::NVarCharMax()), Bytes{0xD1}, LeBytes(0x80000000ull, 8)}),
       "Data length 2147483648 exceeds MaxInt"},
      {"endless PLP", Cat({column(TypeInfo::VarBinaryMax()), Bytes{0xD1}, LeBytes(~uint64_t{0} - 1, 8),
                           LeBytes(0x7FFFFFFF, 4), Bytes(16, 0)}),
       "Unexpected end of the server's response"},
      {"COLINFO out of order", Cat({int4Column, Bytes{0xA5, 3, 0, 2, 1, 0}}), "COLINFO names column 2 in place of 1"},
      {"token longer than its length", shortEnvChange, "Token E3 is longer than its length 3"},
      {"truncated metadata", Bytes{0x81, 1, 0, 0, 0}, "Unexpected end of the server's response"},
      {"statement id of another type",
       Cat({Bytes{0xAC, 1, 0}, BVar(u"ReservedParamName_StatementID"), Bytes{1}, LeBytes(0, 6), TypeInfo::NVarChar(4),
            Value::NVarChar(u"x")}),
       "The statement id is of type NVARCHARTYPE, not INT4TYPE"},
  };
  for (const Case& c : cases) {
    // The message must be the same whether the response comes whole or one byte to a packet.
    for (size_t split : {0, 1}) {
      Replay replay(c.response, split);
      EXPECT_EQ(ErrorOf([&] { ReadResults(replay.context); }), c.error) << c.name;
      // After the error the response counts as finished and no row is in hand, so a loop that
      // tests these two conditions ends instead of reading broken data.
      EXPECT_TRUE(replay.context.IsLastPacket()) << c.name;
      EXPECT_FALSE(replay.context.CurrentIsRowDataToken()) << c.name;
    }
  }
}

// A column count is bound by the bytes that carry the columns: one the rest of
// a whole response cannot hold is refused before a column is made, and in a
// response still arriving the columns are made as they come.
TEST(TdsTokenReader, ColumnCountBeyondTheResponseCostsNothing) {
  // The count 0xFFFE claims 65534 columns, but the bytes of one column and a DONE are all that
  // follow.
  const Bytes response = Cat({Bytes{0x81}, LeBytes(0xFFFE, 2), LeBytes(0, 4), LeBytes(1, 2), TypeInfo::IntN(4),
                              BVar(u"a"), Response().Done(0x10, 0xC1, 0).bytes});
  for (size_t split : Splits) {
    Replay replay(response, split);
    const std::string error = ErrorOf([&] { ReadResults(replay.context); });
    // Whole, the count is refused as it is read; arriving, the next column is
    // made of the DONE's bytes and refused.
    if (split == 0 || split >= response.size()) {
      EXPECT_EQ(error, "Unexpected end of the server's response");
    } else {
      // The DONE is read as a second column: its first four bytes pass for the user type, the next
      // two for the flags, and the zero after them for the type.
      EXPECT_EQ(error, "Unknown Sql type 0") << split;
    }
    // Storage reserved from the count would show here as a capacity of 65534.
    EXPECT_LE(replay.context.Fields.capacity(), 8u) << split;
  }
}

// Values whose framing holds but whose length the type cannot have: UTF-16
// text of an odd byte count, times and time stamps of a size their scale
// does not give (3, 4 or 5 bytes of time for scales 0-2, 3-4, 5-7). Read as
// data they would put the next value of the row a byte off.
TEST(TdsTokenReader, ValuesOfAWrongLengthAreProtocolErrors) {
  // Builds a row whose second column holds 7. That value reads correctly only if the column under
  // test consumed exactly its own bytes.
  auto row = [](const Bytes& typeInfo, const Bytes& value) {
    return Response().ColMetadata({{typeInfo, u"a"}, {TypeInfo::IntN(4), u"b"}}).Row({value, Int4Value(7)}).bytes;
  };
  const Bytes odd = Utf16(u"hello");  // ten bytes, one more makes eleven
  const Bytes oddText = Cat({odd, Bytes{0x21}});
  // An nchar of 64 bytes, written by hand as type, length and collation.
  const Bytes nchar = Cat({Bytes{0xEF}, LeBytes(64, 2), LatinCollation});
  const Bytes textPointer = Cat({Bytes{16}, Bytes(16, 0xAA), Bytes(8, 0)});
  const Bytes xml = {0xF1, 0};
  struct Case {
    std::string name;
    Bytes response;
    std::string error;
  };
  // The odd length is sent in each framing: behind a two-byte length, behind a text pointer, and
  // in chunks with and without a declared total. The lengths stay within their columns, so oddness
  // is the only thing wrong. The 33 bytes are 11 + 10 + 10 + 2, and nvarchar(20) has room for 40.
  std::vector<Case> cases = {
      {"nvarchar of 11 bytes", row(TypeInfo::NVarChar(10), Cat({LeBytes(11, 2), oddText})),
       "Wrong data length 11 of column \"a\" of type NVARCHARTYPE"},
      {"nvarchar of 33 bytes", row(TypeInfo::NVarChar(20), Cat({LeBytes(33, 2), oddText, odd, odd, Bytes{1, 2}})),
       "Wrong data length 33 of column \"a\" of type NVARCHARTYPE"},
      {"nchar of 1 byte", row(nchar, Cat({LeBytes(1, 2), Bytes{0x41}})),
       "Wrong data length 1 of column \"a\" of type NCHARTYPE"},
      {"ntext of 11 bytes", row(TypeInfo::NText(), Cat({textPointer, LeBytes(11, 4), oddText})),
       "Wrong data length 11 of column \"a\" of type NTEXTTYPE"},
      {"nvarchar(max) of 11 bytes", row(TypeInfo::NVarCharMax(), Value::Plp(oddText, {4})),
       "Wrong data length 11 of column \"a\" of type NVARCHARTYPE"},
      {"nvarchar(max) of unknown length", row(TypeInfo::NVarCharMax(), Value::Plp(oddText, {3, 3}, false)),
       "Wrong data length 11 of column \"a\" of type NVARCHARTYPE"},
      {"xml of 11 bytes", row(xml, Value::Plp(oddText)), "Wrong data length 11 of column \"a\" of type XMLTYPE"},
  };
  // Each scale with the sizes one below and one above its own.
  const struct {
    Bytes (*typeInfo)(uint8_t);
    const char* name;
    uint32_t extra;  // bytes after the time: the date, and the offset
  } times[] = {{TypeInfo::Time, "TIMENTYPE", 0},
               {TypeInfo::DateTime2, "DATETIME2NTYPE", 3},
               {TypeInfo::DateTimeOffset, "DATETIMEOFFSETNTYPE", 5}};
  for (const auto& time : times)
    for (uint8_t scale = 0; scale <= 7; ++scale) {
      // For datetime2 of scale 4 this is 4 + 3 = 7, so the lengths 6 and 8 are tried and both must
      // be refused.
      const uint32_t size = (scale <= 2 ? 3 : scale <= 4 ? 4 : 5) + time.extra;
      for (const uint32_t wrong : {size - 1, size + 1})
        cases.push_back({std::string(time.name) + " scale " + std::to_string(scale) + " of " + std::to_string(wrong),
                         row(time.typeInfo(scale), Cat({Bytes{static_cast<uint8_t>(wrong)}, Bytes(wrong, 0)})),
                         "Wrong data length " + std::to_string(wrong) + " of column \"a\" of type " + time.name});
    }
  for (const Case& c : cases) {
    for (size_t split : {0, 1}) {
      // The DONE makes the response complete, so the error can come from the length and not from a
      // missing end.
      Replay replay(Cat({c.response, Response().Done(0x10, 0xC1, 1).bytes}), split);
      EXPECT_EQ(ErrorOf([&] { ReadResults(replay.context); }), c.error) << c.name;
      EXPECT_TRUE(replay.context.IsLastPacket()) << c.name;
    }
  }

  // The sizes of each scale, and even text, are data.
  for (const auto& time : times)
    for (uint8_t scale = 0; scale <= 7; ++scale) {
      const uint32_t size = (scale <= 2 ? 3 : scale <= 4 ? 4 : 5) + time.extra;
      // The counterpart of the cases above: zero bytes of exactly the right size are accepted, and
      // the 7 behind them is still in place.
      Replay replay(Cat({row(time.typeInfo(scale), Cat({Bytes{static_cast<uint8_t>(size)}, Bytes(size, 0)})),
                         Response().Done(0x10, 0xC1, 1).bytes}));
      const auto results = ReadResults(replay.context);
      ASSERT_EQ(results[0].rows.size(), 1u) << time.name << " scale " << int(scale);
      EXPECT_EQ(results[0].rows[0][0].Buf.size(), size);
      EXPECT_EQ(CellInt(results[0].rows[0][1]), 7);
    }
  for (const Bytes& typeInfo : {TypeInfo::NVarChar(20), nchar, TypeInfo::NVarCharMax(), TypeInfo::NText()}) {
    const Bytes even = Utf16(u"hello, world, 0123456");  // past 32 bytes
    // Three framings: chunks, a text pointer with a four-byte length, and a two-byte length. The
    // text is 21 characters or 42 bytes. In the last form one character is cut off, which leaves
    // 40 bytes, the full width of nvarchar(20).
    const Bytes value = typeInfo == TypeInfo::NVarCharMax() ? Value::Plp(even, {3})
                        : typeInfo == TypeInfo::NText()     ? Cat({textPointer, LeBytes(even.size(), 4), even})
                                                            : Cat({LeBytes(even.size() - 2, 2), Bytes(even.begin(), even.end() - 2)});
    Replay replay(Cat({row(typeInfo, value), Response().Done(0x10, 0xC1, 1).bytes}));
    const auto results = ReadResults(replay.context);
    ASSERT_EQ(results[0].rows.size(), 1u);
    EXPECT_EQ(CellInt(results[0].rows[0][1]), 7);
  }
}

// The attention bit of a DONE acknowledges an attention: one the server sends
// unasked (after an INSERT of a transaction: the statement ran) must not
// report the statement stopped.
TEST(TdsTokenReader, AnAttentionAcknowledgementNobodyAskedForIsAProtocolError) {
  Response insert;
  // 0x30 is the count bit 0x10 together with the attention bit 0x20. No Cancel is called in this
  // test, so nothing is outstanding that the bit could answer.
  insert.Done(0x30, 0xC3, 1);
  Replay replay(insert.bytes);
  EXPECT_EQ(ErrorOf([&] { replay.context.ReadResponseUntilRows(); }),
            "The server acknowledged an attention that was not sent");
  EXPECT_TRUE(replay.context.IsLastPacket());
  // The refused bit is not recorded, so a caller that looks at the status afterwards does not
  // conclude that the insert was cancelled.
  EXPECT_EQ(replay.context.DoneStatus() & TdsDoneStatus::Attention, 0);
}

TEST(TdsTokenReader, EveryTruncationIsACleanError) {
  Response r;
  // Offset 0 counts as a token end: an empty response breaks no token, it just lacks its DONE.
  std::vector<size_t> tokenEnds = {0};
  r.ColMetadata({{TypeInfo::IntN(4), u"i"}, {TypeInfo::NVarCharMax(), u"t"}, {TypeInfo::Decimal(10, 2), u"d"},
                 {TypeInfo::DateTime2(7), u"dt"}, {TypeInfo::Variant(), u"v"}});
  tokenEnds.push_back(r.bytes.size());
  // The row mixes framings so that cuts fall in each of them: a fixed size, chunks, a NULL in the
  // bitmap, a datetime2 of 5 + 3 = 8 bytes and a variant. The variant's length of 6 covers the
  // type byte, a property count of 0 and the four bytes of the integer 7.
  r.NbcRow({Int4Value(1), Value::Plp(Utf16(u"text"), {3}), std::nullopt, Cat({Bytes{8}, Bytes(8, 0)}),
            Cat({LeBytes(6, 4), Bytes{0x38, 0, 7, 0, 0, 0}})});
  tokenEnds.push_back(r.bytes.size());
  r.Message(0xAB, 1, 0, u"note");
  tokenEnds.push_back(r.bytes.size());
  r.ReturnStatus(0);
  tokenEnds.push_back(r.bytes.size());
  // The end of this token is not recorded, because the cuts below stop one byte short of it.
  r.Done(0x10, 0xC1, 1);
  for (size_t cut = 0; cut < r.bytes.size(); ++cut) {
    // The payload runs through 0, 1 and 2 as the cut advances, so whole and split delivery are
    // both covered without a second loop.
    Replay replay(Bytes(r.bytes.begin(), r.bytes.begin() + cut), cut % 3);
    const std::string error = ErrorOf([&] { ReadResults(replay.context); });
    // A response cut between tokens lacks its final DONE; inside a token it is
    // broken (or, where a value may end early, also short of its DONE).
    const bool between = std::find(tokenEnds.begin(), tokenEnds.end(), cut) != tokenEnds.end();
    const std::string noDone = "The server's response ended without its final DONE";
    if (between) {
      EXPECT_EQ(error, noDone) << cut << " of " << r.bytes.size();
    } else {
      // Both messages are accepted, but a cut inside a token must give one of them: an empty
      // string, meaning no error, fails here.
      EXPECT_TRUE(error == "Unexpected end of the server's response" || error == noDone)
          << cut << " of " << r.bytes.size() << ": " << error;
    }
  }
  // The uncut response reads without an error, which shows that the failures above come from the
  // cuts.
  Replay whole(r.bytes);
  EXPECT_EQ(ReadResults(whole.context)[0].rows.size(), 1u);
}
