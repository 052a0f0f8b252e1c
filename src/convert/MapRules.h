// Data-type mapping rules and the registry of database type names.
//
// A connection and each record set carry a list of rules: the columns of a
// given name, or of a given database type whose length and scale lie in given
// ranges, or both, are to appear as an internal type, with an optional length,
// scale and date format and a flag that tolerates conversion errors. A rule is
// checked against the process's registry of database types when it is added.
#pragma once

#include <cstdint>
#include <memory>

#include "convert/DataTypes.h"
#include "core/KdObjectList.h"
#include "core/KdStrings.h"

namespace tarnell {

class TConverterManager;

// One database type of a provider (the provider is the hundreds of the code).
class TDBTypeInfo {
 public:
  TDBTypeInfo(uint16_t dbType, WideString name, bool length, bool scale);

  uint16_t DBType() const { return FDBType; }
  const WideString& Name() const { return FName; }
  // Whether a rule for this type may give a length range, a scale range.
  bool Length() const { return FLength; }
  bool Scale() const { return FScale; }
  int32_t DBProvider() const { return FDBType / 100 * 100; }

 private:
  uint16_t FDBType;
  WideString FName;
  bool FLength;
  bool FScale;
};

class TDBTypeInfos {
 public:
  // Appends a type; a code already registered keeps its first name.
  void Add(uint16_t dbType, WideString name, bool length, bool scale);
  void Delete(int index) { FTypeInfos.Delete(index); }
  void Clear() { FTypeInfos.Clear(); }
  int Count() const { return FTypeInfos.Count(); }
  TDBTypeInfo* GetTypeInfo(int index) const { return FTypeInfos.Items(index); }

  TDBTypeInfo* FindTypeInfo(uint16_t dbType) const;
  // By name, blanks around it ignored, without regard to case; only types of
  // `dbProvider` unless that is 0.
  TDBTypeInfo* FindTypeInfo(WideStringView name, int32_t dbProvider) const;

  // The error a rule of this type and bounds deserves, or none: an unknown
  // type, a length or scale range the type does not take, or no type where
  // one is required.
  std::unique_ptr<EInvalidDBTypeMapping> Check(uint16_t dbType, int32_t lengthMin, int32_t lengthMax,
                                               int32_t scaleMin, int32_t scaleMax, bool isDBTypeRequired) const;

 private:
  ObjectList<TDBTypeInfo> FTypeInfos;
};

// The process's registry of database types: made at start-up, filled by the
// providers' modules, read-only afterwards.
TDBTypeInfos& DBTypeInfos();
// Made and freed by the conversion module's start-up and shutdown.
void CreateDBTypeInfos();
void FreeDBTypeInfos();

class TMapRule {
 public:
  TMapRule() = default;
  virtual ~TMapRule() = default;

  WideString FFieldName;
  uint16_t FDBType = 0;  // 0: any type
  int32_t FDBLengthMin = -1;
  int32_t FDBLengthMax = -1;
  int32_t FDBScaleMin = -1;
  int32_t FDBScaleMax = -1;
  int32_t FFieldLength = -1;  // -1: not given
  int32_t FFieldScale = -1;
  WideString FFormat;
  bool FIgnoreErrors = false;

  int32_t DBProvider() const { return FDBType / 100 * 100; }
  // Copies every field into `dest` (nothing happens for other kinds of object).
  virtual void AssignTo(TMapRule& dest) const;
  // Whether a column of this type, length and scale (-1: any) fits the rule's
  // database type and ranges.
  bool Fits(uint16_t dbType, int32_t dbLength, int32_t dbScale) const;
};

class TKdMapRule : public TMapRule {
 public:
  uint16_t FDataType = 0;  // the internal type wanted

  void AssignTo(TMapRule& dest) const override;
};

// An owning list of rules.
class TMapRules {
 public:
  TMapRules() = default;
  virtual ~TMapRules() = default;
  TMapRules(const TMapRules&) = delete;
  TMapRules& operator=(const TMapRules&) = delete;

  int Count() const { return FItems.Count(); }
  TMapRule* Items(int index) const { return FItems.Items(index); }
  void Clear() { FItems.Clear(); }
  void Delete(int index) { FItems.Delete(index); }
  // Appends a new item of the list's item class.
  TMapRule* Add();

 protected:
  // A new item of the class this list holds.
  virtual std::unique_ptr<TMapRule> RuleItemClass() const;

 private:
  ObjectList<TMapRule> FItems;
};

class TKdMapRules : public TMapRules {
 public:
  TKdMapRules() = default;

  TKdMapRule* Items(int index) const { return static_cast<TKdMapRule*>(TMapRules::Items(index)); }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value) { FEnabled = value; }
  bool IgnoreInvalidRules() const { return FIgnoreInvalidRules; }
  void SetIgnoreInvalidRules(bool value) { FIgnoreInvalidRules = value; }

  // The manager that serves the rules; a list without one fails an assertion.
  virtual TConverterManager& GetConverterManager() const;

  // Checks and appends a rule; an invalid one raises EInvalidDBTypeMapping,
  // or is dropped (null) when invalid rules are ignored. A rule for a date,
  // time or time stamp without a format gets the manager's default format.
  TKdMapRule* AddRule(WideStringView fieldName, uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax,
                      int32_t dbScaleMin, int32_t dbScaleMax, uint16_t dataType, int32_t fieldLength,
                      int32_t fieldScale, bool ignoreErrors, WideStringView format);
  // The first rule naming this field (either case) whose type is 0 or fits the column.
  TKdMapRule* DetectFieldNameMapRule(WideStringView fieldName, uint16_t dbType, int32_t dbLength,
                                     int32_t dbScale) const;
  // The first rule with a database type that fits the column.
  TKdMapRule* DetectDBTypeMapRule(uint16_t dbType, int32_t dbLength, int32_t dbScale) const;

 protected:
  std::unique_ptr<TMapRule> RuleItemClass() const override;

 private:
  WideString DefaultFormat(uint16_t dataType) const;

  bool FEnabled = true;
  bool FIgnoreInvalidRules = false;
};

}  // namespace tarnell
