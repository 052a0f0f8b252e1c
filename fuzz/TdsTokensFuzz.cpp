// The token stream reader and the value decoders over a server response.
//
// Input: one byte of settings, then the response's payload. The settings byte
// chooses the TDS version (7.0 .. 7.4, low three bits) and the size the
// payload is cut into packets at (the next three bits), so the same tokens are
// read across every packet boundary. The response is read as a command reads
// it (up to the rows, each row, the next result), and each value goes through
// the decoder of its column's type.
#include <algorithm>
#include <memory>

#include "core/Blob.h"
#include "core/KdExceptions.h"
#include "fuzz/FuzzTarget.h"
#include "unit/sqlserver/TdsResponseBuilder.h"

namespace tarnell::fuzz {
namespace {

using test::ReplayProtocol;

constexpr size_t PacketPayloads[] = {0, 1, 2, 3, 7, 64, 500, 4088};
// Rows and results are bounded by the input's size; this bounds the loop too.
constexpr int MaxSteps = 100000;

void DecodeCell(TTDS7CommandContext& context, const TTDSFieldInfo& field, TTDSCellValue& cell) {
  if (cell.IsNull) return;
  const uint8_t* buf = cell.Buf.data();
  const size_t len = cell.Buf.size();
  switch (field.TdsFieldType) {
    case TdsType::MONEYTYPE: case TdsType::MONEY4TYPE: case TdsType::MONEYNTYPE: {
      SqlNumericStruct numeric{};
      TTDSCommandContext::GetCurrencyAsBcdFromRow(buf, len);
      TTDSCommandContext::GetCurrencyAsDBNumericFromRow(buf, len, numeric);
      break;
    }
    case TdsType::DECIMALNTYPE: case TdsType::NUMERICNTYPE: {
      SqlNumericStruct numeric{};
      TBcd bcd{};
      TTDSCommandContext::GetDBNumericFromRow(field.Precision, field.Scale, numeric, len, buf);
      TTDSCommandContext::GetDBNumericAsDoubleFromRow(field.Precision, field.Scale, len, buf);
      TTDSCommandContext::GetDBNumericAsFmtBcdFromRow(field.Precision, field.Scale, bcd, len, buf);
      TTDSCommandContext::GetDBNumericAsBcdFromRow(field.Precision, field.Scale, len, buf);  // may overflow: last
      break;
    }
    case TdsType::DATETIMETYPE: case TdsType::DATETIM4TYPE: case TdsType::DATETIMNTYPE:
    case TdsType::DATETIME2NTYPE: {
      TSQLTimeStamp stamp{};
      TTDSCommandContext::GetSQLTimeStampFromRow(field.TdsFieldType, field.Scale, stamp, buf, len);
      TTDSCommandContext::GetDateTimeFromRow(field.TdsFieldType, field.Scale, len, buf);
      break;
    }
    case TdsType::DATENTYPE: {
      TODBCDate date;
      TSQLTimeStamp stamp{};
      TTDSCommandContext::GetODBCDateFromRow(buf, len, date);
      TTDSCommandContext::GetSQLTimeStampFromRow(field.TdsFieldType, field.Scale, stamp, buf, len);
      break;
    }
    case TdsType::TIMENTYPE: {
      TODBCTime time;
      TTDSCommandContext::GetODBCTimeFromRow(buf, len, field.Scale, time);
      break;
    }
    case TdsType::DATETIMEOFFSETNTYPE: {
      TSQLTimeStampOffset stamp{};
      TTDSCommandContext::GetSQLTimeStampOffsetFromRow(field.Scale, len, stamp, buf);
      break;
    }
    case TdsType::SSVARIANTTYPE: context.GetVariantData(cell); break;
    case TdsType::TEXTTYPE: case TdsType::NTEXTTYPE: case TdsType::IMAGETYPE: case TdsType::XMLTYPE: {
      const auto blob = MakeShared<TBlob>();
      const TStoreBlobType mode = field.TdsFieldType == TdsType::NTEXTTYPE ? TStoreBlobType::sbWide
                                  : field.TdsFieldType == TdsType::TEXTTYPE ? TStoreBlobType::sbAnsi
                                                                             : TStoreBlobType::sbImage;
      context.StoreComplexData(cell, *blob, mode, field.Collation);
      break;
    }
    case TdsType::BIGVARCHRTYPE: case TdsType::BIGCHARTYPE: case TdsType::VARCHARTYPE: case TdsType::CHARTYPE:
    case TdsType::NVARCHARTYPE: case TdsType::NCHARTYPE:
      context.StringCellToVariant(field, buf, len);
      break;
    default: break;
  }
}

// One step that may refuse the input: a refusal ends the reading.
template <class Step>
bool Try(Step&& step) {
  try {
    step();
    return true;
  } catch (const Exception&) {
    return false;
  }
}

void ReadEverything(TTDS7CommandContext& context) {
  const auto atEnd = [&] { return context.IsLastPacket() && context.ReadStream().Unread() == 0; };
  if (!Try([&] { context.ReadResponseUntilRows(); })) return;
  std::vector<TTDSCellValue> cells;
  for (int steps = 0; steps < MaxSteps && !atEnd(); ++steps) {
    bool gotRow = false;
    if (!Try([&] { gotRow = context.ReadRow(cells); })) return;
    if (gotRow) {
      for (size_t i = 0; i < cells.size() && i < context.Fields.size(); ++i)
        if (!Try([&] { DecodeCell(context, context.Fields[i], cells[i]); })) break;
      continue;
    }
    if (!Try([&] { context.ParseResponse(); })) return;
  }
}

}  // namespace
}  // namespace tarnell::fuzz

TARNELL_FUZZ_TARGET(tds_tokens) {
  using namespace tarnell;
  if (size < 1) return;
  const int minor = std::min(data[0] & 0x07, 4);
  const size_t payload = tarnell::fuzz::PacketPayloads[(data[0] >> 3) & 0x07];
  const Bytes response(data + 1, data + size);
  tarnell::fuzz::ReplayProtocol protocol(minor);
  protocol.Load(response, payload);
  TTDS7CommandContext context(&protocol);
  test::StartRequest(context);
  tarnell::fuzz::ReadEverything(context);
}
