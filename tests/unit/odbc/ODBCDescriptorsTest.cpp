// Descriptors through their entry points: header and record fields, the
// storing and derivation rules, binding checks, bound-row addressing,
// copying, and an IRD over real field descriptors.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/DataTypeCodes.h"
#include "core/FieldDescs.h"
#include "core/KdRecordSet.h"
#include "core/RecordSource.h"
#include "odbc/ODBCMSSQLConnection.h"
#include "odbc/ODBCMSSQLEnvironment.h"
#include "odbc/ODBCStatement.h"
#include "odbc/ODBCMetaData.h"
#include "sqlserver/MSSQLInfo.h"
#include "unit/odbc/ODBCTestHandles.h"

namespace tarnell::test {
namespace {

using enum TODBCDescriptorType;

std::string State(TODBCObject& object) {
  SQLWCHAR state[6] = {};
  if (SQLGetDiagRecW(SQL_HANDLE_DESC, object.Handle(), 1, state, nullptr, nullptr, 0, nullptr) != SQL_SUCCESS)
    return "";
  return Utf16ToUtf8(reinterpret_cast<char16_t*>(state));
}

SQLPOINTER Int(SQLLEN value) { return reinterpret_cast<SQLPOINTER>(value); }

// A connection with the SQL Server catalog object, and descriptors on it.
class Descriptors : public ODBCUnitTest {
 protected:
  Descriptors() : Env(new TTestEnvironment), Connection(Env->CreateConnection()), Meta(SQL_OV_ODBC3) {
    Env->SetAttr(SQL_ATTR_ODBC_VERSION, Int(SQL_OV_ODBC3));  // 3.x states
  }
  ~Descriptors() override { Env->Destroy(); }

  TODBCDescriptors& New(TODBCDescriptorType type) { return *new TODBCMSSQLDescriptors(Connection, type, Meta); }

  template <class T>
  T Get(TODBCDescriptors& d, SQLSMALLINT rec, SQLSMALLINT field, SQLRETURN expected = SQL_SUCCESS) {
    T value{};
    EXPECT_EQ(SQLGetDescFieldW(d.Handle(), rec, field, &value, sizeof value, nullptr), expected) << field;
    return value;
  }

  std::string GetText(TODBCDescriptors& d, SQLSMALLINT rec, SQLSMALLINT field) {
    char16_t text[64] = {};
    SQLINTEGER length = -1;
    EXPECT_EQ(SQLGetDescFieldW(d.Handle(), rec, field, text, sizeof text, &length), SQL_SUCCESS) << field;
    EXPECT_EQ(length, SQLINTEGER(2 * std::char_traits<char16_t>::length(text)));
    return Utf16ToUtf8(text);
  }

  SQLRETURN Set(TODBCDescriptors& d, SQLSMALLINT rec, SQLSMALLINT field, SQLPOINTER value) {
    return SQLSetDescFieldW(d.Handle(), rec, field, value, 0);
  }

