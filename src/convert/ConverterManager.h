// The converter registry. TConverterManager answers two questions: in which
// internal type a column of some database type is fetched when a mapping rule
// asks for another type (fetch converters), and which pair of converters turns
// one internal type into another and back (on-demand converters). The base
// manager registers the general matrix of pairs; a provider's manager adds
// its fetch converters and pairs, and the ODBC layer adds its own pairs.
//
// A manager is filled while the library starts and only read afterwards, so
// lookups take no lock. It owns every converter object added to it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "convert/DataTypes.h"

namespace tarnell {

// One fetch rule: a column of database type FDBType whose length and scale lie
// in the given inclusive ranges (-1 is an open bound), asked for as
// FDestDataType, is fetched and kept as FInternalDataType.
class TFetchConverter {
 public:
  TFetchConverter(uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax, int32_t dbScaleMin, int32_t dbScaleMax,
                  uint16_t destDataType, uint16_t internalDataType, TCalcSizeFunc calcLength = nullptr,
                  TCalcSizeFunc calcScale = nullptr);

  uint16_t FDBType;
  int32_t FDBLengthMin;
  int32_t FDBLengthMax;
  int32_t FDBScaleMin;
  int32_t FDBScaleMax;
  uint16_t FDestDataType;
  uint16_t FInternalDataType;
  TCalcSizeFunc FCalcLength;
  TCalcSizeFunc FCalcScale;

  // The dictionary key (database type, requested type) and its equality:
  // two fetch converters of one key differ when their ranges differ.
  uint16_t KeyA() const { return FDBType; }
  uint16_t KeyB() const { return FDestDataType; }
  bool SameKey(const TFetchConverter& other) const;
  // A length or scale of -1 matches any range.
  bool Matches(int32_t dbLength, int32_t dbScale) const;
};

// One converter pair: FGetDataConverter reads a stored value (source type) as
// the wanted type, FPutDataConverter writes a wanted-type value back.
class TOnDemandConverter {
 public:
  TOnDemandConverter(uint16_t sourceDataType, uint16_t destDataType, TConvertProcedure getDataConverter,
                     TConvertProcedure putDataConverter, TCalcSizeFunc calcLength = nullptr,
                     TCalcSizeFunc calcScale = nullptr);

  uint16_t FSourceDataType;
  uint16_t FDestDataType;
  TCalcSizeFunc FCalcLength;  // length of the wanted value from the stored length
  TCalcSizeFunc FCalcScale;   // scale of the wanted value from the stored scale
  TConvertProcedure FGetDataConverter;
  TConvertProcedure FPutDataConverter;

  std::unique_ptr<TOnDemandConverter> Clone() const;
  uint16_t KeyA() const { return FSourceDataType; }
  uint16_t KeyB() const { return FDestDataType; }
  bool SameKey(const TOnDemandConverter& other) const;
};

// The hash of a key of two 16-bit types; never 0 (0 marks an empty slot).
int32_t ConverterHashCode(uint16_t a, uint16_t b);

// An open-addressing hash table of owned converters keyed by two types.
// Its length is a power of two; it doubles before an insertion that would
// take the load above one half. Entries are never removed one by one, so of
// several entries of one key the first added is found first.
template <class T>
class TConverterDictionary {
 public:
  struct TConverterDictionaryItem {
    int32_t HashCode = 0;  // 0: empty slot
    std::unique_ptr<T> Value;
  };

  // A negative capacity raises EDataTypeMappingError "List capacity out of bounds".
  explicit TConverterDictionary(int32_t capacity);
  virtual ~TConverterDictionary() = default;
  TConverterDictionary(const TConverterDictionary&) = delete;
  TConverterDictionary& operator=(const TConverterDictionary&) = delete;

  int32_t Count() const { return FCount; }
  int32_t TableLength() const { return int32_t(FItems.size()); }
  int32_t GrowThreshold() const { return FGrowThreshold; }
  // Re-sizes the table for `capacity` entries; below Count() raises
  // "List capacity out of bounds".
  void SetCapacity(int32_t capacity);
  // Takes ownership; a key already present raises "List does not allow
  // duplicates" and leaves the table as it was.
  void Add(std::unique_ptr<T> value);
  // Frees every entry; the table keeps its length.
  void Clear();
  // Every entry in slot order.
  template <class Visit>
  void ForEach(Visit&& visit) const {
    for (const TConverterDictionaryItem& item : FItems)
      if (item.HashCode != 0) visit(*item.Value);
  }

 protected:
  virtual void ResizeTable(int32_t newLength);
  // The first entry, probing from the home slot of (a, b), that `match` accepts.
  template <class Match>
  T* Find(uint16_t a, uint16_t b, Match&& match) const {
    if (FItems.empty()) return nullptr;
    const int32_t hash = ConverterHashCode(a, b);
    const size_t mask = FItems.size() - 1;
    for (size_t i = size_t(hash) & mask;; i = (i + 1) & mask) {
      const TConverterDictionaryItem& item = FItems[i];
      if (item.HashCode == 0) return nullptr;
      if (item.HashCode == hash && match(*item.Value)) return item.Value.get();
    }
  }

