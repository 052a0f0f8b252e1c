// Encrypted fields against the test server: values written through the
// parameters' encryptor hook are stored encrypted (hexadecimal text in text
// columns) and read back plain by a record set naming them in property 42;
// plain values pass unchanged; a field of another type is refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/KdProps.h"
#include "crypto/KdEncryption.h"
#include "sqlserver/TdsCommand.h"
#include "sqlserver/TdsRecordSet.h"
#include "unit/sqlserver/TdsSessionFixture.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

// The parameter of a marker of the text, its value stored through the hook.
void SetParam(TKdCommand& command, const WideString& name, uint16_t type, const Variant& value,
              const TEncryptionMethod& encryptor) {
  TParamDesc* param = command.Params().FindParam(name);
  ASSERT_NE(param, nullptr);
  param->SetDataType(type);
  param->SetParamType(TParamDirection::pdInput);
  param->SetEncryptor(encryptor);
  param->SetValue(value);
}

}  // namespace

TEST(TKdRecordSetEncryption, WrittenEncryptedReadPlain) {
  Server server;
  auto c = Connected(server);
  c->ExecSQL(u"CREATE TABLE enc (id int, name nvarchar(400), code varchar(400), data varbinary(400), "
             u"memo nvarchar(max))");
  TKdEncryptor encryptor;
  encryptor.SetEncryptionAlgorithm(TKdEncryptionAlgorithm::eaAES256);
  encryptor.SetPassword(u"field key");
  const TEncryptionMethod hook = TKdEncryptorUtils::Encryptor(encryptor);

  // Row 1 through the parameters' hook; the large value's stored form made directly.
  const WideString memoText = u"\u0436 memo";
  uint32_t memoLength = uint32_t(memoText.size() * 2);
  const Variant memo = encryptor.Encrypt(memoText.data(), dtWideMemo, memoLength);
  const Bytes& memoBytes = memo.Array()->Data;
  const WideString memoHex(reinterpret_cast<const char16_t*>(memoBytes.data()), memoBytes.size() / 2);
  auto insert = NewOn<TTDS7Command>(*c, u"INSERT INTO enc VALUES (1, :name, :code, :data, N'" + memoHex + u"')");
  SetParam(*insert, u"name", dtWStr, WideString(u"Zo\u00eb \u0436"), hook);
  SetParam(*insert, u"code", dtAStr, WideString(u"4111-1111"), hook);
  SetParam(*insert, u"data", dtVarBytes, Variant::FromBytes(Bytes{0, 1, 2, 0xFF}), hook);
  insert->Execute();
  // Row 2 plain: read back as it is.
  c->ExecSQL(u"INSERT INTO enc VALUES (2, N'plain', 'open', 0x0A, N'text')");

  // Stored encrypted: text columns hold the tag's hexadecimal digits.
  auto raw = NewOn<TTDS7RecordSet>(*c, u"SELECT name, code FROM enc WHERE id = 1");
  raw->Open();
  const auto stored = ReadRows(*raw);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0].substr(0, 32), "C544E5292C9C42A5B94FE27912702901");
  EXPECT_EQ(stored[0][1].substr(0, 8), "C544E529");

  auto rs = NewOn<TTDS7RecordSet>(*c, u"SELECT id, name, code, data, memo FROM enc ORDER BY id");
  rs->SetEncryption(hook, TKdEncryptorUtils::Decryptor(encryptor));
  rs->SetProp(propEncryptedFields, WideString(u"name; CODE, data;memo"));
  rs->Open();
  EXPECT_EQ(ReadRows(*rs), (std::vector<std::vector<std::string>>{
                           {"1", "Zo\xc3\xab \xd0\xb6", "4111-1111", "0x000102FF", "\xd0\xb6 memo"},
                           {"2", "plain", "open", "0x0A", "text"}}));

  // A wrong key fails the fetch with the format's error.
  TKdEncryptor wrong;
  wrong.SetEncryptionAlgorithm(TKdEncryptionAlgorithm::eaAES256);
  wrong.SetPassword(u"not the key");
  auto bad = NewOn<TTDS7RecordSet>(*c, u"SELECT name FROM enc WHERE id = 1");
  bad->SetEncryption(nullptr, TKdEncryptorUtils::Decryptor(wrong));
  bad->SetProp(propEncryptedFields, WideString(u"name"));
  try {
    bad->Open();
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Encrypted data is corrupt", 0), 0u) << e.what();
  }
}

TEST(TKdRecordSetEncryption, OnlyTextBytesAndLargeValues) {
  Server server;
  auto c = Connected(server);
  TKdEncryptor encryptor;
  encryptor.SetPassword(u"k");
  auto rs = NewOn<TTDS7RecordSet>(*c, u"SELECT 1 AS n");
  rs->SetEncryption(TKdEncryptorUtils::Encryptor(encryptor), TKdEncryptorUtils::Decryptor(encryptor));
  rs->SetProp(propEncryptedFields, WideString(u"n"));
  try {
    rs->Open();
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Data type cannot be encrypted: 9");
  }
  Variant names;
  rs->GetProp(propEncryptedFields, names);
  EXPECT_EQ(names.AsString(), u"n");
}