  TTestEnvironment* Env;
  TODBCConnection* Connection;
  TODBCMSSQLMetaData Meta;
};

TEST_F(Descriptors, NewDescriptorsAndTheirHeaders) {
  TODBCDescriptors& ard = New(dtARD);
  TODBCDescriptors& custom = New(dtCustom);
  TODBCDescriptors& ird = New(dtIRD);
  TODBCDescriptors& ipd = New(dtIPD);
  EXPECT_EQ(Get<SQLSMALLINT>(ard, 0, SQL_DESC_COUNT), 0);
  EXPECT_EQ(Get<SQLULEN>(ard, 0, SQL_DESC_ARRAY_SIZE), 1u);
  EXPECT_EQ(Get<SQLSMALLINT>(ard, 0, SQL_DESC_ALLOC_TYPE), SQL_DESC_ALLOC_AUTO);
  EXPECT_EQ(Get<SQLSMALLINT>(custom, 0, SQL_DESC_ALLOC_TYPE), SQL_DESC_ALLOC_USER);

  // The array size belongs to the application's side.
  EXPECT_EQ(Get<SQLULEN>(ird, 0, SQL_DESC_ARRAY_SIZE, SQL_ERROR), 0u);  // an IRD of no statement
  EXPECT_EQ(State(ird), "HY007");
  EXPECT_EQ(Get<SQLULEN>(ipd, 0, SQL_DESC_ARRAY_SIZE), 0u);
  EXPECT_EQ(Set(ird, 0, SQL_DESC_ARRAY_SIZE, Int(5)), SQL_ERROR);
  EXPECT_EQ(State(ird), "HY016");
  EXPECT_EQ(Set(ipd, 0, SQL_DESC_ARRAY_SIZE, Int(5)), SQL_ERROR);
  EXPECT_EQ(State(ipd), "HY091");
  EXPECT_EQ(Set(ard, 0, SQL_DESC_ALLOC_TYPE, Int(2)), SQL_ERROR);
  EXPECT_EQ(State(ard), "HY091");
  // An IRD takes its two status pointers, and nothing else.
  SQLUSMALLINT statuses[4];
  SQLULEN processed = 0;
  EXPECT_EQ(Set(ird, 0, SQL_DESC_ARRAY_STATUS_PTR, statuses), SQL_SUCCESS);
  EXPECT_EQ(Set(ird, 0, SQL_DESC_ROWS_PROCESSED_PTR, &processed), SQL_SUCCESS);
  EXPECT_EQ(ird.ArrayStatusPtr, statuses);
  EXPECT_EQ(ird.RowsProcessedPtr, &processed);
  EXPECT_EQ(Set(ird, 1, SQL_DESC_CONCISE_TYPE, Int(SQL_INTEGER)), SQL_ERROR);
  EXPECT_EQ(State(ird), "HY016");
  EXPECT_EQ(Set(ard, 0, SQL_DESC_ROWS_PROCESSED_PTR, &processed), SQL_ERROR);
  EXPECT_EQ(State(ard), "HY091");
}

// Lengths, counts and pointers are native: nothing is cut to 32 bits on the way in or out.
TEST_F(Descriptors, NativeWidthsRoundTrip) {
  TODBCDescriptors& ard = New(dtCustom);
  alignas(8) char area[64];
  SQLPOINTER high = area + 8;
  ASSERT_GT(reinterpret_cast<uintptr_t>(high), uintptr_t(UINT32_MAX));  // so a cut to 32 bits would show
  const SQLULEN bigSize = (SQLULEN(1) << 33) + 3;
  struct Case {
    SQLSMALLINT Rec;
    SQLSMALLINT Field;
    SQLPOINTER Value;
  };
  const Case cases[] = {
      {0, SQL_DESC_ARRAY_SIZE, Int(SQLLEN(bigSize))},
      {0, SQL_DESC_ARRAY_STATUS_PTR, high},
      {0, SQL_DESC_BIND_OFFSET_PTR, high},
      {0, SQL_DESC_BIND_TYPE, Int(SQLLEN(1) << 34)},
      {1, SQL_DESC_OCTET_LENGTH_PTR, high},
      {1, SQL_DESC_INDICATOR_PTR, high},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Set(ard, c.Rec, c.Field, c.Value), SQL_SUCCESS) << c.Field;
    SQLPOINTER read;
    std::memset(&read, 0xAB, sizeof read);
    EXPECT_EQ(SQLGetDescFieldW(ard.Handle(), c.Rec, c.Field, &read, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(read, c.Value) << c.Field;
  }
  // A length beyond 32 bits survives too.
  EXPECT_EQ(Set(ard, 1, SQL_DESC_TYPE, Int(SQL_C_BINARY)), SQL_SUCCESS);
  EXPECT_EQ(Set(ard, 1, SQL_DESC_OCTET_LENGTH, Int(SQLLEN(1) << 32)), SQL_SUCCESS);
  EXPECT_EQ(Get<SQLLEN>(ard, 1, SQL_DESC_OCTET_LENGTH), SQLLEN(1) << 32);
  SQLLEN octets = 0;
  EXPECT_EQ(SQLGetDescRecW(ard.Handle(), 1, nullptr, 0, nullptr, nullptr, nullptr, &octets, nullptr, nullptr, nullptr),
            SQL_SUCCESS);
  EXPECT_EQ(octets, SQLLEN(1) << 32);
}

TEST_F(Descriptors, TypeFieldsFollowTheirRules) {
  TODBCDescriptors& ard = New(dtARD);
  TODBCDescriptors& apd = New(dtAPD);
  TODBCDescriptors& ipd = New(dtIPD);

  EXPECT_EQ(Set(ard, 1, SQL_DESC_TYPE, Int(SQL_CHAR)), SQL_SUCCESS);
  EXPECT_EQ(Get<SQLULEN>(ard, 1, SQL_DESC_LENGTH), 1u);
  EXPECT_EQ(Get<SQLSMALLINT>(ard, 1, SQL_DESC_PRECISION), 0);
  EXPECT_EQ(Get<SQLLEN>(ard, 1, SQL_DESC_OCTET_LENGTH), 2);

  // The length of a wide buffer is derived from its octet length.
  EXPECT_EQ(Set(ard, 2, SQL_DESC_CONCISE_TYPE, Int(SQL_C_WCHAR)), SQL_SUCCESS);
  for (SQLLEN octets : {100, 101}) {
    EXPECT_EQ(Set(ard, 2, SQL_DESC_OCTET_LENGTH, Int(octets)), SQL_SUCCESS);
    EXPECT_EQ(Get<SQLULEN>(ard, 2, SQL_DESC_LENGTH), 49u) << octets;
  }

  // A concise date-time code splits into the verbose type and its sub code.
  EXPECT_EQ(Set(apd, 1, SQL_DESC_CONCISE_TYPE, Int(SQL_C_TYPE_TIMESTAMP)), SQL_SUCCESS);
  EXPECT_EQ(Get<SQLSMALLINT>(apd, 1, SQL_DESC_TYPE), SQL_DATETIME);
  EXPECT_EQ(Get<SQLSMALLINT>(apd, 1, SQL_DESC_DATETIME_INTERVAL_CODE), SQL_CODE_TIMESTAMP);
  EXPECT_EQ(Get<SQLSMALLINT>(apd, 1, SQL_DESC_PRECISION), 6);
  EXPECT_EQ(Get<SQLSMALLINT>(apd, 1, SQL_DESC_CONCISE_TYPE), SQL_C_TYPE_TIMESTAMP);
  // ... but is no verbose type itself.
  EXPECT_EQ(Set(apd, 1, SQL_DESC_TYPE, Int(SQL_TYPE_TIMESTAMP)), SQL_ERROR);
  EXPECT_EQ(State(apd), "HY021");
  EXPECT_EQ(Get<SQLSMALLINT>(apd, 1, SQL_DESC_CONCISE_TYPE), SQL_C_TYPE_TIMESTAMP);
  // An interval record keeps a leading precision of 2.
  EXPECT_EQ(Set(apd, 2, SQL_DESC_CONCISE_TYPE, Int(SQL_C_INTERVAL_DAY_TO_SECOND)), SQL_SUCCESS);
  EXPECT_EQ(Get<SQLSMALLINT>(apd, 2, SQL_DESC_TYPE), SQL_INTERVAL);
  EXPECT_EQ(Get<SQLINTEGER>(apd, 2, SQL_DESC_DATETIME_INTERVAL_PRECISION), 2);
  EXPECT_EQ(Get<SQLSMALLINT>(apd, 2, SQL_DESC_PRECISION), 6);

  // A C type is no SQL type and the other way round.
  EXPECT_EQ(Set(ipd, 1, SQL_DESC_CONCISE_TYPE, Int(SQL_C_SLONG)), SQL_ERROR);
  EXPECT_EQ(State(ipd), "HY021");
  EXPECT_EQ(Set(ard, 3, SQL_DESC_CONCISE_TYPE, Int(SQL_VARCHAR)), SQL_ERROR);
  EXPECT_EQ(State(ard), "HY021");

  // A varchar has no precision to set; a decimal has, and a radix of 10.
  EXPECT_EQ(Set(ipd, 1, SQL_DESC_TYPE, Int(SQL_VARCHAR)), SQL_SUCCESS);
  EXPECT_EQ(Set(ipd, 1, SQL_DESC_PRECISION, Int(10)), SQL_SUCCESS);
  EXPECT_EQ(Get<SQLSMALLINT>(ipd, 1, SQL_DESC_PRECISION), 0);
  EXPECT_EQ(Set(ipd, 2, SQL_DESC_TYPE, Int(SQL_DECIMAL)), SQL_SUCCESS);
  EXPECT_EQ(Get<SQLSMALLINT>(ipd, 2, SQL_DESC_PRECISION), 38);
  EXPECT_EQ(Set(ipd, 2, SQL_DESC_SCALE, Int(4)), SQL_SUCCESS);
  EXPECT_EQ(Get<SQLSMALLINT>(ipd, 2, SQL_DESC_SCALE), 4);
  EXPECT_EQ(Get<SQLINTEGER>(ipd, 2, SQL_DESC_NUM_PREC_RADIX), 10);
  EXPECT_EQ(Get<SQLSMALLINT>(ipd, 2, SQL_DESC_FIXED_PREC_SCALE), SQL_TRUE);
  EXPECT_EQ(Get<SQLSMALLINT>(ipd, 2, SQL_DESC_UNSIGNED), SQL_FALSE);
  EXPECT_EQ(GetText(ipd, 2, SQL_DESC_TYPE_NAME), "decimal");
}

TEST_F(Descriptors, RecordNumbersAndCount) {
  TODBCDescriptors& ard = New(dtARD);
  TODBCDescriptors& apd = New(dtAPD);
  // Setting a field of record 5 makes five records, even when the field is refused.
  EXPECT_EQ(Set(ard, 5, SQL_DESC_DISPLAY_SIZE, Int(1)), SQL_ERROR);
  EXPECT_EQ(State(ard), "HY091");
  EXPECT_EQ(ard.Count(), 5);
  // Past the count: no data and no diagnostic.
  EXPECT_EQ(Get<SQLSMALLINT>(ard, 6, SQL_DESC_TYPE, SQL_NO_DATA), 0);
  EXPECT_EQ(ard.ErrorCount(), 0u);
  SQLSMALLINT type = 0;
  EXPECT_EQ(SQLGetDescRecW(ard.Handle(), 6, nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr, nullptr, nullptr),
            SQL_NO_DATA);
  // The bookmark record exists on the row side only.
  EXPECT_EQ(Get<SQLSMALLINT>(ard, 0, SQL_DESC_TYPE), SQL_C_DEFAULT);
  EXPECT_EQ(Get<SQLSMALLINT>(apd, 0, SQL_DESC_TYPE, SQL_ERROR), 0);
  EXPECT_EQ(State(apd), "07009");
  EXPECT_EQ(Set(apd, -1, SQL_DESC_TYPE, Int(SQL_C_CHAR)), SQL_ERROR);
  EXPECT_EQ(State(apd), "07009");
  EXPECT_EQ(Set(ard, 0, SQL_DESC_COUNT, Int(-1)), SQL_ERROR);
  EXPECT_EQ(State(ard), "07009");
  EXPECT_EQ(Set(ard, 0, SQL_DESC_COUNT, Int(2)), SQL_SUCCESS);
  EXPECT_EQ(ard.Count(), 2);
  EXPECT_EQ(Get<SQLSMALLINT>(ard, 1, 9999, SQL_ERROR), 0);
  EXPECT_EQ(State(ard), "HY091");
}

TEST_F(Descriptors, BindingChecksTheRecord) {
  TODBCDescriptors& ard = New(dtARD);
  TODBCDescriptors& apd = New(dtAPD);
  char buffer[32];
  struct Case {
    SQLSMALLINT Precision;
    SQLSMALLINT Scale;
    SQLRETURN Result;
  };
  // SQL Server's descriptors take a scale up to 38 (the base class keeps 32).
  EXPECT_EQ(ard.MaxScale(), 38);
  EXPECT_EQ(ard.TODBCDescriptors::MaxScale(), 32);
  for (const Case& c : {Case{65, 0, SQL_ERROR}, Case{10, 39, SQL_ERROR}, Case{64, 38, SQL_SUCCESS}}) {
    EXPECT_EQ(Set(ard, 1, SQL_DESC_TYPE, Int(SQL_C_NUMERIC)), SQL_SUCCESS);
    EXPECT_EQ(Set(ard, 1, SQL_DESC_PRECISION, Int(c.Precision)), SQL_SUCCESS);
    EXPECT_EQ(Set(ard, 1, SQL_DESC_SCALE, Int(c.Scale)), SQL_SUCCESS);
    EXPECT_EQ(Set(ard, 1, SQL_DESC_DATA_PTR, buffer), c.Result) << c.Precision << "/" << c.Scale;
    EXPECT_EQ(Get<SQLPOINTER>(ard, 1, SQL_DESC_DATA_PTR), c.Result == SQL_SUCCESS ? buffer : nullptr);
  }
  // Any later change of a field unbinds the record.
  EXPECT_EQ(Set(ard, 1, SQL_DESC_SCALE, Int(2)), SQL_SUCCESS);
  EXPECT_EQ(Get<SQLPOINTER>(ard, 1, SQL_DESC_DATA_PTR), nullptr);

  // A null pointer is checked on the parameter side only.
  EXPECT_EQ(SQLSetDescRec(apd.Handle(), 1, SQL_VARCHAR, 0, 10, 0, 0, nullptr, nullptr, nullptr), SQL_ERROR);
  EXPECT_EQ(State(apd), "HY021");
  EXPECT_EQ(SQLSetDescRec(ard.Handle(), 2, SQL_VARCHAR, 0, 10, 0, 0, nullptr, nullptr, nullptr), SQL_SUCCESS);

  // SQLSetDescRec stores the whole record, pointers included.
  SQLLEN length = 0;
  SQLLEN indicator = 0;
  EXPECT_EQ(SQLSetDescRec(ard.Handle(), 3, SQL_C_CHAR, 0, sizeof buffer, 0, 0, buffer, &length, &indicator),
            SQL_SUCCESS);
  auto& rec = static_cast<TAppDesc&>(ard.Item(3));
  EXPECT_EQ(rec.GetDataPtr(), buffer);
  EXPECT_EQ(rec.OctetLengthPtr(), &length);
  EXPECT_EQ(rec.IndicatorPtr(), &indicator);
  EXPECT_EQ(rec.InternalType(), dtAStr);
  EXPECT_EQ(rec.DefLength(), SQLLEN(sizeof buffer - 1));
}

TEST_F(Descriptors, BoundRowsAreAddressedAtNativeSteps) {
  TODBCDescriptors& ard = New(dtARD);
  SQLINTEGER values[3];
  SQLLEN indicators[3];
  char names[3][8];
  // Row `row` of `rec`'s array for a value of a server int column.
  const auto at = [](const TAppDesc& rec, SQLULEN row) {
    TAppTarget target;
    EXPECT_TRUE(rec.TargetFor(dtInt32, 0, target));
    return rec.GetDataPtrByRow(row, target);
  };
  // Column-wise: an integer array steps by sizeof(SQLINTEGER) whatever buffer length was given,
  // also bound SQL_C_DEFAULT (the C type the column's type gives).
  ASSERT_EQ(SQLSetDescRec(ard.Handle(), 1, SQL_C_SLONG, 0, 0, 0, 0, values, nullptr, indicators), SQL_SUCCESS);
  ASSERT_EQ(SQLSetDescRec(ard.Handle(), 2, SQL_C_CHAR, 0, sizeof names[0], 0, 0, names, nullptr, nullptr),
            SQL_SUCCESS);
  ASSERT_EQ(SQLSetDescRec(ard.Handle(), 3, SQL_C_DEFAULT, 0, 0, 0, 0, values, nullptr, nullptr), SQL_SUCCESS);
  auto& number = static_cast<TAppDesc&>(ard.Item(1));
  auto& name = static_cast<TAppDesc&>(ard.Item(2));
  auto& byDefault = static_cast<TAppDesc&>(ard.Item(3));
  EXPECT_EQ(at(number, 2), &values[2]);
  EXPECT_EQ(number.GetIndicatorPtrByRow(2), &indicators[2]);
  EXPECT_EQ(at(name, 2), names[2]);
  EXPECT_EQ(at(byDefault, 2), &values[2]);

  // Row-wise: everything steps by the row size; the bind offset moves every address.
  struct TRow {
    SQLINTEGER Value;
    SQLLEN Indicator;
  } rows[3];
  SQLLEN offset = sizeof(TRow);
  ard.BindType = sizeof(TRow);
  ard.BindOffsetPtr = &offset;
  ASSERT_EQ(SQLSetDescRec(ard.Handle(), 1, SQL_C_SLONG, 0, 0, 0, 0, &rows[0].Value, nullptr, &rows[0].Indicator),
            SQL_SUCCESS);
  EXPECT_EQ(at(number, 1), &rows[2].Value);
  EXPECT_EQ(number.GetIndicatorPtrByRow(1), &rows[2].Indicator);
}

TEST_F(Descriptors, CopyTakesHeaderAndRecords) {
  TODBCDescriptors& ard = New(dtARD);
  TODBCDescriptors& copy = New(dtCustom);
  SQLINTEGER numbers[2];
  char text[2][16];
  double reals[2];
  SQLLEN lengths[3][2];
  SQLUSMALLINT statuses[2];
  ard.ArraySize = 2;
  ard.ArrayStatusPtr = statuses;
  ASSERT_EQ(SQLSetDescRec(ard.Handle(), 1, SQL_C_SLONG, 0, 0, 0, 0, numbers, lengths[0], lengths[0]), SQL_SUCCESS);
  ASSERT_EQ(SQLSetDescRec(ard.Handle(), 2, SQL_C_CHAR, 0, 16, 0, 0, text, lengths[1], lengths[1]), SQL_SUCCESS);
  ASSERT_EQ(SQLSetDescRec(ard.Handle(), 3, SQL_C_DOUBLE, 0, 0, 0, 0, reals, lengths[2], nullptr), SQL_SUCCESS);

  EXPECT_EQ(SQLCopyDesc(ard.Handle(), copy.Handle()), SQL_SUCCESS);
  EXPECT_EQ(copy.Count(), 3);
  EXPECT_EQ(copy.ArraySize, 2u);
  EXPECT_EQ(copy.ArrayStatusPtr, statuses);
  for (SQLSMALLINT i = 1; i <= 3; ++i) {
    auto& from = static_cast<TAppDesc&>(ard.Item(i));
    auto& to = static_cast<TAppDesc&>(copy.Item(i));
    EXPECT_EQ(to.GetDataPtr(), from.GetDataPtr()) << i;
    EXPECT_EQ(to.IndicatorPtr(), from.IndicatorPtr()) << i;
    EXPECT_EQ(to.OctetLengthPtr(), from.OctetLengthPtr()) << i;
    EXPECT_EQ(to.GetConciseType(), from.GetConciseType()) << i;
    EXPECT_EQ(to.GetOctetLength(), from.GetOctetLength()) << i;
  }
  // Onto itself nothing is lost; onto an IRD nothing is copied.
  EXPECT_EQ(SQLCopyDesc(ard.Handle(), ard.Handle()), SQL_SUCCESS);
  EXPECT_EQ(static_cast<TAppDesc&>(ard.Item(2)).GetDataPtr(), text);
  TODBCDescriptors& ird = New(dtIRD);
  EXPECT_EQ(SQLCopyDesc(ard.Handle(), ird.Handle()), SQL_ERROR);
  EXPECT_EQ(State(ird), "HY016");
  EXPECT_EQ(SQLCopyDesc(nullptr, ard.Handle()), SQL_INVALID_HANDLE);
}

// A statement that can describe a result and uses an application descriptor as its ARD.
class TDescribingStatement : public TTestStatement {
 public:
  explicit TDescribingStatement(TODBCConnection* owner) : TTestStatement(owner) {}
  bool CanDescribe() const override { return true; }
  bool RunDelayedPrepare() override { return FPrepares; }
  void DescriptorFreed(const TODBCDescriptors& descriptors) override {
    if (FARD == &descriptors) FARD = FImplicitARD;
  }
  bool FPrepares = true;
  const TODBCDescriptors* FImplicitARD = nullptr;
  const TODBCDescriptors* FARD = nullptr;
};

TEST_F(Descriptors, FreeingAnARDInUseGoesBackToTheImplicitOne) {
  auto* statement = new TDescribingStatement(Connection);
  TODBCDescriptors& implicitARD = New(dtARD);
  TODBCDescriptors& explicitARD = New(dtCustom);
  statement->FImplicitARD = &implicitARD;
  statement->FARD = &explicitARD;
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, explicitARD.Handle()), SQL_SUCCESS);
  EXPECT_EQ(statement->FARD, &implicitARD);
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, implicitARD.Handle()), SQL_ERROR);
}

