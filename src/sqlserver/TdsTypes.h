// What the TDS client knows of every type byte on the wire, the collation
// record, and the tables that map collations to Windows code pages.
// All tables are constant data: built at compile time, only read afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tarnell {

class Encoding;

// TDS versions in LOGIN7 notation, compared as unsigned numbers.
namespace TdsVersions {
inline constexpr uint32_t TDS50 = 0x05000000;
inline constexpr uint32_t TDS70 = 0x70000000;
inline constexpr uint32_t TDS71 = 0x71000001;
inline constexpr uint32_t TDS72 = 0x72090002;
inline constexpr uint32_t TDS73A = 0x730A0003;
inline constexpr uint32_t TDS73B = 0x730B0003;
inline constexpr uint32_t TDS74 = 0x74000004;
}  // namespace TdsVersions

// The type bytes the client knows.
namespace TdsType {
inline constexpr uint8_t NULLTYPE = 0x1F;
inline constexpr uint8_t IMAGETYPE = 0x22;
inline constexpr uint8_t TEXTTYPE = 0x23;
inline constexpr uint8_t GUIDTYPE = 0x24;
inline constexpr uint8_t VARBINARYTYPE = 0x25;
inline constexpr uint8_t INTNTYPE = 0x26;
inline constexpr uint8_t VARCHARTYPE = 0x27;
inline constexpr uint8_t DATENTYPE = 0x28;
inline constexpr uint8_t TIMENTYPE = 0x29;
inline constexpr uint8_t DATETIME2NTYPE = 0x2A;
inline constexpr uint8_t DATETIMEOFFSETNTYPE = 0x2B;
inline constexpr uint8_t BINARYTYPE = 0x2D;
inline constexpr uint8_t CHARTYPE = 0x2F;
inline constexpr uint8_t INT1TYPE = 0x30;
inline constexpr uint8_t BITTYPE = 0x32;
inline constexpr uint8_t INT2TYPE = 0x34;
inline constexpr uint8_t INT4TYPE = 0x38;
inline constexpr uint8_t DATETIM4TYPE = 0x3A;
inline constexpr uint8_t FLT4TYPE = 0x3B;
inline constexpr uint8_t MONEYTYPE = 0x3C;
inline constexpr uint8_t DATETIMETYPE = 0x3D;
inline constexpr uint8_t FLT8TYPE = 0x3E;
inline constexpr uint8_t SSVARIANTTYPE = 0x62;
inline constexpr uint8_t NTEXTTYPE = 0x63;
inline constexpr uint8_t BITNTYPE = 0x68;
inline constexpr uint8_t DECIMALNTYPE = 0x6A;
inline constexpr uint8_t NUMERICNTYPE = 0x6C;
inline constexpr uint8_t FLTNTYPE = 0x6D;
inline constexpr uint8_t MONEYNTYPE = 0x6E;
inline constexpr uint8_t DATETIMNTYPE = 0x6F;
inline constexpr uint8_t MONEY4TYPE = 0x7A;
inline constexpr uint8_t INT8TYPE = 0x7F;
inline constexpr uint8_t BIGVARBINTYPE = 0xA5;
inline constexpr uint8_t BIGVARCHRTYPE = 0xA7;
inline constexpr uint8_t BIGBINARYTYPE = 0xAD;
inline constexpr uint8_t BIGCHARTYPE = 0xAF;
inline constexpr uint8_t NVARCHARTYPE = 0xE7;
inline constexpr uint8_t NCHARTYPE = 0xEF;
inline constexpr uint8_t UDTTYPE = 0xF0;
inline constexpr uint8_t XMLTYPE = 0xF1;
inline constexpr uint8_t TABLETYPE = 0xF3;
}  // namespace TdsType

// The user types the client gives and reads: those up to 53 pick the SQL type
// (and so the size) a nullable integer, real, money or date-time type stands
// for; a column of user type 80 is a timestamp (rowversion).
enum TTdsUserType : uint32_t {
  utNone = 0,
  utTinyInt = 5,
  utSmallInt = 6,
  utInt = 7,
  utFloat = 8,  // a decimal output value asked for as float comes back as a double
  utMoney = 11,
  utDateTime = 12,
  utBit = 16,
  utSmallDateTime = 22,
  utReal = 23,
  utDecimal = 26,
  utDate = 37,
  utTime = 38,
  utBigInt = 42,
  utUInt16 = 44,  // sent as int
  utUInt64 = 46,  // sent as bigint
  utUInt32 = 53,  // sent as bigint
  utTimestamp = 80,
};

