#include "odbc/ODBCConnectionString.h"

#include "core/KdProps.h"
#include "core/MemUtils.h"

namespace tarnell {

TODBCConnectionTargets::~TODBCConnectionTargets() { WipeText(OutConnectionString); }

void TODBCConnectionStringBuilder::DefineParams() {
  using enum TConnectionStringParamPriotity;
  const Variant empty(u"");
  RegisterParam(ppHigh, u"DRIVER", {}, propODBCDriver, varString, empty);
  RegisterParam(ppHigh, u"DSN", {}, propODBCDSN, varString, empty);
  RegisterParam(ppHigh, u"FILEDSN", {}, propODBCFileDSN, varString, empty);
  RegisterParam(ppHigh, u"SAVEFILE", {}, propODBCSaveFile, varString, empty);
  RegisterParam(ppHigh, u"Description", {}, propODBCDescription, varString, empty);
  RegisterParam(ppNormal, u"AllowNullStringsInMetadata", {}, propODBCAllowNullStringsInMetadata, varBoolean,
                Variant(true));
  RegisterParam(ppNormal, u"EmptyStringsAsNullInMetadata", {}, propODBCEmptyStringsAsNullInMetadata, varBoolean,
                Variant(false));
  RegisterParam(ppNormal, u"RegionalNumberSettings", {}, propODBCRegionalNumberSettings, varBoolean,
                Variant(false));
  RegisterParam(ppNormal, u"RegionalDateTimeSettings", {}, propODBCRegionalDateTimeSettings, varBoolean,
                Variant(false));
}

void TODBCConnectionStringBuilder::ApplyConnectionText(WideStringView text) {
  FUnknownParams.clear();
  WideString given = WithoutBlankSettings(text);
  TWipeTextsOnExit wipe{&given};  // it holds the password
  TConnectionStringBuilder::ApplyConnectionText(given);
}

// A keyword that takes a number, a Boolean or a choice and is given no value
// ("Port =" left blank in a data source, "Encrypt=;" in a text) keeps its
// default, as it does in other drivers, rather than failing the connect; a
// text keyword keeps its empty value. The other pairs are written back as
// they were read.
WideString TODBCConnectionStringBuilder::WithoutBlankSettings(WideStringView text) const {
  const auto pairs = Parse(text, true);
  WideString kept;
  for (int i = 0; i < pairs->Count(); ++i) {
    const WideString& value = pairs->GetValue(i);
    if (value.empty()) {
      const TConnectionStringParam* param = FindParamByName(pairs->GetKey(i));
      if (param && param->DataType() != varString) continue;
    }
    AppendNameValue(kept, pairs->GetKey(i), value);
  }
  pairs->WipeValues();
  return kept;
}

bool TODBCConnectionStringBuilder::ReadUnknownParam(WideStringView name, WideStringView) {
  FUnknownParams.emplace_back(name);
  return true;
}

// The parser has already taken values out of their braces, so they are
// written back through AppendNameValue, which quotes them again where needed:
// a value holding ";" or braces reaches the connection intact.
TODBCConnectionTargets TODBCConnectionStringBuilder::DetectConnectionStringType(
    WideStringView inConnectionString) const {
  TODBCConnectionTargets targets;
  const auto pairs = Parse(inConnectionString, true);
  for (int i = 0; i < pairs->Count(); ++i) {
    const WideString& key = pairs->GetKey(i);
    const WideString& value = pairs->GetValue(i);
    const WideString keyUpper = AsciiUpperCase(key);
    if (keyUpper == u"DSN") {
      targets.DSN = value;
    } else if (keyUpper == u"FILEDSN") {
      targets.FileDSN = value;
    } else if (keyUpper == u"SAVEFILE") {
      targets.SaveFile = value;
    } else {
      if (keyUpper == u"DRIVER")
        targets.Driver = value;
      else if (value.empty())
        continue;
      AppendNameValue(targets.OutConnectionString, key, value);
    }
  }
  pairs->WipeValues();
  return targets;
}

WideString TODBCConnectionStringBuilder::OutConnectionString() {
  WideString text = ConnectionString();
  TWipeTextsOnExit wipeText{&text};  // it holds the password
  const auto pairs = Parse(text, true);
  WideString out;
  for (int i = 0; i < pairs->Count(); ++i) {
    const TConnectionStringParam* param = FindParamByName(pairs->GetKey(i));
    const int code = param ? param->Code() : 0;
    if (code == propPassword)
      AppendNameValue(out, u"PWD", pairs->GetValue(i));
    else if (!IsSecretProp(code))
      AppendNameValue(out, pairs->GetKey(i), pairs->GetValue(i));
  }
  pairs->WipeValues();
  return out;
}

}  // namespace tarnell