// The IRD of a result with an identity integer, a money column, a wide text,
// a fixed text and a date-time of scale 3.
class ResultDescriptors : public Descriptors {
 protected:
  ResultDescriptors() : Statement(new TDescribingStatement(Connection)), IRD(New(dtIRD)) {
    IRD.SetStatement(Statement);
    Add(u"id", dtInt32, 0, 0, [](TFieldDesc& f) {
      f.IsAutoIncrement = true;
      f.Required = true;
      f.ReadOnly = true;
    });
    Add(u"price", dtODBCDecimal, 19, 4, [](TFieldDesc& f) { f.SetSubDataType(stCurrency); });
    Add(u"name", dtWStr, 50, 0, [](TFieldDesc& f) { f.ActualName = u"full_name"; });
    Add(u"code", dtAStr, 8, 0, [](TFieldDesc& f) { f.Fixed = true; });
    Add(u"", dtSQLTimeStamp, 23, 3, [](TFieldDesc&) {});
    IRD.SetCount(SQLSMALLINT(Fields.size()));
    for (size_t i = 0; i < Fields.size(); ++i)
      static_cast<TIRDesc&>(IRD.Item(SQLSMALLINT(i + 1))).FieldDesc = Fields[i].get();
  }

  template <class Setup>
  void Add(const char16_t* name, uint16_t type, uint16_t length, uint16_t scale, Setup setup) {
    auto field = std::make_unique<TFieldDesc>(&ClassInfo);
    field->Name = name;
    field->SetDataType(type);
    field->Length = length;
    field->Scale = scale;
    setup(*field);
    Fields.push_back(std::move(field));
  }

