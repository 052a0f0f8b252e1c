// Connection strings: pairs of a name, "=" and a value separated by ";",
// read into an owner's settings and written back from them. A builder knows
// its keywords from a parameter table; every value travels to and from the
// owner through two callbacks keyed by a property code, so the owner is the
// only store. A builder may chain one builder of another class, which reads
// the keywords the first one does not know.
//
// Values that could be misread (";", quotes, braces, "/*", control characters,
// blanks at either end) are written in the ODBC brace form {...} with "}"
// doubled, which the parser reads back unchanged; so no value can add a
// keyword when the text is read again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/KdEnumNames.h"
#include "core/KdExceptions.h"
#include "core/KdNeverDestroyed.h"
#include "core/KdObjectList.h"
#include "core/KdTypes.h"
#include "core/KdVariant.h"

namespace tarnell {

class EConnectionStringError : public Exception {
 public:
  using Exception::Exception;
};

// "Invalid connection parameter value: keyword=value": the head of a refused
// value's message, on one line like every diagnostic. The keyword is named as
// the text wrote it, followed by the parameter's own name in parentheses when
// that is another one ("Encrypt=yse (Use Encryption for Data)").
WideString InvalidParamValueText(WideStringView keyword, WideStringView name, WideStringView value);

enum class TConnectionStringParamPriotity : uint8_t { ppLowest = 0, ppLow = 1, ppNormal = 2, ppHigh = 3, ppHighest = 4 };

// The value kind of a parameter, as a variant type code: varInteger,
// varBoolean, varString or this one.
inline constexpr VarType varEnumeration = 0x01FF;

// An enumeration as a parameter sees it: its members' ordinals and names.
struct TEnumMember {
  int Ordinal;
  WideString Name;
};
using TEnumTypeInfo = std::vector<TEnumMember>;

template <class E, size_t N>
TEnumTypeInfo EnumTypeInfo(const EnumNames<E, N>& names) {
  TEnumTypeInfo info;
  for (const auto& [value, name] : names.Items) info.push_back({static_cast<int>(value), WideString(name)});
  return info;
}

// One keyword; read-only once made.
class TConnectionStringParam {
 public:
  TConnectionStringParam(TConnectionStringParamPriotity priority, WideStringView name,
                         std::vector<WideString> supportedNames, int code, VarType dataType,
                         Variant defaultValue, Variant skipValues = Variant::Null(), TEnumTypeInfo typeInfo = {},
                         WideStringView enumPrefix = {});

  TConnectionStringParamPriotity Priority() const { return FPriority; }
  const WideString& Name() const { return FName; }
  const WideString& NameUpper() const { return FNameUpper; }
  const std::vector<WideString>& SupportedNames() const { return FSupportedNames; }
  const std::vector<WideString>& SupportedNamesUpper() const { return FSupportedNamesUpper; }
  int Code() const { return FCode; }
  VarType DataType() const { return FDataType; }
  // Null: no default.
  const Variant& DefaultValue() const { return FDefaultValue; }
  // Null, one value or an array of values that are never written.
  const Variant& SkipValues() const { return FSkipValues; }
  const TEnumTypeInfo& TypeInfo() const { return FTypeInfo; }
  const WideString& EnumPrefix() const { return FEnumPrefix; }

  // The upper-cased name is the keyword or one of its synonyms.
  bool CheckName(WideStringView nameUpper) const;
  // Value to text; an empty or Null value is a programming error.
  WideString GetAsString(const Variant& value) const;
  // Text to value; an enumeration text that names no member gives the default.
  Variant GetAsVariant(WideStringView text) const;

 private:
  TConnectionStringParamPriotity FPriority;
  WideString FName;
  WideString FNameUpper;
  std::vector<WideString> FSupportedNames;
  std::vector<WideString> FSupportedNamesUpper;
  int FCode;
  VarType FDataType;
  Variant FDefaultValue;
  Variant FSkipValues;
  TEnumTypeInfo FTypeInfo;
  WideString FEnumPrefix;
};

// The keywords of a builder class. They depend on the class alone, so one
// table, made by the first builder of the class, serves every builder of it.
struct TConnectionStringParamTable {
  ObjectList<TConnectionStringParam> Params;
  // Upper-cased names and synonyms to the keyword that takes them: the one of
  // the highest priority, the first registered among equals.
  std::unordered_map<WideString, const TConnectionStringParam*> ByName;
};

// The owner's side: read the current value of a property code, store a value.
using TGetConnectionStringParamMethod = std::function<Variant(int propCode)>;
using TSetConnectionStringParamMethod = std::function<void(int propCode, const Variant& propValue)>;

class TConnectionStringBuilder;
// The class of a builder: makes one over an owner's callbacks.
using TConnectionStringBuilderClass = std::unique_ptr<TConnectionStringBuilder> (*)(
    TGetConnectionStringParamMethod, TSetConnectionStringParamMethod);

class TConnectionStringBuilder {
 public:
  // Builders are made through CreateBuilder<T>, which registers their table.
  TConnectionStringBuilder(TGetConnectionStringParamMethod getPropMethod,
                           TSetConnectionStringParamMethod setPropMethod);
  virtual ~TConnectionStringBuilder();
  TConnectionStringBuilder(const TConnectionStringBuilder&) = delete;
  TConnectionStringBuilder& operator=(const TConnectionStringBuilder&) = delete;

