// The ASN.1 value tree: one THvLexemInfo node per field of a compiled
// description (THvASN1Compiler, HvASN1Compiler.h). Matching DER data against
// the tree records where each value lies in the data; building walks the tree
// and writes DER. THvASN1Reader and THvASN1Writer convert single values
// between DER content octets and program values.
//
// Reading takes a value from the parsed data; writing stores it for building.
// A value written is therefore not seen by a later read of the same node.
// Reading is lax where BER allows it (leading zero octets, the short length
// 0x80); building is always DER.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/KdDateUtils.h"
#include "core/KdStrings.h"
#include "core/MemoryStream.h"
#include "crypto/TdsUtils.h"

namespace tarnell {

enum class THvASN1DataType : uint8_t {
  dtAny,
  dtImplicitArray,
  dtChoice,
  dtBoolean,
  dtInteger,
  dtBit,
  dtOctetString,
  dtNull,
  dtObjectIdentifier,
  dtUTF8String,
  dtPrintableString,
  dtTeletexString,
  dtIA5String,
  dtUniversalString,
  dtBMPString,
  dtUTCTime,
  dtGeneralizedTime,
  dtSequence,
  dtSet
};

inline constexpr int kASN1DataTypeCount = 19;

// The universal tag byte of a type (0 for ANY, ARRAY and CHOICE).
uint8_t ASN1TagOf(THvASN1DataType type) noexcept;
// The description keyword of a type ("SEQ", "INT", ...).
std::string_view ASN1KeywordOf(THvASN1DataType type) noexcept;
// The first type whose tag byte is `tag` (0 gives dtAny), or kASN1DataTypeCount.
int ASN1TypeOfTag(int tag) noexcept;
// The type of a keyword, or kASN1DataTypeCount.
int ASN1TypeOfKeyword(std::string_view keyword) noexcept;

// The stored value of one node.
struct THvLexemData {
  THvASN1DataType FDataType = THvASN1DataType::dtAny;
  // Content octets for building, or a complete element when the node holds encoded data.
  Bytes FBuffer;
  // The parsed data (not owned).
  MemoryStream* FStream = nullptr;
  // Parsed: position of the first header octet; header octets (with an explicit
  // wrapper); content octets.
  int64_t FStartPos = 0;
  int64_t FOffset = 0;
  int64_t FSize = 0;
  int64_t FPreDefinedSize = 0;

  // The parsed content octets (empty without a stream).
  Bytes Content() const;
};

// Decodes the value of one node's data.
class THvASN1Reader {
 public:
  explicit THvASN1Reader(const THvLexemData* data) : FLexemData(data) {}
  // A standalone reader over a copy of `size` octets of `data` from `offset`.
  THvASN1Reader(const Bytes& data, int64_t offset, int64_t size, THvASN1DataType type);
  THvASN1Reader(const THvASN1Reader&) = delete;
  THvASN1Reader& operator=(const THvASN1Reader&) = delete;

  Bytes GetAsBytes() const;
  // UTF-8 text; see the type rules in the source.
  std::string GetAsString() const;
  WideString GetAsWideString() const;
  bool GetAsBoolean() const;
  int64_t GetAsInteger() const;
  // The magnitude without leading zero octets (at least one octet kept).
  Bytes GetAsBigInteger() const;
  std::string GetAsOID() const;
  // The time as written (UTC); 0 for an empty content.
  TDateTime GetAsUTCDateTime() const;
  // The same in the system's local time at that instant.
  TDateTime GetAsDateTime() const;

 private:
  THvASN1DataType Type() const { return FLexemData->FDataType; }
  Bytes Content() const;

  std::unique_ptr<THvLexemData> FOwned;
  std::unique_ptr<MemoryStream> FOwnedStream;
  const THvLexemData* FLexemData;
};

// Encodes values into one node's data (each call replaces the content octets).
class THvASN1Writer {
 public:
  explicit THvASN1Writer(THvLexemData* data) : FLexemData(data) {}
  // A standalone writer of the given type.
  explicit THvASN1Writer(THvASN1DataType type);
  THvASN1Writer(const THvASN1Writer&) = delete;
  THvASN1Writer& operator=(const THvASN1Writer&) = delete;

  void Init(THvASN1DataType type) { FLexemData->FDataType = type; }
  const Bytes& GetAsBytes() const { return FLexemData->FBuffer; }
  void SetAsBytes(const Bytes& value);
  void SetAsString(std::string_view value);
  void SetAsWideString(WideStringView value);
  void SetAsBoolean(bool value);
  // Non-negative values; a negative one is written in two's complement.
  void SetAsInteger(int64_t value);
  void SetAsBigInteger(const Bytes& value);
  void SetAsOID(std::string_view value);
  // From UTC / from the system's local time.
  void SetAsUTCDateTime(TDateTime value);
  void SetAsDateTime(TDateTime value);

 private:
  THvASN1DataType Type() const { return FLexemData->FDataType; }

