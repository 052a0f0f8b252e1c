// Writers of the response tokens: column metadata and rows with the true TDS
// types, DONE, ERROR/INFO, ENVCHANGE, LOGINACK.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "SqlTypes.h"
#include "TdsBuffer.h"

namespace tds {

// TDS versions in LOGIN7 notation.
constexpr uint32_t kTds70 = 0x70000000, kTds71 = 0x71000001, kTds72 = 0x72090002,
                   kTds73A = 0x730A0003, kTds73B = 0x730B0003, kTds74 = 0x74000004;

enum Token : uint8_t {
  kTokReturnStatus = 0x79, kTokColMetadata = 0x81, kTokTabName = 0xA4, kTokColInfo = 0xA5,
  kTokOrder = 0xA9, kTokError = 0xAA, kTokInfo = 0xAB, kTokReturnValue = 0xAC,
  kTokLoginAck = 0xAD, kTokRow = 0xD1, kTokNbcRow = 0xD2, kTokEnvChange = 0xE3,
  kTokDone = 0xFD, kTokDoneProc = 0xFE, kTokDoneInProc = 0xFF,
};

enum DoneStatus : uint16_t {
  kDoneFinal = 0x00, kDoneMore = 0x01, kDoneError = 0x02, kDoneInXact = 0x04,
  kDoneCount = 0x10, kDoneAttn = 0x20, kDoneSrvError = 0x100,
};

// The statement a DONE token reports on.
enum CurCmd : uint16_t { kCmdSelect = 0xC1, kCmdInsert = 0xC3, kCmdDelete = 0xC4, kCmdUpdate = 0xC5 };

// SQL_Latin1_General_CP1_CI_AS: LCID 0x0409, case-, width- and kana-insensitive, sort order 52.
extern const uint8_t kCollation[5];

struct ColumnInfo {
  std::u16string name;
  SqlType type;
  bool nullable = true;
  bool identity = false;
  std::u16string table;  // for text/ntext/image metadata
};

// Browse mode: where a result column comes from (COLINFO).
struct ColumnOrigin {
  enum Status : uint8_t { kExpression = 0x04, kKey = 0x08, kHidden = 0x10, kDifferentName = 0x20 };
  uint8_t table = 0;          // 1-based in TABNAME; 0 for an expression
  uint8_t status = 0;
  std::u16string baseName;    // the table column's name, with kDifferentName
};

class TokenWriter {
 public:
  TokenWriter(TdsWriter& w, uint32_t version) : w_(w), version_(version) {}

  void colMetadata(const std::vector<ColumnInfo>& cols);
  // ROW, or NBCROW from TDS 7.3B on when a value is NULL.
  void row(const std::vector<ColumnInfo>& cols, const std::vector<Cell>& cells);
  void done(uint8_t token, uint16_t status, uint16_t curCmd, uint64_t rowCount);
  void message(bool error, int32_t number, uint8_t state, uint8_t severity, std::u16string_view text,
               std::u16string_view server, std::u16string_view proc, int32_t line);
  void envChange(uint8_t type, std::u16string_view newValue, std::u16string_view oldValue);
  void envChangeBytes(uint8_t type, const Bytes& newValue, const Bytes& oldValue);
  void returnStatus(int32_t value);
  // An output parameter's value: its ordinal in the call, name and declared type.
  void returnValue(uint16_t ordinal, std::u16string_view name, const SqlType& type, const Cell& value);
  // TABNAME: each table's name in parts ("dbo", "t"); one text below TDS 7.1.
  void tabName(const std::vector<std::vector<std::u16string>>& tables);
  void colInfo(const std::vector<ColumnOrigin>& columns);
  void loginAck(std::u16string_view program, uint8_t major, uint8_t minor, uint16_t build);

  // The type sent on the wire for a declared type at this TDS version: date and
  // time types become nvarchar below 7.3, (max) types and xml become text,
  // ntext and image below 7.2.
  SqlType wireType(const SqlType& declared) const;

 private:
  void typeInfo(const ColumnInfo& c, const SqlType& wire);
  void value(const ColumnInfo& c, const SqlType& wire, const Cell& v);
  void plp(const uint8_t* p, size_t n);
  void typedVariant(TdsWriter& body, const SqlType& base, const Cell& value);
  bool v71() const { return version_ >= kTds71; }
  bool v72() const { return version_ >= kTds72; }

  TdsWriter& w_;
  uint32_t version_;
};

}  // namespace tds