  // The owner's settings as text, without values equal to their defaults.
  WideString ConnectionString();
  // Resets to the defaults and applies the text; on failure the previous
  // settings are restored and the first error passes on.
  void SetConnectionString(WideStringView text);

  TConnectionStringParam* Params(int index) const { return ParamList().Items(index); }
  int ParamCount() const { return ParamList().Count(); }
  TConnectionStringBuilderClass ExtStringBuilderClass() const { return FExtStringBuilderClass; }
  void SetExtStringBuilderClass(TConnectionStringBuilderClass value);
  TConnectionStringBuilder* ExtStringBuilder() const { return FExtStringBuilder.get(); }

  // The pairs of a text in text order; keys are looked up case-insensitively.
  std::unique_ptr<TStrValueStringList> Parse(WideStringView value, bool allowDuplicate) const;
  void ReadParams(TStrValueStringList& paramStrList);
  void WriteParams(WideString& connectionString);

  // Own parameters, then the chained builder's full list.
  std::vector<TConnectionStringParam*> GetFullParamList() const;
  TConnectionStringParam* FindParamByCode(int code) const;
  TConnectionStringParam* FindParamByName(WideStringView name) const;

  static bool NameInList(const std::vector<WideString>& names, WideStringView name);
  // Appends name=value (after ";" unless the text is empty), the value in
  // braces when it could otherwise be misread.
  static void AppendNameValue(WideString& connectionString, WideStringView name, WideStringView value);
  static bool ValueNeedsQuoting(WideStringView value);

 protected:
  // Registers the builder's keywords; what it registers depends on the class
  // alone (it runs once per class).
  virtual void DefineParams() = 0;
  virtual bool IsParamSkipped(int code) const { return false; }
  virtual Variant ReadOwnerValue(const TConnectionStringParam& param);
  virtual void WriteOwnerValue(const TConnectionStringParam& param, const Variant& value);
  virtual WideString ValueToText(const TConnectionStringParam& param, const Variant& value) const;
  virtual Variant TextToValue(const TConnectionStringParam& param, WideStringView text) const;
  virtual void ValidateParamValue(WideStringView name, WideStringView value, bool quoted) const {}
  virtual void ResetToDefaults();
  virtual void ApplyConnectionText(WideStringView text);
  // `keyword` is the parameter's name as the text wrote it.
  virtual void ReadParam(const TConnectionStringParam& param, WideStringView keyword, WideStringView value);
  // True when the pair was consumed.
  virtual bool ReadUnknownParam(WideStringView name, WideStringView value) { return false; }
  virtual void ReadUnknownParams(TStrValueStringList& paramStrList);
  virtual void WriteParam(WideString& connectionString, const TConnectionStringParam& param);
  virtual void WriteUnknownParams(WideString& connectionString) {}

  // Replaces a parameter with the same code in place, else appends. Outside
  // DefineParams the change is this builder's alone.
  void RegisterParam(TConnectionStringParamPriotity priority, WideStringView name,
                     std::vector<WideString> supportedNames, int code, VarType dataType, Variant defaultValue,
                     TEnumTypeInfo typeInfo = {}, WideStringView enumPrefix = {});
  void RegisterParam(std::unique_ptr<TConnectionStringParam> param);
  void DeleteParam(int code);

 private:
  template <class T>
  friend std::unique_ptr<TConnectionStringBuilder> CreateBuilder(TGetConnectionStringParamMethod,
                                                                 TSetConnectionStringParamMethod);
  std::shared_ptr<const TConnectionStringParamTable> DefineTable();
  void UseTable(std::shared_ptr<const TConnectionStringParamTable> table) { FTable = std::move(table); }
  const ObjectList<TConnectionStringParam>& ParamList() const { return FTable->Params; }
  TConnectionStringParamTable& EditableTable();
  void TableChanged(TConnectionStringParamTable& table);
  void DropExtBuilder() { FExtStringBuilder.reset(); }
  void MakeExtBuilder();
  void AssignConnectionString(WideStringView text);

  std::shared_ptr<const TConnectionStringParamTable> FTable;
  std::shared_ptr<TConnectionStringParamTable> FDefining;  // while DefineParams runs
  std::shared_ptr<TConnectionStringParamTable> FOwnTable;  // once changed after the definition
  TGetConnectionStringParamMethod FGetPropMethod;
  TSetConnectionStringParamMethod FSetPropMethod;
  TConnectionStringBuilderClass FExtStringBuilderClass = nullptr;
  std::unique_ptr<TConnectionStringBuilder> FExtStringBuilder;
};

template <class T>
std::unique_ptr<TConnectionStringBuilder> CreateBuilder(TGetConnectionStringParamMethod getPropMethod,
                                                        TSetConnectionStringParamMethod setPropMethod) {
  std::unique_ptr<TConnectionStringBuilder> builder = std::make_unique<T>(getPropMethod, setPropMethod);
  static const TKdNeverDestroyed<std::shared_ptr<const TConnectionStringParamTable>> table(builder->DefineTable());
  builder->UseTable(*table);
  return builder;
}

// The data-access core's builder: no keywords of its own; code -7 is never read or written.
class TKdConnectionStringBuilder : public TConnectionStringBuilder {
 public:
  using TConnectionStringBuilder::TConnectionStringBuilder;

 protected:
  void DefineParams() override {}
  bool IsParamSkipped(int code) const override { return code == -7; }
};

}  // namespace tarnell