  std::unique_ptr<THvLexemData> FOwned;
  THvLexemData* FLexemData;
};

// The DER content octets of an OID text (seCannotConvert for a malformed text).
Bytes EncodeOID(std::string_view oid);
// The dotted text of OID content octets (seWrongDataFormat for malformed content,
// an arc past 64 bits included).
std::string DecodeOID(const Bytes& content);

// One node of a compiled description.
class THvLexemInfo {
 public:
  THvLexemInfo();
  ~THvLexemInfo();
  THvLexemInfo(const THvLexemInfo&) = delete;
  THvLexemInfo& operator=(const THvLexemInfo&) = delete;

  THvASN1DataType DataType() const { return FLexemData.FDataType; }
  // Allowed only while the type is dtAny (else seDataTypeIsSet).
  void SetDataType(THvASN1DataType value);
  const std::string& Name() const { return FName; }
  bool IsNull() const { return FIsNull; }
  bool IsOptional() const { return FIsOptional; }
  bool IsImplicit() const { return FIsImplicit; }
  bool IsArray() const { return FIsArray; }
  int Identifier() const { return FIdentifier; }
  const std::string& TemplateOId() const { return FTemplateOId; }
  THvLexemInfo* Parent() const { return FParentLexemInfo; }

  // Values of an array node (SEQ[] / SET[]).
  THvLexemInfo& Values(int index) const;
  int ValueCount() const { return static_cast<int>(FArray.size()); }
  // Growing appends empty copies of this node's description; shrinking frees values.
  void SetValueCount(int value);

  int ElemCount() const { return static_cast<int>(FElems.size()); }
  THvLexemInfo& Elems(int index) const { return *FElems[index]; }

  // Depth-first search by name (case-insensitive); seLexemNotFound when absent.
  THvLexemInfo& LexemByName(std::string_view name) const;
  // LexemByName, then the chosen alternative of a CHOICE.
  THvLexemInfo& ValueByName(std::string_view name) const;
  THvLexemInfo& GetChoiceLexem();
  int ChoiceNo() const { return FChoiceNo; }
  void SetChoiceLexem(std::string_view name);

  // The element's complete encoding as parsed (header, explicit wrapper, content).
  Bytes EncodedData() const;
  // Stores a complete pre-encoded element to be copied when building.
  void SetEncodedData(const Bytes& value);
  bool IsEncodedData() const { return FIsEncodedData; }
  int64_t GetOffset() const { return FLexemData.FOffset; }
  int64_t Size() const { return FLexemData.FSize; }
  int64_t StartPos() const { return FLexemData.FStartPos; }
  void SetPreDefinedSize(int64_t value);

  Bytes AsBytes() const { return FDataReader.GetAsBytes(); }
  std::string AsString() const { return FDataReader.GetAsString(); }
  WideString AsWideString() const { return FDataReader.GetAsWideString(); }
  bool AsBoolean() const { return FDataReader.GetAsBoolean(); }
  int64_t AsInteger() const { return FDataReader.GetAsInteger(); }
  Bytes AsBigInteger() const { return FDataReader.GetAsBigInteger(); }
  std::string AsOID() const { return FDataReader.GetAsOID(); }
  TDateTime AsDateTime() const { return FDataReader.GetAsDateTime(); }
  TDateTime AsUTCDateTime() const { return FDataReader.GetAsUTCDateTime(); }
  void SetAsBytes(const Bytes& v);
  void SetAsString(std::string_view v);
  void SetAsWideString(WideStringView v);
  void SetAsBoolean(bool v);
  void SetAsInteger(int64_t v);
  void SetAsBigInteger(const Bytes& v);
  void SetAsOID(std::string_view v);
  void SetAsDateTime(TDateTime v);
  void SetAsUTCDateTime(TDateTime v);

  // The parsed slice of the stream (seInternalError for a value without a stream).
  THvStreamInfo& AsStreamInfo();

 private:
  friend class THvASN1Compiler;
  friend struct TASN1Matcher;
  friend struct TASN1Builder;
  friend struct TASN1DescriptionReader;

  // A copy of this node's description (flags, name, children), nothing set.
  std::unique_ptr<THvLexemInfo> CloneDescription(THvLexemInfo* parent) const;
  THvLexemInfo& AddElem();
  // Clears FIsNull here and on every ancestor.
  void MarkPresent();
  THvLexemInfo* FindByName(std::string_view name) const;
  // A new, unset description node with this node's own flags.
  std::unique_ptr<THvLexemInfo> CopyFlags(THvLexemInfo* parent) const;

  THvLexemData FLexemData;
  THvASN1Reader FDataReader;
  THvASN1Writer FDataWriter;
  std::unique_ptr<THvStreamInfo> FStreamInfo;
  THvLexemInfo* FParentLexemInfo = nullptr;
  int64_t FPreDefinedSize = 0;
  bool FIsEncodedData = false;
  bool FIsNull = true;
  int FIdentifier = 0;
  bool FIsImplicit = false;
  bool FIsOptional = false;
  bool FIsArray = false;
  int FChoiceNo = -1;
  std::string FName;
  std::string FTemplateOId;
  int64_t FCurPos = 0;
  std::vector<std::unique_ptr<THvLexemInfo>> FElems;
  std::vector<std::unique_ptr<THvLexemInfo>> FArray;
};

}  // namespace tarnell
