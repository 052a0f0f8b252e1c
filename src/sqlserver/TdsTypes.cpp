/*
 * Lookup tables and small conversions that tie TDS type codes, user types, variant types and
 * collations together. Compact rows and ranges are expanded into arrays while compiling, so that
 * types, locales and sort ids are found at run time by plain indexing; a zero from the code page
 * and variant tables means there is no mapping. A collation goes from its five wire bytes to LCID,
 * flags and sort id, then to a code page and on to an encoding. The other direction starts from a
 * system locale or a code page and builds a collation. The tables are constant and the functions
 * keep no state, so calls may come in any order.
 */
#include "sqlserver/TdsTypes.h"

#include <cstdint>
#include <utility>

#include "core/Encoding.h"
#include "core/KdCodePage.h"

namespace tarnell {

namespace {

// Flag bits used only to write the rows below compactly.
enum : uint32_t {
  Char = 1u << 0,
  Ansi = 1u << 1,
  NChar = 1u << 2,
  Bin = 1u << 3,
  UDT = 1u << 4,
  XML = 1u << 5,
  // Set on the variable-length types that SQL Server can also declare as (max), and on the UDT and
  // XML rows.
  Unl = 1u << 6,
  TabN = 1u << 7,
  TxtP = 1u << 8,
  PS = 1u << 9,
  // Set on the INTN, BITN, FLTN, MONEYN and DATETIMN rows. In TDS the length sent with such a code
  // tells the real type: INTNTYPE with 2 bytes is a SMALLINT, with 8 bytes a BIGINT.
  Subst = 1u << 10,
  Var = 1u << 11,
  // Stands on rows that have a length type yet one declared size, such as BINARY, CHAR and
  // UNIQUEIDENTIFIER. INT, MONEY and the other rows with length type 0 go without it, so a clear
  // IsFixed does not mean that the size varies.
  Fix = 1u << 12,
  Vnt = 1u << 13,
  // Goes with the rows whose fmt holds one %s, the place of a length or, for TIME, DATETIME2 and
  // DATETIMEOFFSET, of a scale. DECIMAL and NUMERIC have two %d and carry PS instead. A new row
  // must keep its flag and its pattern in step.
  FmtL = 1u << 14,
  Empty = 1u << 15,
  Null = 1u << 16,
};

// One line of the type tables, filled by position. The four int32_t members stand side by side, so
// two numbers swapped in a row still compile and end up in the wrong fields.
struct Row {
  uint8_t type;
  std::string_view name, sqlType, fmt;
  int32_t lengthType, maxLength, maxPrecision, maxScale;
  uint8_t propBytes;
  uint32_t flags;
};

// Unpacks a row into the entry that lookups see. It has to stay constexpr, because the tables are
// built from it while compiling. A new flag needs its bit in the enum and its line here; without
// the line the bit is silently dropped.
constexpr TTdsTypeDetails Details(const Row& r) {
  TTdsTypeDetails d;
  d.Name = r.name;
  d.SqlType = r.sqlType;
  d.Fmt = r.fmt;
  d.LengthType = r.lengthType;
  d.MaxLength = r.maxLength;
  d.MaxPrecision = r.maxPrecision;
  d.MaxScale = r.maxScale;
  d.PropBytes = r.propBytes;
  // Each mask keeps its bit's own value rather than 1, so the targets must convert it as bool
  // does: Null gives 65536, which an 8 or 16 bit integer would cut to 0.
  d.IsCharType = r.flags & Char;
  d.IsAnsiType = r.flags & Ansi;
  d.IsNCharType = r.flags & NChar;
  d.IsBinType = r.flags & Bin;
  d.IsUDT = r.flags & UDT;
  d.IsXML = r.flags & XML;
  d.UnlimitedMaxLengthIndicator = r.flags & Unl;
  d.HasTableName = r.flags & TabN;
  d.HasTextPointer = r.flags & TxtP;
  d.HasScaleAndPrecision = r.flags & PS;
  d.LengthSubstitutes = r.flags & Subst;
  d.VarLength = r.flags & Var;
  d.IsFixed = r.flags & Fix;
  d.IsVariant = r.flags & Vnt;
  d.FmtHasLength = r.flags & FmtL;
  d.EmptyPossible = r.flags & Empty;
  d.IsNullable = r.flags & Null;
  return d;
}

// Types of both generations.
constexpr Row BothRows[] = {
    {0x1F, "NULLTYPE", "Null", "", 0, 0, 0, 0, 0, 0},
    {0x22, "IMAGETYPE", "Image", "IMAGE", 3, 134217727, 0, 0, 0, Bin | TabN | TxtP | Empty | Null},
    {0x23, "TEXTTYPE", "Text", "TEXT", 3, 134217727, 0, 0, 0, Char | Ansi | TabN | TxtP | Empty | Null},
    {0x25, "VARBINARYTYPE", "VarBinary", "VARBINARY(%s)", 1, 255, 0, 0, 2, Bin | FmtL | Empty | Null},
    {0x26, "INTNTYPE", "", "INT", 1, 0, 0, 0, 0, Subst | Null},
    {0x27, "VARCHARTYPE", "VarChar", "VARCHAR(%s)", 1, 255, 0, 0, 7, Char | Ansi | Var | FmtL | Empty | Null},
    {0x2D, "BINARYTYPE", "Binary", "BINARY(%s)", 2, 65536, 0, 0, 2, Bin | Fix | FmtL | Empty | Null},
    {0x2F, "CHARTYPE", "Char", "CHAR(%s)", 2, 0, 0, 0, 7, Char | Ansi | Fix | FmtL | Empty | Null},
    {0x30, "INT1TYPE", "TinyInt", "TINYINT", 0, 1, 3, 0, 0, 0},
    {0x32, "BITTYPE", "Bit", "BIT", 0, 1, 0, 0, 0, 0},
    {0x34, "INT2TYPE", "SmallInt", "SMALLINT", 0, 2, 5, 0, 0, 0},
    {0x38, "INT4TYPE", "Int", "INT", 0, 4, 10, 0, 0, 0},
    {0x3A, "DATETIM4TYPE", "SmallDateTime", "SMALLDATETIME", 0, 4, 16, 0, 0, 0},
    {0x3B, "FLT4TYPE", "Real", "REAL", 0, 4, 24, 0, 0, 0},
    {0x3C, "MONEYTYPE", "Money", "MONEY", 0, 8, 19, 4, 0, 0},
    {0x3D, "DATETIMETYPE", "DateTime", "DATETIME", 0, 8, 23, 3, 0, 0},
    {0x3E, "FLT8TYPE", "Float", "FLOAT", 0, 8, 53, 0, 0, 0},
    {0x68, "BITNTYPE", "Bit", "BIT", 1, 1, 1, 0, 0, Subst | Null},
    {0x6A, "DECIMALNTYPE", "Decimal", "DECIMAL(%d,%d)", 1, 17, 38, 38, 2, PS | Null},
    {0x6C, "NUMERICNTYPE", "Numeric", "NUMERIC(%d,%d)", 1, 17, 38, 38, 2, PS | Null},
    {0x6D, "FLTNTYPE", "Float", "FLOAT", 1, 0, 0, 0, 0, Subst | Null},
    {0x6E, "MONEYNTYPE", "Money", "MONEY", 1, 8, 19, 4, 0, Subst | Null},
    {0x6F, "DATETIMNTYPE", "DateTime", "DATETIME", 1, 0, 0, 0, 0, Subst | Null},
    {0x7A, "MONEY4TYPE", "SmallMoney", "SMALLMONEY", 0, 4, 10, 4, 0, 0},
};

// Types added by TDS 7.
constexpr Row Tds7Rows[] = {
    {0x24, "GUIDTYPE", "UniqueIdentifier", "UNIQUEIDENTIFIER", 1, 16, 0, 0, 0, Fix},
    {0x28, "DATENTYPE", "Date", "DATE", 1, 3, 10, 0, 0, Null},
    {0x29, "TIMENTYPE", "Time", "TIME(%s)", 1, 5, 16, 7, 1, FmtL | Null},
    {0x2A, "DATETIME2NTYPE", "DateTime2", "DATETIME2(%s)", 1, 8, 27, 7, 1, FmtL},
    {0x2B, "DATETIMEOFFSETNTYPE", "DateTimeOffset", "DATETIMEOFFSET(%s)", 1, 10, 34, 7, 1, FmtL},
    {0x62, "SSVARIANTTYPE", "Sql_Variant", "SQL_VARIANT", 3, 8016, 0, 0, 0, Vnt},
    {0x63, "NTEXTTYPE", "NText", "NTEXT", 3, 134217727, 0, 0, 7, Char | NChar | TabN | TxtP},
    {0x7F, "INT8TYPE", "BigInt", "BIGINT", 0, 8, 19, 0, 0, 0},
    {0xA5, "BIGVARBINTYPE", "VarBinary", "VARBINARY(%s)", 2, 8000, 0, 0, 2, Bin | Unl | Var | FmtL},
    {0xA7, "BIGVARCHRTYPE", "VarChar", "VARCHAR(%s)", 2, 8000, 0, 0, 7, Char | Ansi | Unl | Var | FmtL},
    {0xAD, "BIGBINARYTYPE", "Binary", "BINARY(%s)", 2, 8000, 0, 0, 2, Bin | Fix | FmtL},
    {0xAF, "BIGCHARTYPE", "Char", "CHAR(%s)", 2, 8000, 0, 0, 7, Char | Ansi | Fix | FmtL},
    {0xE7, "NVARCHARTYPE", "NVarChar", "NVARCHAR(%s)", 2, 4000, 0, 0, 7, Char | NChar | Unl | Var | FmtL},
    {0xEF, "NCHARTYPE", "NChar", "NCHAR(%s)", 2, 8000, 0, 0, 7, Char | NChar | Fix | FmtL},
    {0xF0, "UDTTYPE", "CLR-UDT", "geometry", 0, -1, 0, 0, 0, Bin | UDT | Unl},
    {0xF1, "XMLTYPE", "XML", "", 0, 8000, 0, 0, 0, NChar | XML | Unl},
    {0xF3, "TABLETYPE", "TABLE", "", 3, 8000, 0, 0, 0, 0},
};

// Puts each row at the index of its type code, so row order does not matter. Codes without a row
// keep the default entry, and two rows with the same code would not be reported: the later one
// wins.
constexpr TTdsTypeToDetailsArray BuildTdsTable() {
  TTdsTypeToDetailsArray table{};
  for (const Row& r : BothRows) table[r.type] = Details(r);
  return table;
}

constexpr TTdsTypeToDetailsArray BuildTds7Table() {
  // Starting from the common table means that a row added to BothRows shows up in both
  // generations.
  TTdsTypeToDetailsArray table = BuildTdsTable();
  // The one common entry that differs here: the shared row says 65536.
  table[TdsType::BINARYTYPE].MaxLength = 8000;
  // None of these codes occurs in BothRows, so this adds entries and replaces none.
  for (const Row& r : Tds7Rows) table[r.type] = Details(r);
  return table;
}

// Pairs of variant type and TDS type. Several variant types may share a TDS type, as 5 and 6 both
// give FLT8TYPE, but each may be listed only once, since a second pair would overwrite the first.
constexpr std::pair<uint16_t, uint8_t> VariantTypes[] = {
    {2, TdsType::INT2TYPE},  {3, TdsType::INT4TYPE},   {4, TdsType::FLT4TYPE},     {5, TdsType::FLT8TYPE},
    {6, TdsType::FLT8TYPE},  {7, TdsType::DATETIMETYPE}, {8, TdsType::NVARCHARTYPE}, {11, TdsType::BITTYPE},
    {16, TdsType::INT1TYPE}, {17, TdsType::INT1TYPE},  {18, TdsType::INT2TYPE},    {19, TdsType::INT4TYPE},
    {20, TdsType::INT8TYPE}, {21, TdsType::INT8TYPE},  {256, TdsType::BIGVARCHRTYPE}, {258, TdsType::NVARCHARTYPE},
};

// Locale identifiers per code page, as inclusive ranges.
struct LcidRange {
  // Both ends belong to the range: {0x0409, 0x040C, 1252} covers four identifiers, and a single
  // one has first equal to last.
  uint16_t first, last, codePage;
};

// The whole identifier decides, not just its low byte: 0x041A is in a 1250 range while 0x0C1A is
// in a 1251 one. Language-only identifiers such as 0x0009 are therefore listed beside regional
// ones such as 0x0409. Ranges must not overlap with different code pages, or the later one wins.
constexpr LcidRange LcidRanges[] = {
    // 1252
    {0x0003, 0x0003, 1252}, {0x0006, 0x0007, 1252}, {0x0009, 0x000C, 1252}, {0x000F, 0x0010, 1252},
    {0x0013, 0x0014, 1252}, {0x0016, 0x0017, 1252}, {0x001D, 0x001D, 1252}, {0x0021, 0x0021, 1252},
    {0x002D, 0x002E, 1252}, {0x0032, 0x0032, 1252}, {0x0034, 0x0036, 1252}, {0x0038, 0x0038, 1252},
    {0x003B, 0x003C, 1252}, {0x003E, 0x003E, 1252}, {0x0041, 0x0041, 1252}, {0x0052, 0x0052, 1252},
    {0x0056, 0x0056, 1252}, {0x005D, 0x005D, 1252}, {0x005F, 0x005F, 1252}, {0x0062, 0x0062, 1252},
    {0x0064, 0x0064, 1252}, {0x0068, 0x0068, 1252}, {0x006A, 0x006C, 1252}, {0x006E, 0x0070, 1252},
    {0x007A, 0x007A, 1252}, {0x007C, 0x007C, 1252}, {0x007E, 0x007F, 1252}, {0x0082, 0x0084, 1252},
    {0x0086, 0x0088, 1252}, {0x0091, 0x0091, 1252}, {0x0403, 0x0403, 1252}, {0x0406, 0x0407, 1252},
    {0x0409, 0x040C, 1252}, {0x040F, 0x0410, 1252}, {0x0413, 0x0414, 1252}, {0x0416, 0x0417, 1252},
    {0x041D, 0x041D, 1252}, {0x0421, 0x0421, 1252}, {0x042D, 0x042E, 1252}, {0x0432, 0x0432, 1252},
    {0x0434, 0x0436, 1252}, {0x0438, 0x0438, 1252}, {0x043B, 0x043B, 1252}, {0x043E, 0x043E, 1252},
    {0x0441, 0x0441, 1252}, {0x0452, 0x0452, 1252}, {0x0456, 0x0456, 1252}, {0x0462, 0x0462, 1252},
    {0x0464, 0x0464, 1252}, {0x0468, 0x0468, 1252}, {0x046A, 0x046C, 1252}, {0x046E, 0x0470, 1252},
    {0x047A, 0x047A, 1252}, {0x047C, 0x047C, 1252}, {0x047E, 0x047E, 1252}, {0x0482, 0x0484, 1252},
    {0x0486, 0x0488, 1252}, {0x0491, 0x0491, 1252}, {0x0807, 0x0807, 1252}, {0x0809, 0x080A, 1252},
    {0x080C, 0x080C, 1252}, {0x0810, 0x0810, 1252}, {0x0813, 0x0814, 1252}, {0x0816, 0x0816, 1252},
    {0x081D, 0x081D, 1252}, {0x082E, 0x082E, 1252}, {0x083B, 0x083C, 1252}, {0x083E, 0x083E, 1252},
    {0x085D, 0x085D, 1252}, {0x085F, 0x085F, 1252}, {0x086B, 0x086B, 1252}, {0x0C07, 0x0C07, 1252},
    {0x0C09, 0x0C0A, 1252}, {0x0C0C, 0x0C0C, 1252}, {0x0C3B, 0x0C3B, 1252}, {0x0C6B, 0x0C6B, 1252},
    {0x1007, 0x1007, 1252}, {0x1009, 0x100A, 1252}, {0x100C, 0x100C, 1252}, {0x103B, 0x103B, 1252},
    {0x1407, 0x1407, 1252}, {0x1409, 0x140A, 1252}, {0x140C, 0x140C, 1252}, {0x143B, 0x143B, 1252},
    {0x1809, 0x180A, 1252}, {0x180C, 0x180C, 1252}, {0x183B, 0x183B, 1252}, {0x1C09, 0x1C0A, 1252},
    {0x1C3B, 0x1C3B, 1252}, {0x2009, 0x200A, 1252}, {0x203B, 0x203B, 1252}, {0x2409, 0x240A, 1252},
    {0x243B, 0x243B, 1252}, {0x2809, 0x280A, 1252}, {0x2C09, 0x2C0A, 1252}, {0x3009, 0x300A, 1252},
    {0x3409, 0x340A, 1252}, {0x380A, 0x380A, 1252}, {0x3C0A, 0x3C0A, 1252}, {0x4009, 0x400A, 1252},
    {0x4409, 0x440A, 1252}, {0x4809, 0x480A, 1252}, {0x4C0A, 0x4C0A, 1252}, {0x500A, 0x500A, 1252},
    {0x540A, 0x540A, 1252}, {0x703B, 0x703B, 1252}, {0x743B, 0x743B, 1252}, {0x7814, 0x7814, 1252},
    {0x783B, 0x783B, 1252}, {0x7C14, 0x7C14, 1252}, {0x7C2E, 0x7C2E, 1252}, {0x7C3B, 0x7C3B, 1252},
    {0x7C5D, 0x7C5D, 1252}, {0x7C5F, 0x7C5F, 1252}, {0x7C68, 0x7C68, 1252},
    // 1251
    {0x0002, 0x0002, 1251}, {0x0019, 0x0019, 1251}, {0x0022, 0x0023, 1251}, {0x0028, 0x0028, 1251},
    {0x002F, 0x002F, 1251}, {0x0040, 0x0040, 1251}, {0x0044, 0x0044, 1251}, {0x0050, 0x0050, 1251},
    {0x006D, 0x006D, 1251}, {0x0085, 0x0085, 1251}, {0x0400, 0x0400, 1251}, {0x0402, 0x0402, 1251},
    {0x0419, 0x0419, 1251}, {0x0422, 0x0423, 1251}, {0x0428, 0x0428, 1251}, {0x042F, 0x042F, 1251},
    {0x0440, 0x0440, 1251}, {0x0444, 0x0444, 1251}, {0x0450, 0x0450, 1251}, {0x046D, 0x046D, 1251},
    {0x0485, 0x0485, 1251}, {0x0800, 0x0800, 1251}, {0x082C, 0x082C, 1251}, {0x0843, 0x0843, 1251},
    {0x0C00, 0x0C00, 1251}, {0x0C1A, 0x0C1A, 1251}, {0x1C1A, 0x1C1A, 1251}, {0x201A, 0x201A, 1251},
    {0x281A, 0x281A, 1251}, {0x301A, 0x301A, 1251}, {0x641A, 0x641A, 1251}, {0x6C1A, 0x6C1A, 1251},
    {0x742C, 0x742C, 1251}, {0x7843, 0x7843, 1251}, {0x7850, 0x7850, 1251}, {0x7C28, 0x7C28, 1251},
    // 1250
    {0x0005, 0x0005, 1250}, {0x000E, 0x000E, 1250}, {0x0015, 0x0015, 1250}, {0x0018, 0x0018, 1250},
    {0x001A, 0x001C, 1250}, {0x0024, 0x0024, 1250}, {0x0042, 0x0042, 1250}, {0x0405, 0x0405, 1250},
    {0x040E, 0x040E, 1250}, {0x0415, 0x0415, 1250}, {0x0418, 0x0418, 1250}, {0x041A, 0x041C, 1250},
    {0x0424, 0x0424, 1250}, {0x0442, 0x0442, 1250}, {0x0501, 0x0501, 1250}, {0x081A, 0x081A, 1250},
    {0x101A, 0x101A, 1250}, {0x141A, 0x141A, 1250}, {0x181A, 0x181A, 1250}, {0x241A, 0x241A, 1250},
    {0x2C1A, 0x2C1A, 1250}, {0x681A, 0x681A, 1250}, {0x701A, 0x701A, 1250}, {0x781A, 0x781A, 1250},
    {0x7C1A, 0x7C1A, 1250},
    // 1256
    {0x0001, 0x0001, 1256}, {0x0020, 0x0020, 1256}, {0x0029, 0x0029, 1256}, {0x0080, 0x0080, 1256},
    {0x008C, 0x008C, 1256}, {0x0401, 0x0401, 1256}, {0x0420, 0x0420, 1256}, {0x0429, 0x0429, 1256},
    {0x0480, 0x0480, 1256}, {0x048C, 0x048C, 1256}, {0x0801, 0x0801, 1256}, {0x09FF, 0x09FF, 1256},
    {0x0C01, 0x0C01, 1256}, {0x1001, 0x1001, 1256}, {0x1401, 0x1401, 1256}, {0x1801, 0x1801, 1256},
    {0x1C01, 0x1C01, 1256}, {0x2001, 0x2001, 1256}, {0x2401, 0x2401, 1256}, {0x2801, 0x2801, 1256},
    {0x2C01, 0x2C01, 1256}, {0x3001, 0x3001, 1256}, {0x3401, 0x3401, 1256}, {0x3801, 0x3801, 1256},
    {0x3C01, 0x3C01, 1256}, {0x4001, 0x4001, 1256},
    // 1254
    {0x001F, 0x001F, 1254}, {0x002C, 0x002C, 1254}, {0x0043, 0x0043, 1254}, {0x041F, 0x041F, 1254},
    {0x042C, 0x042C, 1254}, {0x0443, 0x0443, 1254}, {0x782C, 0x782C, 1254}, {0x7C43, 0x7C43, 1254},
    // 1257
    {0x0025, 0x0027, 1257}, {0x0425, 0x0427, 1257},
    // 936, 950, 932, 874, 949, 1253, 1255, 1258
    {0x0004, 0x0004, 936}, {0x0804, 0x0804, 936}, {0x1004, 0x1004, 936}, {0x7804, 0x7804, 936},
    {0x0404, 0x0404, 950}, {0x0C04, 0x0C04, 950}, {0x1404, 0x1404, 950}, {0x7C04, 0x7C04, 950},
    {0x0011, 0x0011, 932}, {0x0411, 0x0411, 932}, {0x05FE, 0x05FE, 932},
    {0x001E, 0x001E, 874}, {0x041E, 0x041E, 874},
    {0x0012, 0x0012, 949}, {0x0412, 0x0412, 949},
    {0x0008, 0x0008, 1253}, {0x0408, 0x0408, 1253},
    {0x000D, 0x000D, 1255}, {0x040D, 0x040D, 1255},
    {0x002A, 0x002A, 1258}, {0x042A, 0x042A, 1258},
};

// Same scheme as LcidRange, for the one-byte sort id of a collation.
struct SortIdRange {
  uint8_t first, last;
  uint16_t codePage;
};

// The ranges are grouped by code page, not sorted by id: 49 and 55 to 61 belong to 850, while 50
// to 54 between them belong to 1252. Sort id 0 must stay out of the list, because its zero result
// is what sends CollationToCodePage on to the LCID.
constexpr SortIdRange SortIdRanges[] = {
    {30, 34, 437},    {40, 44, 850},    {49, 49, 850},    {55, 61, 850},    {50, 54, 1252},   {71, 75, 1252},
    {183, 186, 1252}, {210, 217, 1252}, {80, 98, 1250},   {104, 108, 1251}, {112, 114, 1253}, {120, 122, 1253},
    {124, 124, 1253}, {128, 130, 1254}, {136, 138, 1255}, {144, 146, 1256}, {152, 160, 1257}, {192, 193, 932},
    {200, 200, 932},  {194, 195, 949},  {201, 201, 949},  {196, 197, 950},  {202, 202, 950},  {198, 199, 936},
    {203, 203, 936},  {204, 206, 874},
};

constexpr std::array<uint16_t, 65536> BuildLcidTable() {
  std::array<uint16_t, 65536> table{};
  // The counter is wider than the range ends on purpose. A 16 bit counter would wrap to 0 after
  // 0xFFFF, and a range ending there would never finish.
  for (const LcidRange& r : LcidRanges)
    for (uint32_t id = r.first; id <= r.last; ++id) table[id] = r.codePage;
  return table;
}

constexpr std::array<uint16_t, 256> BuildSortIdTable() {
  std::array<uint16_t, 256> table{};
  // Here too the wider counter matters: a uint8_t could not pass a range end of 255.
  for (const SortIdRange& r : SortIdRanges)
    for (uint32_t id = r.first; id <= r.last; ++id) table[id] = r.codePage;
  return table;
}

// The size is the highest listed key plus one, 258 + 1. A larger key needs a larger array here and
// in VariantTdsTypes; forgetting it stops the build, as an index outside the array is not allowed
// in a constant expression.
constexpr std::array<uint8_t, 259> BuildVariantTable() {
  std::array<uint8_t, 259> table{};
  for (const auto& [variantType, tdsType] : VariantTypes) table[variantType] = tdsType;
  return table;
}

// One entry for each 16 bit value, 128 KiB of constant data in exchange for a lookup without
// search or bounds check.
constexpr std::array<uint16_t, 65536> LcidCodePages = BuildLcidTable();
constexpr std::array<uint16_t, 256> SortIdCodePages = BuildSortIdTable();
constexpr std::array<uint8_t, 259> VariantTdsTypes = BuildVariantTable();

}  // namespace

// Indexed by the type byte. Being constant-initialized, both tables are ready before any dynamic
// initialization runs. They stand outside the unnamed namespace; a constexpr variable is still
// internal to its source unless an earlier declaration makes it extern.
constexpr TTdsTypeToDetailsArray TdsTypeToDetails = BuildTdsTable();
constexpr TTdsTypeToDetailsArray Tds7TypeToDetails = BuildTds7Table();

namespace {

// Size, SQL name and bounds for user types that need a particular server type. utUInt16 takes a 4
// byte INT because its top value 65535 exceeds the 32767 of SMALLINT. REAL and SMALLDATETIME have
// 0 for both bounds, so the bounds cannot be applied blindly to every row.
constexpr TTdsSizedUserType SizedUserTypes[] = {
    {utTinyInt, 1, "TINYINT", 0, UINT8_MAX},
    {utSmallInt, 2, "SMALLINT", INT16_MIN, INT16_MAX},
    {utInt, 4, "INT", INT32_MIN, INT32_MAX},
    {utUInt16, 4, "INT", 0, UINT16_MAX},
    {utBigInt, 8, "BIGINT", INT64_MIN, INT64_MAX},
    {utUInt32, 8, "BIGINT", INT64_MIN, INT64_MAX},
    {utUInt64, 8, "BIGINT", INT64_MIN, INT64_MAX},
    {utReal, 4, "REAL", 0, 0},
    {utSmallDateTime, 4, "SMALLDATETIME", 0, 0},
};

}  // namespace

// A linear search, short enough for nine rows. The result points into the constant table, so it
// stays valid and must not be freed; user types without a row give nullptr, which the caller has
// to check.
const TTdsSizedUserType* FindSizedUserType(uint32_t userType) {
  for (const TTdsSizedUserType& row : SizedUserTypes)
    if (row.UserType == userType) return &row;
  return nullptr;
}

// Gives 0 both for a type past the table, such as 259, and for a gap inside it, such as 9. The
// bounds check comes first because the argument is 32 bits wide and the array has 259 entries.
uint8_t VariantTypeToTdsParamType(uint32_t variantType) {
  return variantType < VariantTdsTypes.size() ? VariantTdsTypes[variantType] : 0;
}

// Reads exactly five bytes, low byte first, and takes no length, so the caller must have them all
// at hand. For example 09 04 D0 00 34 gives LCID 0x0409, Flags 0x00D0 and SortId 52.
TTDSCollation TTDSCollation::FromWire(const uint8_t* bytes) {
  TTDSCollation c;
  c.LCID = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  c.Flags = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
  c.SortId = bytes[4];
  return c;
}

// The exact reverse of FromWire, so a collation read and written again keeps its bytes. The buffer
// needs room for five; shifting byte by byte keeps the order independent of the machine.
void TTDSCollation::ToWire(uint8_t* bytes) const {
  bytes[0] = static_cast<uint8_t>(LCID);
  bytes[1] = static_cast<uint8_t>(LCID >> 8);
  bytes[2] = static_cast<uint8_t>(Flags);
  bytes[3] = static_cast<uint8_t>(Flags >> 8);
  bytes[4] = SortId;
}

// Needs no range check, as a uint16_t cannot leave a table of 65536 entries. Unlisted identifiers
// give 0.
uint16_t LCIDToCodePage(uint16_t lcid) { return LcidCodePages[lcid]; }

uint16_t SortIdToCodePage(uint8_t sortId) { return SortIdCodePages[sortId]; }

// The order of the tests is the rule: UTF-8 flag, then sort id, then LCID. A UTF-8 collation still
// carries an ordinary LCID, so asking that first would give a page such as 1252.
uint16_t CollationToCodePage(const TTDSCollation& collation) {
  if ((collation.Flags & TTDSCollation::FlagUtf8) != 0) return CP_UTF8;
  const uint16_t bySortOrder = SortIdToCodePage(collation.SortId);
  // With SortId 52 the answer is 1252 whatever the LCID says; with SortId 0 and LCID 0x0419 it is
  // 1251. When neither is listed the result is 0.
  return bySortOrder != 0 ? bySortOrder : LCIDToCodePage(collation.LCID);
}

// A code page of 0 means that none was found, so it is turned into the default encoding here
// instead of being passed to GetEncoding.
const Encoding& CollationToEncoding(const TTDSCollation& collation) {
  const uint16_t codePage = CollationToCodePage(collation);
  return codePage == 0 ? Encoding::Default() : Encoding::GetEncoding(codePage);
}

TTDSCollation MakeClientCollation(uint32_t systemLcid) {
  uint32_t lcid = systemLcid == 0 ? 0x0409 : systemLcid;  // 1033 stands in for no locale
  // A language without a region gets the default one: 0x0007 becomes 0x0407. Only bits 8 to 15 are
  // tested, so sort bits above them neither trigger nor prevent this.
  if ((lcid & 0xFF00) == 0) lcid += 0x400;
  TTDSCollation c;
  c.LCID = static_cast<uint16_t>(lcid);
  // The LCID field holds 16 bits, so bits 16 to 19 of the locale travel in the low four bits of
  // Flags: 0x10407 gives LCID 0x0407 and Flags 0xD1.
  c.Flags = static_cast<uint16_t>(((lcid >> 16) & 0x0F) | 0xD0);  // ignore case, width and kana
  // Leaves the code page to the LCID, since a listed sort id would take precedence.
  c.SortId = 0;
  return c;
}

// Picks one representative locale for a code page. Each one returned must map back to the same
// page through LcidRanges, as 1251 gives 0x0419 and that gives 1251; a new case needs the same
// check.
uint32_t CodePageLCID(uint32_t codePage) {
  switch (codePage) {
    case 874: return 0x041E;   // Thai
    case 932: return 0x0411;   // Japanese
    case 936: return 0x0804;   // Chinese (PRC)
    case 949: return 0x0412;   // Korean
    case 950: return 0x0404;   // Chinese (Taiwan)
    case 1250: return 0x0405;  // Czech
    case 1251: return 0x0419;  // Russian
    case 1253: return 0x0408;  // Greek
    case 1254: return 0x041F;  // Turkish
    case 1255: return 0x040D;  // Hebrew
    case 1256: return 0x0401;  // Arabic
    case 1257: return 0x0425;  // Estonian
    case 1258: return 0x042A;  // Vietnamese
    // Also taken for CP_UTF8, which has no locale of its own.
    default: return 0x0409;    // English (United States), code page 1252
  }
}

TTDSCollation CodePageCollation(uint32_t codePage) {
  TTDSCollation c = MakeClientCollation(CodePageLCID(codePage));
  // Without the flag the collation would read back as 1252, the page of the 0x0409 that
  // CodePageLCID gives for UTF-8.
  if (codePage == CP_UTF8) c.Flags |= TTDSCollation::FlagUtf8;
  return c;
}

}  // namespace tarnell
