/*
 * Lays out one buffer for a set of parameters and moves values between the parameter objects and
 * that buffer. MakeParamBinding comes first, once per parameter: it picks the OLE DB type and size
 * and advances a common offset, so the areas follow one another. Plain values then go in through
 * WriteParamValue and come back through ReadParamValue, while bindings marked Streamed take
 * WriteStreamedParamValue and ReadStreamedParamValue. The streamed pair share a
 * TOLEDBParamStreams, which owns the streams written here and tells them from the provider's own.
 * A table-valued binding gets only its layout here.
 */
#include "oledb/OLEDBParamBuffer.h"

#include <cstdio>
#include <cstring>

#include "core/DataTypeCodes.h"
#include "core/KdFunctions.h"
#include "core/KdTimeStamp.h"
#include "oledb/OLEDBStream.h"
#include "oledb/OLEDBTypes.h"
#include "sqlserver/MSSQLConnection.h"

namespace tarnell {

using namespace com;

namespace {

constexpr size_t kFMTBCDTextSize = 68;
// An output value's length is unknown before execution, so its area has this fixed room. An
// input-output value must fit it too: 8000 characters of 8-bit text, or 3999 of wide text, since
// there the terminator comes out of the 8000 bytes.
constexpr size_t kOutputTextSize = 8000;

bool IsOutputImpl(TParamDirection direction) {
  return direction == TParamDirection::pdOutput || direction == TParamDirection::pdInputOutput ||
         direction == TParamDirection::pdResult;
}

// A direction left at pdUnknown counts as input, so a parameter nobody gave a direction still
// sends its value. pdInputOutput satisfies both tests, and pdResult only the output one.
bool IsInputImpl(TParamDirection direction) {
  return direction == TParamDirection::pdInput || direction == TParamDirection::pdInputOutput ||
         direction == TParamDirection::pdUnknown;
}

// The internal type an untyped parameter's value travels as.
uint16_t DataTypeOfValue(const Variant& value) {
  // Unsigned kinds mostly widen to a signed type that holds their range: a varWord of 65535
  // travels as a 32-bit integer and a varLongWord of 4294967295 as a 64-bit one. Kinds not listed,
  // an empty value among them, go as bytes if they are arrays and as wide text otherwise.
  switch (value.Type()) {
    case varSmallint:
    case varShortInt: return dtInt16;
    case varByte: return dtUInt8;
    case varWord:
    case varInteger: return dtInt32;
    case varLongWord:
    case varInt64:
    case varUInt64: return dtInt64;
    case varSingle: return dtSingle;
    case varDouble: return dtFloat;
    case varCurrency: return dtBCD;
    case varDate:
    case varSQLTimeStamp: return dtSQLTimeStamp;
    case varBoolean: return dtBool;
    case varFMTBcd: return dtFMTBCD;
    case varString: return dtAStr;
    default: return value.IsArray() ? dtVarBytes : dtWStr;
  }
}

// Only an array of bytes is taken as it is; any other value gives the bytes of its 8-bit text, so
// the string "12" yields the two bytes 0x31 0x32.
Bytes ValueBytes(const Variant& value) {
  if (VariantArray* array = value.Array(); array != nullptr && array->ElemType == varByte) return array->Data;
  const AnsiString text = value.AsAnsiString();
  return Bytes(text.begin(), text.end());
}

bool IsLargeType(uint16_t dataType) {
  return dataType == dtBlob || dataType == dtMemo || dataType == dtWideMemo || dataType == dtXml;
}

bool IsWideLargeType(uint16_t dataType) { return dataType == dtWideMemo || dataType == dtXml; }

// The form a parameter of an internal type is bound in: the OLE DB type and
// the bytes its value takes in the buffer.
void BindingForm(const TParamDesc& param, uint16_t dataType, TMSProvider provider, DBTYPE& type, size_t& size) {
  // The size covers the larger of the declared length and the present value, because the area
  // can't grow once the buffer is laid out. Output parameters ignore both and take the fixed room.
  const bool output = IsOutputImpl(param.GetParamType());
  const int32_t declared = param.GetSize();
  switch (dataType) {
    case dtAStr:
    case dtExtAStr:
    case dtMemo:
      type = DBTYPE_STR;
      // One byte is added for the terminator. A declared size of 50 gives 51 bytes, but a present
      // value of 60 characters raises that to 61; without a declared size the area has at least
      // 8000 bytes.
      size = output ? kOutputTextSize + 1
                    : std::max<size_t>(declared > 0 ? size_t(declared) + 1 : 8000,
                                       param.GetNull() ? 1 : param.GetValue().AsAnsiString().size() + 1);
      return;
    case dtWStr:
    case dtExtWStr:
    case dtWideMemo:
    case dtXml:
      type = DBTYPE_WSTR;
      // Sizes here are in bytes at two per character, terminator included: a declared 50 gives
      // 102, and a value of 60 characters gives 122, which WriteParamValue turns back into room
      // for 122 / 2 - 1 = 60.
      size = output ? kOutputTextSize
                    : std::max<size_t>(declared > 0 ? 2 * size_t(declared) + 2 : 16000,
                                       param.GetNull() ? 2 : 2 * param.GetValue().AsString().size() + 2);
      return;
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes:
    case dtBlob:
      type = DBTYPE_BYTES;
      // Bytes have no terminator, so the whole area is usable. With no declared size, a null or
      // empty value still gets one byte.
      size = output ? kOutputTextSize
                    : std::max<size_t>(declared > 0 ? size_t(declared) : 1,
                                       param.GetNull() ? 0 : ValueBytes(param.GetValue()).size());
      return;
    case dtExtended:
    case dtFMTBCD:
      // These numbers travel as text. WriteParamValue keeps one of the 68 bytes for the
      // terminator, so the text may have up to 67 bytes.
      type = DBTYPE_STR;
      size = kFMTBCDTextSize;
      return;
    case dtDate:
    case dtTime:
    case dtDateTime:
    case dtSQLTimeStamp:
      // The time-stamp form carries every date and time value whole.
      type = DBTYPE_DBTIMESTAMP;
      size = sizeof(DBTIMESTAMP);
      return;
    case dtGuid:
      type = DBTYPE_GUID;
      size = sizeof(GUID);
      return;
    default:
      type = InternalTypeToOLEDBType(dataType, param.GetSubDataType(), provider);
      // Only fixed-width types get a size here. A type with a variable length that reaches this
      // point raises an error naming the parameter, instead of being bound with a guessed size.
      switch (type) {
        case DBTYPE_I1:
        case DBTYPE_UI1: size = 1; return;
        case DBTYPE_I2:
        case DBTYPE_UI2:
        case DBTYPE_BOOL: size = 2; return;
        case DBTYPE_I4:
        case DBTYPE_UI4:
        case DBTYPE_R4: size = 4; return;
        case DBTYPE_I8:
        case DBTYPE_UI8:
        case DBTYPE_R8:
        case DBTYPE_CY: size = 8; return;
        default: break;
      }
      char text[96];
      std::snprintf(text, sizeof text, "ParamDesc - %s, Unknown DataType = %d", Utf16ToUtf8(param.GetName()).c_str(),
                    dataType);
      throw Exception(text);
  }
}

// Put and Get copy through memcpy, so a place in the byte buffer needs neither the alignment of T
// nor an object of that type already there. T must be trivially copyable.
template <class T>
void Put(uint8_t* at, const T& value) {
  std::memcpy(at, &value, sizeof(T));
}

template <class T>
T Get(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// A value of `length` characters or bytes where `room` of them fit: an error
// naming the parameter (the loader's column), since a cut value is lost data.
void CheckValueFits(const TParamDesc& param, size_t length, size_t room) {
  // Both counts are in the caller's unit: characters for wide text, bytes for the rest. A value
  // that fills the room exactly passes.
  if (length <= room) return;
  throw Exception("String or binary data would be truncated: the value of \"" + Utf16ToUtf8(param.GetName()) +
                  "\" has " + std::to_string(length) + " characters or bytes, " + std::to_string(room) + " fit");
}

// A large value comes as bytes, text or a large-value object; any other
// kind of value has no form to send it in.
void CheckLargeValue(const Variant& value) {
  const VariantArray* array = value.Array();
  const bool bytes = array != nullptr && array->ElemType == varByte;
  const bool blob = value.IsObject() && dynamic_cast<TBlob*>(value.Object()) != nullptr;
  if (!value.IsString() && !bytes && !blob) throw Exception("Unknown BLOB field type (must be varArray + varByte, varOleStr)");
}

// A large value's copy in the form its type is sent in: wide text as UTF-16,
// a memo's text as 8-bit text, bytes and anything else as ValueBytes gives them.
Ref<TBlob> CopyIntoBlob(const Variant& value, uint16_t dataType) {
  Ref<TBlob> blob = MakeShared<TBlob>(IsWideLargeType(dataType));
  // Wide text is written by its byte count, so "abc" becomes six bytes, while the same text for a
  // memo becomes three.
  if (IsWideLargeType(dataType)) {
    const WideString text = value.AsString();
    blob->Write(0, int64_t(text.size() * 2), text.data());
  } else {
    const Bytes bytes = ValueBytes(dataType == dtMemo ? Variant::FromAnsi(value.AsAnsiString()) : value);
    blob->Write(0, int64_t(bytes.size()), bytes.data());
  }
  return blob;
}

// A GUID from its text, with or without braces.
bool ParseGuidText(const WideString& text, GUID& guid) {
  TGuid parsed;
  // The parser is given the braced form, so braces are added when the text doesn't open with one.
  // On failure guid stays unchanged.
  if (!TryTextToGuid(text.starts_with(u"{") ? text : u"{" + text + u"}", parsed)) return false;
  guid = GuidFromCore(parsed);
  return true;
}

}  // namespace

uint16_t ParamDataType(const TParamDesc& param) {
  // An untyped parameter's type follows its present value, so it can change with the next value,
  // while a binding made earlier keeps the type it was given.
  return param.GetDataType() == dtUnknown ? DataTypeOfValue(param.GetValue()) : param.GetDataType();
}

bool IsOutputParam(TParamDirection direction) { return IsOutputImpl(direction); }

bool IsInputParam(TParamDirection direction) { return IsInputImpl(direction); }

TOLEDBParamBinding MakeParamBinding(const TParamDesc& param, TMSProvider provider, DBORDINAL ordinal, size_t& offset,
                                    bool streamLarge) {
  TOLEDBParamBinding binding;
  const uint16_t dataType = ParamDataType(param);
  // Checked before its size is taken from it; the writes check each later value.
  if (IsLargeType(dataType) && IsInputImpl(param.GetParamType()) && !param.GetNull()) CheckLargeValue(param.GetValue());
  if (dataType == dtTable) {
    binding.TableValued = true;
    binding.Binding.wType = DBTYPE_TABLE;
    binding.ValueSize = sizeof(IRowset*);
    // A table-valued parameter's area holds just a rowset pointer. WriteParamValue has no case for
    // it and would assert, so the caller has to fill it.
    binding.Object.iid = IRowset::Iid;
  } else if (IsLargeType(dataType) && (streamLarge || IsOutputImpl(param.GetParamType()))) {
    binding.Streamed = true;
    binding.Binding.wType = DBTYPE_IUNKNOWN;
    binding.ValueSize = sizeof(ISequentialStream*);
    binding.Object.iid = ISequentialStream::Iid;
    const TParamDirection direction = param.GetParamType();
    // Only an input-output value is both read and written through its stream; the other directions
    // ask for read access.
    binding.Object.dwFlags = IsInputImpl(direction) && IsOutputImpl(direction) ? STGM_READWRITE : STGM_READ;
  } else {
    BindingForm(param, dataType, provider, binding.Binding.wType, binding.ValueSize);
  }
  DBBINDING& b = binding.Binding;
  b.iOrdinal = ordinal;
  // Status, length and value are offsets from the start of the whole buffer, not of this area, so
  // every write and read below takes the buffer's first byte.
  b.obStatus = offset;
  b.obLength = offset + kAreaLength;
  b.obValue = offset + kAreaValue;
  b.dwPart = DBPART_VALUE | DBPART_LENGTH | DBPART_STATUS;
  // A table-valued parameter only ever goes in.
  b.eParamIO = binding.TableValued ? DBPARAMIO_INPUT : ParamDirectionToOLEDB(param.GetParamType());
  b.cbMaxLen = binding.ValueSize;
  // Rounding up keeps the next area aligned if this one started aligned. After the last parameter,
  // offset is the number of bytes the buffer needs.
  offset += AlignUp(kAreaValue + binding.ValueSize);
  return binding;
}

void WriteParamValue(const TParamDesc& param, const TOLEDBParamBinding& binding, uint8_t* buffer) {
  const DBBINDING& b = binding.Binding;
  uint8_t* status = buffer + b.obStatus;
  uint8_t* value = buffer + b.obValue;
  if (!IsInputImpl(param.GetParamType())) {
    // An output-only parameter has no value to send, so its value and length are left untouched.
    Put<DBSTATUS>(status, DBSTATUS_S_OK);
    return;
  }
  if (param.GetNull()) {
    // For a null the status alone counts; the value area keeps whatever the last write left there.
    Put<DBSTATUS>(status, DBSTATUS_S_ISNULL);
    return;
  }
  const Variant v = param.GetValue();
  if (IsLargeType(ParamDataType(param))) CheckLargeValue(v);
  // Only text and bytes record a length. The fixed-width types are described fully by their
  // binding.
  auto putLength = [&](size_t bytes) { Put<DBLENGTH>(buffer + b.obLength, bytes); };
  switch (b.wType) {
    case DBTYPE_I1: Put<int8_t>(value, static_cast<int8_t>(v.AsInteger())); break;
    case DBTYPE_UI1: Put<uint8_t>(value, static_cast<uint8_t>(v.AsInteger())); break;
    case DBTYPE_I2: Put<int16_t>(value, static_cast<int16_t>(v.AsInteger())); break;
    case DBTYPE_UI2: Put<uint16_t>(value, static_cast<uint16_t>(v.AsInteger())); break;
    case DBTYPE_I4: Put<int32_t>(value, static_cast<int32_t>(v.AsInt64())); break;
    case DBTYPE_UI4: Put<uint32_t>(value, static_cast<uint32_t>(v.AsInt64())); break;
    case DBTYPE_I8: Put<int64_t>(value, v.AsInt64()); break;
    case DBTYPE_UI8: Put<uint64_t>(value, v.AsUInt64()); break;
    case DBTYPE_R4: Put<float>(value, static_cast<float>(v.AsDouble())); break;
    case DBTYPE_R8: Put<double>(value, v.AsDouble()); break;
    // Currency stays an integer count of ten-thousandths, so 12.34 is stored as 123400 without
    // passing through floating point.
    case DBTYPE_CY: Put<int64_t>(value, v.AsCurrency()); break;
    case DBTYPE_BOOL: Put<VARIANT_BOOL>(value, v.AsBoolean() ? VARIANT_TRUE : VARIANT_FALSE); break;
    // The time stamp is copied byte for byte into an area sized for DBTIMESTAMP, so the two
    // structures must keep the same layout.
    case DBTYPE_DBTIMESTAMP: Put<TSQLTimeStamp>(value, v.AsSQLTimeStamp()); break;
    case DBTYPE_GUID: {
      GUID guid;
      if (!ParseGuidText(v.AsString(), guid)) throw EConvertError("Invalid GUID value: " + Utf16ToUtf8(v.AsString()));
      Put(value, guid);
      break;
    }
    case DBTYPE_STR: {
      // The decimal types are written as UTF-8 of their text, and ReadParamValue decodes them the
      // same way. Both places must change together.
      const AnsiString text = ParamDataType(param) == dtFMTBCD || ParamDataType(param) == dtExtended
                                  ? Utf16ToUtf8(v.AsString())
                                  : v.AsAnsiString();
      // The check comes before the copy because the area was sized for an earlier value. Without
      // it, a longer value would run into the next parameter's area.
      CheckValueFits(param, text.size(), binding.ValueSize - 1);
      std::memcpy(value, text.data(), text.size());
      putLength(text.size());
      break;
    }
    case DBTYPE_WSTR: {
      const WideString text = v.AsString();
      CheckValueFits(param, text.size(), binding.ValueSize / 2 - 1);
      std::memcpy(value, text.data(), text.size() * 2);
      putLength(text.size() * 2);
      break;
    }
    case DBTYPE_BYTES: {
      const Bytes bytes = ValueBytes(v);
      CheckValueFits(param, bytes.size(), binding.ValueSize);
      if (!bytes.empty()) std::memcpy(value, bytes.data(), bytes.size());
      putLength(bytes.size());
      break;
    }
    default: KD_ASSERT(false, "unbound parameter type");
  }
  // The status is written last, so a conversion or length error raised above leaves the old status
  // in place.
  Put<DBSTATUS>(status, DBSTATUS_S_OK);
}

void WriteStreamedParamValue(const TParamDesc& param, const TOLEDBParamBinding& binding, uint8_t* buffer,
                             TOLEDBParamStreams& keep) {
  const DBBINDING& b = binding.Binding;
  // Pointer and length are cleared first, so a null or output-only parameter never carries a
  // stream pointer left from an earlier execution.
  Put<ISequentialStream*>(buffer + b.obValue, nullptr);
  Put<DBLENGTH>(buffer + b.obLength, 0);
  if (IsInputImpl(param.GetParamType()) && param.GetNull()) {
    Put<DBSTATUS>(buffer + b.obStatus, DBSTATUS_S_ISNULL);
    return;
  }
  Put<DBSTATUS>(buffer + b.obStatus, DBSTATUS_S_OK);
  if (!IsInputImpl(param.GetParamType())) return;
  const uint16_t dataType = ParamDataType(param);
  const Variant value = param.GetValue();
  CheckLargeValue(value);
  // A large-value object is shared and read directly, without a copy. CheckLargeValue has already
  // refused objects of other classes, so the cast gives a TBlob here.
  Ref<TBlob> blob = value.IsObject() ? Ref<TBlob>::Share(dynamic_cast<TBlob*>(value.Object())) : Ref<TBlob>();
  // Any other value is read from a copy.
  if (!blob) blob = CopyIntoBlob(value, dataType);
  auto* stream = new TOLEDBStream(blob.Get(), nullptr);
  // keep takes over the reference that new created, and the buffer gets a bare pointer. The
  // streams and blobs in keep must therefore outlive the execution that reads them.
  keep.Streams.push_back(ComPtr<ISequentialStream>::Attach(stream));
  keep.Blobs.push_back(std::move(blob));
  Put<ISequentialStream*>(buffer + b.obValue, stream);
  Put<DBLENGTH>(buffer + b.obLength, static_cast<DBLENGTH>(stream->Size()));
}

HRESULT ReadStreamedParamValue(TParamDesc& param, const TOLEDBParamBinding& binding, uint8_t* buffer,
                               const TOLEDBParamStreams& keep) {
  const DBBINDING& b = binding.Binding;
  auto* stream = Get<ISequentialStream*>(buffer + b.obValue);
  // If the pointer is still a stream written here, the provider returned none of its own. The
  // parameter keeps its value, and keep remains the owner, so nothing is released.
  if (keep.Holds(stream)) return S_OK;
  // The provider's stream is ours to release from here on, read or not.
  ComPtr<ISequentialStream> owned = ComPtr<ISequentialStream>::Attach(stream);
  // The pointer is removed from the buffer because owned now releases it; a second read would
  // otherwise release the same stream again.
  Put<ISequentialStream*>(buffer + b.obValue, nullptr);
  // A missing stream counts as null, even when the status doesn't say so.
  if (Get<DBSTATUS>(buffer + b.obStatus) == DBSTATUS_S_ISNULL || !owned) {
    param.SetNull(true);
    return S_OK;
  }
  const uint16_t dataType = ParamDataType(param);
  Ref<TBlob> blob = MakeShared<TBlob>(IsWideLargeType(dataType));
  // A failed read is returned as its HRESULT and leaves the parameter's old value; owned still
  // releases the stream.
  if (const HRESULT hr = ReadStreamInto(owned.Get(), *blob); Failed(hr)) return hr;
  // The result takes the form of the parameter's type: a byte array for dtBlob, wide text for
  // dtWideMemo and dtXml, 8-bit text for dtMemo.
  if (dataType == dtBlob) param.SetValue(Variant::FromBytes(blob->AsBytes()));
  else if (IsWideLargeType(dataType)) param.SetValue(Variant(blob->AsWideString()));
  else param.SetValue(Variant::FromAnsi(blob->AsAnsiString()));
  return S_OK;
}

void ReadParamValue(TParamDesc& param, const TOLEDBParamBinding& binding, const uint8_t* buffer) {
  const DBBINDING& b = binding.Binding;
  const uint8_t* value = buffer + b.obValue;
  const DBSTATUS status = Get<DBSTATUS>(buffer + b.obStatus);
  if (status == DBSTATUS_S_ISNULL) {
    param.SetNull(true);
    return;
  }
  // A provider reports the full length even when it had to cut the value, so the text and byte
  // cases below limit it to ValueSize before copying. For fixed-width types it isn't used.
  const size_t length = static_cast<size_t>(Get<DBLENGTH>(buffer + b.obLength));
  switch (b.wType) {
    case DBTYPE_I1: param.SetValue(Variant(Get<int8_t>(value))); break;
    case DBTYPE_UI1: param.SetValue(Variant(Get<uint8_t>(value))); break;
    case DBTYPE_I2: param.SetValue(Variant(Get<int16_t>(value))); break;
    case DBTYPE_UI2: param.SetValue(Variant(Get<uint16_t>(value))); break;
    case DBTYPE_I4: param.SetValue(Variant(Get<int32_t>(value))); break;
    case DBTYPE_UI4: param.SetValue(Variant(Get<uint32_t>(value))); break;
    case DBTYPE_I8: param.SetValue(Variant(Get<int64_t>(value))); break;
    case DBTYPE_UI8: param.SetValue(Variant(Get<uint64_t>(value))); break;
    case DBTYPE_R4: param.SetValue(Variant(Get<float>(value))); break;
    case DBTYPE_R8: param.SetValue(Variant(Get<double>(value))); break;
    case DBTYPE_CY: param.SetValue(Variant::FromCurrency(Get<int64_t>(value))); break;
    // Any value other than VARIANT_FALSE counts as true, so the test doesn't depend on the
    // provider returning exactly VARIANT_TRUE, which is -1.
    case DBTYPE_BOOL: param.SetValue(Variant(Get<VARIANT_BOOL>(value) != VARIANT_FALSE)); break;
    case DBTYPE_DBTIMESTAMP: param.SetValue(Variant(Get<TSQLTimeStamp>(value))); break;
    case DBTYPE_GUID: param.SetValue(Variant(GuidToString(Get<GUID>(value)))); break;
    case DBTYPE_STR: {
      const size_t n = std::min(length, binding.ValueSize);
      const std::string text(reinterpret_cast<const char*>(value), n);
      if (ParamDataType(param) == dtFMTBCD || ParamDataType(param) == dtExtended)
        param.SetValue(Variant(Utf8ToUtf16(text)));
      else
        param.SetValue(Variant::FromAnsi(text));
      break;
    }
    case DBTYPE_WSTR: {
      // The length is in bytes and is halved to characters: 10 bytes give a string of 5.
      const size_t n = std::min(length, binding.ValueSize) / 2;
      WideString text(n, u'\0');
      std::memcpy(text.data(), value, n * 2);
      param.SetValue(Variant(text));
      break;
    }
    case DBTYPE_BYTES: param.SetValue(Variant::FromBytes(value, std::min(length, binding.ValueSize))); break;
    default: KD_ASSERT(false, "unbound parameter type");
  }
}

}  // namespace tarnell