 private:
  static int32_t LengthForCapacity(int32_t capacity);
  void Insert(TConverterDictionaryItem item);

  std::vector<TConverterDictionaryItem> FItems;
  int32_t FCount = 0;
  int32_t FGrowThreshold = 0;
};

class TFetchConverterDictionary : public TConverterDictionary<TFetchConverter> {
 public:
  using TConverterDictionary::TConverterDictionary;
  TFetchConverter* Find(uint16_t dbType, int32_t dbLength, int32_t dbScale, uint16_t destDataType) const;
};

class TOnDemandConverterDictionary : public TConverterDictionary<TOnDemandConverter> {
 public:
  using TConverterDictionary::TConverterDictionary;
  TOnDemandConverter* Find(uint16_t sourceDataType, uint16_t destDataType) const;
};

// Size and scale calculators of converter pairs.
struct TSizeConverters {
  static int32_t CopySize(int32_t value);
  static int32_t SizeX2(int32_t value);
  static int32_t SizeDiv2(int32_t value);
  static int32_t Size0(int32_t value);
  static int32_t Size20(int32_t value);
  static int32_t Size32(int32_t value);
  static int32_t GuidSize(int32_t value);
};

class TConverterManager {
 public:
  static constexpr int32_t FetchCapacity = 256;
  static constexpr int32_t OnDemandCapacity = 2048;

  // Builds both dictionaries and registers the general matrix.
  TConverterManager();
  virtual ~TConverterManager();
  TConverterManager(const TConverterManager&) = delete;
  TConverterManager& operator=(const TConverterManager&) = delete;

  // Default formats of mapping rules asking for dtDate, dtTime, and dtDateTime
  // or dtSQLTimeStamp; the base manager has none.
  virtual WideString DefaultDateFormat() const;
  virtual WideString DefaultTimeFormat() const;
  virtual WideString DefaultDateTimeFormat() const;
  // The hundreds of the database type codes the manager serves; 0 here.
  virtual int32_t GetDBProvider() const;

  // Fetch converters. `requiredDataType` is the type a rule asks for (the
  // key), `destDataType` the type the column is kept as (the same when not
  // given); ranges are open when not given.
  void AddFetchConverter(std::unique_ptr<TFetchConverter> fetchConverter);
  void AddFetchConverter(uint16_t dbType, uint16_t requiredDataType);
  void AddFetchConverter(uint16_t dbType, uint16_t requiredDataType, uint16_t destDataType,
                         TCalcSizeFunc calcLength = nullptr, TCalcSizeFunc calcScale = nullptr);
  void AddFetchConverter(uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax, int32_t dbScaleMin,
                         int32_t dbScaleMax, uint16_t requiredDataType);
  void AddFetchConverter(uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax, int32_t dbScaleMin,
                         int32_t dbScaleMax, uint16_t requiredDataType, uint16_t destDataType,
                         TCalcSizeFunc calcLength, TCalcSizeFunc calcScale);
  void ClearFetchMappers();

  void AddOnDemandConverter(std::unique_ptr<TOnDemandConverter> onDemandConverter);
  void AddOnDemandConverter(uint16_t sourceType, uint16_t destType, TConvertProcedure getDataConverter,
                            TConvertProcedure putDataConverter, TCalcSizeFunc calcLength = nullptr,
                            TCalcSizeFunc calcScale = nullptr);
  void ClearOnDemandConverters();
  // Copies every pair whose source is `fromDataType` as a pair whose source
  // is `toDataType` (a pair already there raises as a duplicate).
  void CloneOnDemandConverters(uint16_t fromDataType, uint16_t toDataType);

  // Never raise; null when nothing matches.
  TFetchConverter* DetectFetchConverter(uint16_t dbType, int32_t dbLength, int32_t dbScale,
                                        uint16_t destDataType) const;
  TOnDemandConverter* DetectOnDemandConverter(uint16_t sourceDataType, uint16_t destDataType) const;

  const TFetchConverterDictionary& FetchConverters() const { return *FFetchConverters; }
  const TOnDemandConverterDictionary& OnDemandConverters() const { return *FOnDemandConverters; }

 protected:
  // Adds the pair of (source, dest) with the converters of those names (see
  // ConverterMatrix.h) when both are built; answers whether it was added.
  bool AddNamedConverterPair(uint16_t sourceType, uint16_t destType, std::string_view getName,
                             std::string_view putName, TCalcSizeFunc calcLength = nullptr,
                             TCalcSizeFunc calcScale = nullptr);

  std::unique_ptr<TFetchConverterDictionary> FFetchConverters;
  std::unique_ptr<TOnDemandConverterDictionary> FOnDemandConverters;
};

}  // namespace tarnell