// A user type that picks the size of a nullable integer, real or date-time
// type: what a parameter of it is written and declared as.
struct TTdsSizedUserType {
  TTdsUserType UserType;
  uint8_t Size;              // bytes of the value on the wire
  std::string_view SqlName;  // the SQL Server type, as declared (upper case)
  int64_t Low, High;         // the values an integer one takes; 0 for the others

  constexpr bool IsInteger() const { return High != 0; }
};
// The row of `userType`; null for a user type that picks no size.
const TTdsSizedUserType* FindSizedUserType(uint32_t userType);

// One row of the type table.
struct TTdsTypeDetails {
  std::string_view Name;     // empty for a type byte the client does not know
  std::string_view SqlType;  // SQL Server type name in mixed case
  std::string_view Fmt;      // declaration pattern: %s a length or MAX, %d,%d precision and scale
  int32_t LengthType = 0;    // length prefix: 0 none (fixed), 1 one byte, 2 two bytes, 3 four bytes
  int32_t MaxLength = 0;     // largest value size in bytes; -1 for the CLR user type
  int32_t MaxPrecision = 0;  // digits, mantissa bits (24, 53) or display characters of dates
  int32_t MaxScale = 0;
  bool IsCharType = false;   // carries a collation in TYPE_INFO (from TDS 7.1)
  bool IsAnsiType = false;
  bool IsNCharType = false;
  bool IsBinType = false;
  bool IsUDT = false;
  bool IsXML = false;
  bool UnlimitedMaxLengthIndicator = false;  // has a MAX form sent as PLP from TDS 7.2
  bool HasTableName = false;
  bool HasSchema = false;
  bool HasTextPointer = false;
  bool HasScaleAndPrecision = false;
  bool LengthSubstitutes = false;  // nullable form of fixed types: the length selects the type
  bool VarLength = false;
  bool IsFixed = false;
  bool IsVariant = false;
  bool FmtHasLength = false;
  uint8_t PropBytes = 0;  // property bytes as the base type of a sql_variant
  bool EmptyPossible = false;
  bool IsNullable = false;
};

using TTdsTypeToDetailsArray = std::array<TTdsTypeDetails, 256>;

// The table of the TDS 5 generation (only the starting point of the TDS 7
// table; BINARYTYPE there has MaxLength 65536) and the TDS 7 table that every
// TDS 7 command context uses.
extern const TTdsTypeToDetailsArray TdsTypeToDetails;
extern const TTdsTypeToDetailsArray Tds7TypeToDetails;

// Variant type code (0..258) -> TDS type of a value sent inside a sql_variant; 0 = none.
uint8_t VariantTypeToTdsParamType(uint32_t variantType);

// A collation as TYPE_INFO and ENVCHANGE carry it (5 bytes: LCID, Flags, SortId).
struct TTDSCollation {
  uint16_t LCID = 0;   // low 16 bits of the Windows locale identifier
  uint16_t Flags = 0;  // bits 0-3 upper locale bits, 4-11 comparison flags, 12-15 version
  uint8_t SortId = 0;  // SQL sort order; 0 for Windows collations

  // 8-bit text under the collation is UTF-8 (the _UTF8 collations).
  static constexpr uint16_t FlagUtf8 = 0x0400;

  static constexpr size_t WireSize = 5;
  static TTDSCollation FromWire(const uint8_t* bytes);
  void ToWire(uint8_t* bytes) const;
  bool operator==(const TTDSCollation&) const = default;
};

// Windows ANSI code page of a locale; 0 when it has none or is unknown.
uint16_t LCIDToCodePage(uint16_t lcid);
// Code page of a SQL sort order; 0 for none.
uint16_t SortIdToCodePage(uint8_t sortId);
// Code page of 8-bit text stored under `collation`: UTF-8 for a UTF-8
// collation, else the sort order wins over the locale; 0 when neither names one.
uint16_t CollationToCodePage(const TTDSCollation& collation);
// The encoding of that code page, or the ANSI encoding when there is none.
// Encodings come from the core's cache, which fills under its own lock.
const Encoding& CollationToEncoding(const TTDSCollation& collation);

// A collation from a locale identifier: a bare language becomes its default
// sublanguage; ignore case, width and kana.
TTDSCollation MakeClientCollation(uint32_t systemLcid);

// A locale whose ANSI code page is `codePage` (English (United States) for
// 1252 and for pages no locale has).
uint32_t CodePageLCID(uint32_t codePage);
// A collation whose 8-bit text is in `codePage` (with the UTF-8 flag for
// 65001): the label of 8-bit text when no server collation is known.
TTDSCollation CodePageCollation(uint32_t codePage);

}  // namespace tarnell