  TDataClassInfo ClassInfo;
  std::vector<std::unique_ptr<TFieldDesc>> Fields;
  TDescribingStatement* Statement;
  TODBCDescriptors& IRD;
};

TEST_F(ResultDescriptors, ColumnsAreDescribedFromTheirFields) {
  struct Row {
    SQLSMALLINT Rec;
    SQLSMALLINT Concise, Type, Code;
    SQLULEN Length;
    SQLLEN Octets, Display;
    SQLSMALLINT Precision, Scale, Nullable;
    const char* TypeName;
  };
  const Row rows[] = {
      {1, SQL_INTEGER, SQL_INTEGER, 0, 10, 4, 11, 0, 0, SQL_NO_NULLS, "int identity"},
      {2, SQL_DECIMAL, SQL_DECIMAL, 0, 19, 21, 21, 19, 4, SQL_NULLABLE, "money"},
      {3, SQL_WVARCHAR, SQL_WVARCHAR, 0, 50, 100, 50, 0, 0, SQL_NULLABLE, "nvarchar"},
      {4, SQL_CHAR, SQL_CHAR, 0, 8, 8, 8, 0, 0, SQL_NULLABLE, "char"},
      {5, SQL_TYPE_TIMESTAMP, SQL_DATETIME, SQL_CODE_TIMESTAMP, 23, 16, 23, 0, 3, SQL_NULLABLE, "datetime"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Get<SQLSMALLINT>(IRD, r.Rec, SQL_DESC_CONCISE_TYPE), r.Concise) << r.Rec;
    EXPECT_EQ(Get<SQLSMALLINT>(IRD, r.Rec, SQL_DESC_TYPE), r.Type) << r.Rec;
    EXPECT_EQ(Get<SQLSMALLINT>(IRD, r.Rec, SQL_DESC_DATETIME_INTERVAL_CODE), r.Code) << r.Rec;
    EXPECT_EQ(Get<SQLULEN>(IRD, r.Rec, SQL_DESC_LENGTH), r.Length) << r.Rec;
    EXPECT_EQ(Get<SQLLEN>(IRD, r.Rec, SQL_DESC_OCTET_LENGTH), r.Octets) << r.Rec;
    EXPECT_EQ(Get<SQLLEN>(IRD, r.Rec, SQL_DESC_DISPLAY_SIZE), r.Display) << r.Rec;
    EXPECT_EQ(Get<SQLSMALLINT>(IRD, r.Rec, SQL_DESC_PRECISION), r.Precision) << r.Rec;
    EXPECT_EQ(Get<SQLSMALLINT>(IRD, r.Rec, SQL_DESC_SCALE), r.Scale) << r.Rec;
    EXPECT_EQ(Get<SQLSMALLINT>(IRD, r.Rec, SQL_DESC_NULLABLE), r.Nullable) << r.Rec;
    EXPECT_EQ(GetText(IRD, r.Rec, SQL_DESC_TYPE_NAME), r.TypeName) << r.Rec;
  }
  EXPECT_EQ(Get<SQLINTEGER>(IRD, 1, SQL_DESC_AUTO_UNIQUE_VALUE), SQL_TRUE);
  EXPECT_EQ(Get<SQLSMALLINT>(IRD, 1, SQL_DESC_UPDATABLE), SQL_ATTR_READONLY);
  EXPECT_EQ(Get<SQLSMALLINT>(IRD, 1, SQL_DESC_UNSIGNED), SQL_FALSE);
  EXPECT_EQ(Get<SQLINTEGER>(IRD, 2, SQL_DESC_NUM_PREC_RADIX), 10);
  EXPECT_EQ(GetText(IRD, 2, SQL_DESC_LITERAL_PREFIX), "$");
  EXPECT_EQ(GetText(IRD, 3, SQL_DESC_NAME), "name");
  EXPECT_EQ(GetText(IRD, 3, SQL_DESC_BASE_COLUMN_NAME), "full_name");
  EXPECT_EQ(GetText(IRD, 3, SQL_DESC_LITERAL_PREFIX), "N'");
  EXPECT_EQ(Get<SQLSMALLINT>(IRD, 5, SQL_DESC_UNNAMED), SQL_UNNAMED);
  // An application pointer reads null; a parameter field leaves the caller's value alone.
  SQLPOINTER pointer = Int(7);
  EXPECT_EQ(SQLGetDescFieldW(IRD.Handle(), 1, SQL_DESC_DATA_PTR, &pointer, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(pointer, nullptr);
  SQLSMALLINT parameterType = 77;
  EXPECT_EQ(SQLGetDescFieldW(IRD.Handle(), 1, SQL_DESC_PARAMETER_TYPE, &parameterType, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(parameterType, 77);

  // A name cut to its buffer is a warning; the full length is reported.
  SQLWCHAR name[3];
  SQLSMALLINT nameLength = 0, type = 0, code = -1, precision = -1, scale = -1, nullable = -1;
  SQLLEN length = 0;
  EXPECT_EQ(SQLGetDescRecW(IRD.Handle(), 3, name, 3, &nameLength, &type, &code, &length, &precision, &scale,
                           &nullable),
            SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(State(IRD), "01004");
  EXPECT_EQ(Utf16ToUtf8(reinterpret_cast<char16_t*>(name)), "na");
  EXPECT_EQ(nameLength, 4);
  EXPECT_EQ(type, SQL_WVARCHAR);
  EXPECT_EQ(length, 100);
  EXPECT_EQ(nullable, SQL_NULLABLE);
}

TEST_F(ResultDescriptors, TheResultIsReadOnlyAndNeedsAStatement) {
  EXPECT_EQ(Get<SQLULEN>(IRD, 0, SQL_DESC_ARRAY_SIZE), 0u);  // the array size is the application's
  EXPECT_EQ(Get<SQLSMALLINT>(IRD, 0, SQL_DESC_TYPE, SQL_ERROR), 0);  // no bookmark column
  EXPECT_EQ(State(IRD), "07009");
  EXPECT_EQ(Get<SQLSMALLINT>(IRD, 6, SQL_DESC_TYPE, SQL_NO_DATA), 0);
  EXPECT_EQ(Set(IRD, 1, SQL_DESC_TYPE, Int(SQL_INTEGER)), SQL_ERROR);
  EXPECT_EQ(State(IRD), "HY016");
  EXPECT_EQ(SQLSetDescRec(IRD.Handle(), 1, SQL_INTEGER, 0, 4, 0, 0, nullptr, nullptr, nullptr), SQL_ERROR);
  EXPECT_EQ(State(IRD), "HY016");
  // A put-off prepare that fails leaves its diagnostics on the statement;
  // the descriptor's failed call still says that it failed.
  Statement->FPrepares = false;
  EXPECT_EQ(Get<SQLSMALLINT>(IRD, 1, SQL_DESC_TYPE, SQL_ERROR), 0);
  EXPECT_EQ(State(IRD), "HY000");
  Statement->FPrepares = true;

  // An IRD copies into an IPD: types, lengths and names of the columns.
  TODBCDescriptors& ipd = New(dtIPD);
  EXPECT_EQ(SQLCopyDesc(IRD.Handle(), ipd.Handle()), SQL_SUCCESS);
  EXPECT_EQ(ipd.Count(), 5);
  EXPECT_EQ(Get<SQLSMALLINT>(ipd, 3, SQL_DESC_CONCISE_TYPE), SQL_WVARCHAR);
  EXPECT_EQ(Get<SQLULEN>(ipd, 3, SQL_DESC_LENGTH), 50u);
  EXPECT_EQ(GetText(ipd, 3, SQL_DESC_NAME), "name");
  EXPECT_EQ(Get<SQLSMALLINT>(ipd, 2, SQL_DESC_PRECISION), 19);
  EXPECT_EQ(Get<SQLSMALLINT>(ipd, 2, SQL_DESC_SCALE), 4);
}

TEST_F(Descriptors, ParameterRecords) {
  TODBCDescriptors& ipd = New(dtIPD);
  TODBCDescriptors& apd = New(dtAPD);
  EXPECT_EQ(Set(ipd, 1, SQL_DESC_PARAMETER_TYPE, Int(SQL_PARAM_OUTPUT)), SQL_SUCCESS);
  EXPECT_EQ(Get<SQLSMALLINT>(ipd, 1, SQL_DESC_PARAMETER_TYPE), SQL_PARAM_OUTPUT);
  EXPECT_EQ(Set(ipd, 1, SQL_DESC_PARAMETER_TYPE, Int(3)), SQL_ERROR);
  EXPECT_EQ(State(ipd), "HY105");
  EXPECT_EQ(Set(apd, 1, SQL_DESC_PARAMETER_TYPE, Int(SQL_PARAM_INPUT)), SQL_ERROR);
  EXPECT_EQ(State(apd), "HY091");

  const char16_t name[] = u"@total";
  EXPECT_EQ(SQLSetDescFieldW(ipd.Handle(), 1, SQL_DESC_NAME, const_cast<char16_t*>(name), SQL_NTS), SQL_SUCCESS);
  EXPECT_EQ(GetText(ipd, 1, SQL_DESC_NAME), "@total");
  EXPECT_EQ(Get<SQLSMALLINT>(ipd, 1, SQL_DESC_UNNAMED), SQL_NAMED);
  EXPECT_EQ(Set(ipd, 1, SQL_DESC_UNNAMED, Int(SQL_NAMED)), SQL_SUCCESS);  // only SQL_UNNAMED acts
  EXPECT_EQ(GetText(ipd, 1, SQL_DESC_NAME), "@total");
  EXPECT_EQ(Set(ipd, 1, SQL_DESC_UNNAMED, Int(SQL_UNNAMED)), SQL_SUCCESS);
  EXPECT_EQ(GetText(ipd, 1, SQL_DESC_NAME), "");
  // A name that cannot be read is refused and changes nothing.
  EXPECT_EQ(SQLSetDescFieldW(ipd.Handle(), 1, SQL_DESC_NAME, nullptr, SQL_NTS), SQL_ERROR);
  EXPECT_EQ(State(ipd), "HY009");
  EXPECT_EQ(SQLSetDescFieldW(ipd.Handle(), 1, SQL_DESC_NAME, const_cast<char16_t*>(name), -7), SQL_ERROR);
  EXPECT_EQ(State(ipd), "HY090");
  EXPECT_EQ(GetText(ipd, 1, SQL_DESC_NAME), "");

  // Binding an IPD record resolves the parameter's internal type.
  EXPECT_EQ(Set(ipd, 2, SQL_DESC_CONCISE_TYPE, Int(SQL_GUID)), SQL_SUCCESS);
  EXPECT_EQ(Set(ipd, 2, SQL_DESC_DATA_PTR, nullptr), SQL_SUCCESS);
  EXPECT_EQ(static_cast<TIPDesc&>(ipd.Item(2)).InternalType(), dtODBCGuid);
  EXPECT_EQ(Get<SQLSMALLINT>(ipd, 2, SQL_DESC_NULLABLE), SQL_NULLABLE);
  EXPECT_EQ(GetText(ipd, 2, SQL_DESC_TYPE_NAME), "uniqueidentifier");
  // -1000 belongs to the SQL type set, but no internal type stands for it: binding refuses it.
  EXPECT_EQ(Set(ipd, 3, SQL_DESC_CONCISE_TYPE, Int(-1000)), SQL_SUCCESS);
  EXPECT_EQ(Set(ipd, 3, SQL_DESC_DATA_PTR, nullptr), SQL_ERROR);
  EXPECT_EQ(State(ipd), "HY021");
}

// A SQL Server connection that reports itself open.
class TOpenConnection : public TODBCMSSQLConnection {
 public:
  using TODBCMSSQLConnection::TODBCMSSQLConnection;
  bool Connected() const override { return true; }
};

TEST_F(Descriptors, AllocatedOnAnOpenConnection) {
  TODBCEnvironment* env = TODBCMSSQLEnvironment::Create();
  env->SetAttr(SQL_ATTR_ODBC_VERSION, Int(SQL_OV_ODBC3));
  auto* connection = new TOpenConnection(env);
  SQLHANDLE handle = SQL_NULL_HANDLE;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, connection->Handle(), &handle), SQL_SUCCESS);
  auto* allocated = CheckHandle<TODBCMSSQLDescriptors>(handle, false);
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(allocated->Parent(), connection);
  EXPECT_EQ(allocated->DescType(), dtCustom);
  EXPECT_EQ(&allocated->MetaData(), &connection->MetaData());
  EXPECT_EQ(allocated->MetaData().TypeInfos().size(), 38u);  // SQL Server's table
  // SQL Server's size rules: a binary of no length is 2000 bytes (the base rules say 0).
  EXPECT_EQ(Set(*allocated, 1, SQL_DESC_CONCISE_TYPE, Int(SQL_C_BINARY)), SQL_SUCCESS);
  EXPECT_EQ(Get<SQLULEN>(*allocated, 1, SQL_DESC_LENGTH), 2000u);
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, handle), SQL_SUCCESS);
  // A statement's implicit descriptors belong to the connection, alloc type
  // auto, and point back at the statement where they describe it.
  SQLHANDLE stmt = SQL_NULL_HANDLE;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, connection->Handle(), &stmt), SQL_SUCCESS);
  auto* statement = CheckHandle<TODBCStatement>(stmt, false);
  ASSERT_NE(statement, nullptr);
  EXPECT_EQ(statement->IRDs().AllocType(), SQL_DESC_ALLOC_AUTO);
  EXPECT_EQ(statement->IRDs().Statement(), statement);
  EXPECT_EQ(statement->ARDs().Parent(), connection);
  const SQLHANDLE ird = statement->IRDs().Handle();
  // A descriptor still allocated, a statement and its descriptors go with
  // their connection, before the catalog object.
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, connection->Handle(), &handle), SQL_SUCCESS);
  env->Destroy();
  EXPECT_FALSE(HandleRegistry::Contains(handle));
  EXPECT_FALSE(HandleRegistry::Contains(stmt));
  EXPECT_FALSE(HandleRegistry::Contains(ird));
}

