/*
 * Keeps two registries of converters in hash tables keyed by a pair of data types. A fetch
 * converter leads from a database type, limited by ranges of length and scale, to a destination
 * type; an on-demand converter carries the get and put procedures between two types. The manager
 * fills the on-demand table from the general matrix when it is built, and later additions pass
 * through the dictionary's Add, which refuses duplicates. The tables own the converters, so a
 * pointer from a Detect method is valid until that table is cleared or the manager is destroyed.
 */
#include "convert/ConverterManager.h"

#include "convert/ConverterMatrix.h"
#include "convert/DataConverterCatalog.h"

namespace tarnell {

namespace {

[[noreturn]] void RaiseCapacityError() { throw EDataTypeMappingError(u"List capacity out of bounds"); }

// A value of -1 means unknown and fits every range, and a limit of -1 leaves that side open. With
// min 5 and max -1, 7 and -1 fit while 3 does not.
bool InBounds(int32_t value, int32_t min, int32_t max) {
  return value == -1 || ((min == -1 || value >= min) && (max == -1 || value <= max));
}

}  // namespace

TFetchConverter::TFetchConverter(uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax, int32_t dbScaleMin,
                                 int32_t dbScaleMax, uint16_t destDataType, uint16_t internalDataType,
                                 TCalcSizeFunc calcLength, TCalcSizeFunc calcScale)
    : FDBType(dbType),
      FDBLengthMin(dbLengthMin),
      FDBLengthMax(dbLengthMax),
      FDBScaleMin(dbScaleMin),
      FDBScaleMax(dbScaleMax),
      FDestDataType(destDataType),
      FInternalDataType(internalDataType),
      FCalcLength(calcLength),
      FCalcScale(calcScale) {}

// Ranges are compared for equality, not overlap, so two converters for the same types with
// overlapping ranges can both be registered, and a length inside both gets just one of them. The
// internal data type is not part of the key.
bool TFetchConverter::SameKey(const TFetchConverter& other) const {
  return FDBType == other.FDBType && FDestDataType == other.FDestDataType && FDBLengthMin == other.FDBLengthMin &&
         FDBLengthMax == other.FDBLengthMax && FDBScaleMin == other.FDBScaleMin && FDBScaleMax == other.FDBScaleMax;
}

bool TFetchConverter::Matches(int32_t dbLength, int32_t dbScale) const {
  return InBounds(dbLength, FDBLengthMin, FDBLengthMax) && InBounds(dbScale, FDBScaleMin, FDBScaleMax);
}

TOnDemandConverter::TOnDemandConverter(uint16_t sourceDataType, uint16_t destDataType,
                                       TConvertProcedure getDataConverter, TConvertProcedure putDataConverter,
                                       TCalcSizeFunc calcLength, TCalcSizeFunc calcScale)
    : FSourceDataType(sourceDataType),
      FDestDataType(destDataType),
      FCalcLength(calcLength),
      FCalcScale(calcScale),
      FGetDataConverter(getDataConverter),
      FPutDataConverter(putDataConverter) {}

std::unique_ptr<TOnDemandConverter> TOnDemandConverter::Clone() const {
  return std::make_unique<TOnDemandConverter>(*this);
}

bool TOnDemandConverter::SameKey(const TOnDemandConverter& other) const {
  return FSourceDataType == other.FSourceDataType && FDestDataType == other.FDestDataType;
}

// The result must not be 0, because HashCode 0 marks an empty slot. Two 16-bit inputs keep h below
// 2^28, so adding 1 gives at least 1 and cannot wrap. For a = 1 and b = 2, h is 3 ^ 16 ^ 64 ^ 1024
// ^ 4096 = 5203 and the hash is 5204.
int32_t ConverterHashCode(uint16_t a, uint16_t b) {
  const uint32_t x = a, y = b;
  const uint32_t h = (x == 0 && y == 0) ? 42 : (x ^ y) ^ (y << 3) ^ (x << 6) ^ (y << 9) ^ (x << 12);
  return int32_t(((h & 0x7FFFFFFF) + 1) & 0x7FFFFFFF);
}

template <class T>
TConverterDictionary<T>::TConverterDictionary(int32_t capacity) {
  if (capacity < 0) RaiseCapacityError();
  if (capacity > 0) ResizeTable(LengthForCapacity(capacity));
}

// The smallest power of two of at least the capacity and 4, doubled once
// more when the capacity would fill more than three quarters of it.
template <class T>
int32_t TConverterDictionary<T>::LengthForCapacity(int32_t capacity) {
  // The limit keeps the doubling inside int32_t: a capacity of 2^28 ends at a length of 2^29.
  if (capacity > (1 << 28)) RaiseCapacityError();
  int32_t length = 4;
  while (length < capacity) length *= 2;
  // At least a quarter of the slots stays free for the requested capacity: 6 gets 8 slots (24 is
  // not above 24), while 7 gets 16 (28 is).
  if (int64_t(capacity) * 4 > int64_t(length) * 3) length *= 2;
  return length;
}

template <class T>
void TConverterDictionary<T>::SetCapacity(int32_t capacity) {
  if (capacity < FCount) RaiseCapacityError();
  const int32_t length = capacity == 0 ? 0 : LengthForCapacity(capacity);
  if (length != TableLength()) ResizeTable(length);
}

template <class T>
void TConverterDictionary<T>::ResizeTable(int32_t newLength) {
  std::vector<TConverterDictionaryItem> old = std::move(FItems);
  FItems.clear();
  FItems.resize(size_t(newLength));
  // Add doubles the table once half the slots are taken, which keeps probe runs short. With 8
  // slots the threshold is 4, so the fifth Add first resizes to 16.
  FGrowThreshold = newLength / 2;
  // A home slot depends on the table length, so each entry has to be placed anew. The entries are
  // moved and their number is unchanged, which is why FCount is left alone.
  for (TConverterDictionaryItem& item : old)
    if (item.HashCode != 0) Insert(std::move(item));
}

// Into the first empty slot from the item's home slot; the count is the caller's.
template <class T>
void TConverterDictionary<T>::Insert(TConverterDictionaryItem item) {
  // The mask stands in for a modulo and works because a non-empty table's length is a power of
  // two. Hash 5204 in 8 slots starts at slot 4 and, if that is taken, tries 5, 6, 7, 0 and so on.
  // The caller must ensure a free slot, or the loop would not end.
  const size_t mask = FItems.size() - 1;
  size_t i = size_t(item.HashCode) & mask;
  while (FItems[i].HashCode != 0) i = (i + 1) & mask;
  FItems[i] = std::move(item);
}

template <class T>
void TConverterDictionary<T>::Add(std::unique_ptr<T> value) {
  KD_ASSERT(value != nullptr, "No converter to add");
  const T& key = *value;
  // Checked before anything changes, so a refused duplicate leaves the table as it was; the
  // rejected converter is destroyed with its unique_ptr.
  if (Find(key.KeyA(), key.KeyB(), [&](const T& other) { return other.SameKey(key); }))
    throw EDataTypeMappingError(u"List does not allow duplicates");
  // An empty table has threshold 0, so the first Add lands here and gets 4 slots. Growing must
  // come before Insert, which relies on a free slot.
  if (FCount >= FGrowThreshold) ResizeTable(FItems.empty() ? 4 : TableLength() * 2);
  const int32_t hash = ConverterHashCode(key.KeyA(), key.KeyB());
  Insert(TConverterDictionaryItem{hash, std::move(value)});
  ++FCount;
}

template <class T>
void TConverterDictionary<T>::Clear() {
  // Destroys the converters but keeps the slots and the growth threshold, so refilling needs no
  // new growth up to the earlier size.
  for (TConverterDictionaryItem& item : FItems) item = TConverterDictionaryItem{};
  FCount = 0;
}

// The member templates are defined in this source file, so other files can link only to the
// instantiations named here; a further converter type needs its own line.
template class TConverterDictionary<TFetchConverter>;
template class TConverterDictionary<TOnDemandConverter>;

TFetchConverter* TFetchConverterDictionary::Find(uint16_t dbType, int32_t dbLength, int32_t dbScale,
                                                 uint16_t destDataType) const {
  // The hash covers the two types alone, so converters that differ just in their ranges share a
  // home slot, and Matches tells them apart. The types are compared too, since different pairs can
  // have equal hashes.
  return TConverterDictionary::Find(dbType, destDataType, [&](const TFetchConverter& c) {
    return c.FDBType == dbType && c.FDestDataType == destDataType && c.Matches(dbLength, dbScale);
  });
}

TOnDemandConverter* TOnDemandConverterDictionary::Find(uint16_t sourceDataType, uint16_t destDataType) const {
  return TConverterDictionary::Find(sourceDataType, destDataType, [&](const TOnDemandConverter& c) {
    return c.FSourceDataType == sourceDataType && c.FDestDataType == destDataType;
  });
}

int32_t TSizeConverters::CopySize(int32_t value) { return value; }
int32_t TSizeConverters::SizeX2(int32_t value) { return value * 2; }
int32_t TSizeConverters::SizeDiv2(int32_t value) { return value / 2; }
int32_t TSizeConverters::Size0(int32_t) { return 0; }
int32_t TSizeConverters::Size20(int32_t) { return 20; }
int32_t TSizeConverters::Size32(int32_t) { return 32; }
int32_t TSizeConverters::GuidSize(int32_t) { return 38; }

TConverterManager::TConverterManager()
    : FFetchConverters(std::make_unique<TFetchConverterDictionary>(FetchCapacity)),
      FOnDemandConverters(std::make_unique<TOnDemandConverterDictionary>(OnDemandCapacity)) {
  // A pair whose get or put name is not in the catalogue is skipped without an error, since the
  // result is ignored; a repeated pair would throw out of the constructor.
  for (const TMatrixPair& pair : GeneralConverterMatrix())
    AddNamedConverterPair(pair.Source, pair.Dest, pair.GetName, pair.PutName, pair.CalcLength, pair.CalcScale);
}

TConverterManager::~TConverterManager() = default;

WideString TConverterManager::DefaultDateFormat() const { return {}; }
WideString TConverterManager::DefaultTimeFormat() const { return {}; }
WideString TConverterManager::DefaultDateTimeFormat() const { return {}; }
int32_t TConverterManager::GetDBProvider() const { return 0; }

void TConverterManager::AddFetchConverter(std::unique_ptr<TFetchConverter> fetchConverter) {
  FFetchConverters->Add(std::move(fetchConverter));
}

void TConverterManager::AddFetchConverter(uint16_t dbType, uint16_t requiredDataType) {
  AddFetchConverter(dbType, -1, -1, -1, -1, requiredDataType, requiredDataType, nullptr, nullptr);
}

void TConverterManager::AddFetchConverter(uint16_t dbType, uint16_t requiredDataType, uint16_t destDataType,
                                          TCalcSizeFunc calcLength, TCalcSizeFunc calcScale) {
  AddFetchConverter(dbType, -1, -1, -1, -1, requiredDataType, destDataType, calcLength, calcScale);
}

void TConverterManager::AddFetchConverter(uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax,
                                          int32_t dbScaleMin, int32_t dbScaleMax, uint16_t requiredDataType) {
  AddFetchConverter(dbType, dbLengthMin, dbLengthMax, dbScaleMin, dbScaleMax, requiredDataType, requiredDataType,
                    nullptr, nullptr);
}

// Mind the names: requiredDataType becomes the converter's FDestDataType, the type that
// DetectFetchConverter searches by, while destDataType becomes its FInternalDataType. The shorter
// overloads pass -1 for limits they do not take, which leaves those ranges open.
void TConverterManager::AddFetchConverter(uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax,
                                          int32_t dbScaleMin, int32_t dbScaleMax, uint16_t requiredDataType,
                                          uint16_t destDataType, TCalcSizeFunc calcLength, TCalcSizeFunc calcScale) {
  AddFetchConverter(std::make_unique<TFetchConverter>(dbType, dbLengthMin, dbLengthMax, dbScaleMin, dbScaleMax,
                                                      requiredDataType, destDataType, calcLength, calcScale));
}

void TConverterManager::ClearFetchMappers() { FFetchConverters->Clear(); }

void TConverterManager::AddOnDemandConverter(std::unique_ptr<TOnDemandConverter> onDemandConverter) {
  FOnDemandConverters->Add(std::move(onDemandConverter));
}

void TConverterManager::AddOnDemandConverter(uint16_t sourceType, uint16_t destType,
                                             TConvertProcedure getDataConverter, TConvertProcedure putDataConverter,
                                             TCalcSizeFunc calcLength, TCalcSizeFunc calcScale) {
  AddOnDemandConverter(std::make_unique<TOnDemandConverter>(sourceType, destType, getDataConverter,
                                                            putDataConverter, calcLength, calcScale));
}

void TConverterManager::ClearOnDemandConverters() { FOnDemandConverters->Clear(); }

void TConverterManager::CloneOnDemandConverters(uint16_t fromDataType, uint16_t toDataType) {
  std::vector<const TOnDemandConverter*> sources;
  // The sources are collected first because adding inside ForEach would change the table while it
  // is being walked.
  FOnDemandConverters->ForEach([&](const TOnDemandConverter& c) {
    if (c.FSourceDataType == fromDataType) sources.push_back(&c);
  });
  // Clones are made first: adding may grow the table, but never frees an entry.
  for (const TOnDemandConverter* source : sources) {
    std::unique_ptr<TOnDemandConverter> clone = source->Clone();
    // The new source type must be set before the add, which hashes the key and checks it for
    // duplicates; unchanged, the clone would collide with its own source. If toDataType already
    // has a converter to the same destination, the add throws and the clones added before it
    // remain.
    clone->FSourceDataType = toDataType;
    AddOnDemandConverter(std::move(clone));
  }
}

TFetchConverter* TConverterManager::DetectFetchConverter(uint16_t dbType, int32_t dbLength, int32_t dbScale,
                                                         uint16_t destDataType) const {
  return FFetchConverters->Find(dbType, dbLength, dbScale, destDataType);
}

TOnDemandConverter* TConverterManager::DetectOnDemandConverter(uint16_t sourceDataType, uint16_t destDataType) const {
  return FOnDemandConverters->Find(sourceDataType, destDataType);
}

bool TConverterManager::AddNamedConverterPair(uint16_t sourceType, uint16_t destType, std::string_view getName,
                                              std::string_view putName, TCalcSizeFunc calcLength,
                                              TCalcSizeFunc calcScale) {
  const TConvertProcedure get = FindDataConverter(getName);
  const TConvertProcedure put = FindDataConverter(putName);
  // Both directions must resolve, so a pair with one unknown name adds nothing and returns false.
  if (!get || !put) return false;
  AddOnDemandConverter(sourceType, destType, get, put, calcLength, calcScale);
  return true;
}

}  // namespace tarnell