// A statement whose record set knows the tables of its columns, named as SQL Server names them.
class TTableNamingStatement : public TDescribingStatement {
 public:
  using TDescribingStatement::TDescribingStatement;
  void InitExtFieldsInfo() override { ++FLoads; }
  const TSQLInfo& SQLInfo() const override { return FSQLInfo; }
  int FLoads = 0;
  TMSSQLInfo FSQLInfo;
};

TEST_F(Descriptors, ColumnsNameTheirTables) {
  TODBCEnvironment* env = TODBCMSSQLEnvironment::Create();
  auto* connection = static_cast<TODBCConnection*>(env->CreateConnection());
  connection->SetCurrentCatalog(u"shop");
  auto* statement = new TTableNamingStatement(connection);
  TODBCDescriptors& ird = *connection->CreateDescriptors(dtIRD);
  ird.SetStatement(statement);

  TDataClassInfo classInfo;
  TKdTablesInfo tables;
  tables.Add()->SetTableName(u"[sales].[dbo].[order lines]");
  tables.Add()->SetTableName(u"customers");
  std::vector<std::unique_ptr<TKdFieldDesc>> fields;
  for (TKdTableInfo* table : {tables.Items(0), tables.Items(1), static_cast<TKdTableInfo*>(nullptr)}) {
    auto field = std::make_unique<TKdFieldDesc>(&classInfo);
    field->Name = u"c";
    field->SetDataType(dtInt32);
    field->TableInfo = table;
    fields.push_back(std::move(field));
  }
  ird.SetCount(3);
  for (SQLSMALLINT i = 1; i <= 3; ++i) static_cast<TIRDesc&>(ird.Item(i)).FieldDesc = fields[i - 1].get();

  struct Row {
    SQLSMALLINT Rec;
    const char *Table, *Schema, *Catalog;
  };
  // Parts the name lacks come from the connection (catalog "shop"; no schema while not connected).
  for (const Row& r : {Row{1, "order lines", "dbo", "sales"}, Row{2, "customers", "", "shop"}, Row{3, "", "", ""}}) {
    EXPECT_EQ(GetText(ird, r.Rec, SQL_DESC_TABLE_NAME), r.Table) << r.Rec;
    EXPECT_EQ(GetText(ird, r.Rec, SQL_DESC_BASE_TABLE_NAME), r.Table) << r.Rec;
    EXPECT_EQ(GetText(ird, r.Rec, SQL_DESC_SCHEMA_NAME), r.Schema) << r.Rec;
    EXPECT_EQ(GetText(ird, r.Rec, SQL_DESC_CATALOG_NAME), r.Catalog) << r.Rec;
  }
  EXPECT_GT(statement->FLoads, 0);  // the table information was asked for first
  env->Destroy();
}

}  // namespace
}  // namespace tarnell::test
