// Server responses written by hand for the token reader's tests and bench:
// a builder of token streams (from the TDS layouts, not from our writers), a
// TDS 7 protocol that serves a recorded response from memory, cut into
// packets of a chosen payload size, and SQL batches written by hand.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sqlserver/Tds7Protocol.h"
#include "sqlserver/TdsCommandContext.h"

namespace tarnell::test {

inline Bytes LeBytes(uint64_t v, size_t count) {
  Bytes out;
  for (size_t i = 0; i < count; ++i, v >>= 8) out.push_back(static_cast<uint8_t>(v));
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Utf16(const std::u16string& s) {
  Bytes out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

inline Bytes BVar(const std::u16string& s) { return Cat({Bytes{static_cast<uint8_t>(s.size())}, Utf16(s)}); }
inline Bytes UsVar(const std::u16string& s) { return Cat({LeBytes(s.size(), 2), Utf16(s)}); }

// Latin1_General_CI_AS.
inline const Bytes LatinCollation = {0x09, 0x04, 0xD0, 0x00, 0x34};

// TYPE_INFO of the common column types.
namespace TypeInfo {
inline Bytes IntN(uint8_t size) { return {0x26, size}; }
inline Bytes Int4() { return {0x38}; }
inline Bytes BitN() { return {0x68, 1}; }
inline Bytes FltN(uint8_t size) { return {0x6D, size}; }
inline Bytes MoneyN(uint8_t size) { return {0x6E, size}; }
inline Bytes DateTimeN(uint8_t size) { return {0x6F, size}; }
inline Bytes Decimal(uint8_t precision, uint8_t scale) {
  const uint8_t size = precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
  return {0x6A, size, precision, scale};
}
inline Bytes Date() { return {0x28}; }
inline Bytes Time(uint8_t scale) { return {0x29, scale}; }
inline Bytes DateTime2(uint8_t scale) { return {0x2A, scale}; }
inline Bytes DateTimeOffset(uint8_t scale) { return {0x2B, scale}; }
inline Bytes Guid() { return {0x24, 16}; }
inline Bytes NVarChar(uint16_t chars) { return Cat({Bytes{0xE7}, LeBytes(chars * 2u, 2), LatinCollation}); }
inline Bytes VarChar(uint16_t size, const Bytes& collation = LatinCollation) {
  return Cat({Bytes{0xA7}, LeBytes(size, 2), collation});
}
inline Bytes NVarCharMax() { return Cat({Bytes{0xE7, 0xFF, 0xFF}, LatinCollation}); }
inline Bytes VarBinary(uint16_t size) { return Cat({Bytes{0xA5}, LeBytes(size, 2)}); }
inline Bytes VarBinaryMax() { return {0xA5, 0xFF, 0xFF}; }
inline Bytes Variant() { return Cat({Bytes{0x62}, LeBytes(8016, 4)}); }
inline Bytes NText() { return Cat({Bytes{0x63}, LeBytes(0x7FFFFFFE, 4), LatinCollation, Bytes{1}, UsVar(u"notes")}); }
}  // namespace TypeInfo

// Values as they follow a length prefix of their type.
namespace Value {
inline Bytes Null1() { return {0}; }       // one-byte length types
inline Bytes Null2() { return {0xFF, 0xFF}; }  // two-byte length types
inline Bytes IntN(int64_t v, uint8_t size) { return Cat({Bytes{size}, LeBytes(static_cast<uint64_t>(v), size)}); }
inline Bytes NVarChar(const std::u16string& s) { return Cat({LeBytes(s.size() * 2, 2), Utf16(s)}); }
inline Bytes VarBinary(const Bytes& b) { return Cat({LeBytes(b.size(), 2), b}); }
// A PLP value in chunks of the given sizes (the rest in one last chunk);
// `knownLength` false sends the "unknown length" total.
inline Bytes Plp(const Bytes& data, std::vector<size_t> chunks = {}, bool knownLength = true) {
  Bytes out = LeBytes(knownLength ? data.size() : ~uint64_t{0} - 1, 8);
  size_t at = 0;
  for (size_t size : chunks) {
    out = Cat({out, LeBytes(size, 4), Bytes(data.begin() + at, data.begin() + at + size)});
    at += size;
  }
  if (at < data.size()) out = Cat({out, LeBytes(data.size() - at, 4), Bytes(data.begin() + at, data.end())});
  return Cat({out, LeBytes(0, 4)});
}
inline Bytes PlpNull() { return LeBytes(~uint64_t{0}, 8); }
}  // namespace Value

struct Column {
  Bytes typeInfo;
  std::u16string name;
  uint32_t userType = 0;
  uint16_t flags = 0x0001;  // nullable
};

class Response {
 public:
  explicit Response(uint32_t tdsVersion = TdsVersions::TDS74) : version_(tdsVersion) {}

  Bytes bytes;

  Response& Raw(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  Response& ColMetadata(const std::vector<Column>& columns) {
    Raw(Cat({Bytes{0x81}, LeBytes(columns.size(), 2)}));
    for (const Column& c : columns)
      Raw(Cat({LeBytes(c.userType, UserTypeSize()), LeBytes(c.flags, 2), c.typeInfo, BVar(c.name)}));
    return *this;
  }
  Response& NoMetadata() { return Raw({0x81, 0xFF, 0xFF}); }
  Response& Row(const std::vector<Bytes>& values) {
    bytes.push_back(0xD1);
    for (const Bytes& v : values) Raw(v);
    return *this;
  }
  // NULL columns are left out of the values and marked in the bitmap.
  Response& NbcRow(const std::vector<std::optional<Bytes>>& values) {
    bytes.push_back(0xD2);
    Bytes bitmap((values.size() + 7) / 8, 0);
    for (size_t i = 0; i < values.size(); ++i)
      if (!values[i]) bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    Raw(bitmap);
    for (const auto& v : values)
      if (v) Raw(*v);
    return *this;
  }
  Response& DoneToken(uint8_t token, uint16_t status, uint16_t curCmd = 0, uint64_t count = 0) {
    return Raw(Cat({Bytes{token}, LeBytes(status, 2), LeBytes(curCmd, 2),
                    LeBytes(count, version_ < TdsVersions::TDS72 ? 4 : 8)}));
  }
  Response& Done(uint16_t status = 0, uint16_t curCmd = 0, uint64_t count = 0) {
    return DoneToken(0xFD, status, curCmd, count);
  }
  Response& ReturnStatus(int32_t value) { return Raw(Cat({Bytes{0x79}, LeBytes(static_cast<uint32_t>(value), 4)})); }
  // From TDS 7.2 the two bytes after the token are the ordinal; before, the length.
  Response& ReturnValue(uint16_t ordinal, const std::u16string& name, const Bytes& typeInfo, const Bytes& value,
                        uint32_t userType = 0) {
    const Bytes body = Cat({BVar(name), Bytes{1}, LeBytes(userType, UserTypeSize()), LeBytes(0, 2), typeInfo, value});
    return Raw(Cat({Bytes{0xAC}, LeBytes(ordinal, 2), body}));
  }
  Response& Message(uint8_t token, uint32_t number, uint8_t severity, const std::u16string& text) {
    return Token(token, Cat({LeBytes(number, 4), Bytes{1, severity}, UsVar(text), BVar(u"TARNELL-TEST"), BVar(u""),
                             LeBytes(3, version_ < TdsVersions::TDS72 ? 2 : 4)}));
  }
  Response& EnvChangeDatabase(const std::u16string& newName, const std::u16string& oldName) {
    return Token(0xE3, Cat({Bytes{1}, BVar(newName), BVar(oldName)}));
  }
  Response& Token(uint8_t token, const Bytes& body) { return Raw(Cat({Bytes{token}, LeBytes(body.size(), 2), body})); }

 private:
  size_t UserTypeSize() const { return version_ < TdsVersions::TDS72 ? 2 : 4; }
  uint32_t version_;
};

// A TDS 7 protocol that reads a recorded response from memory instead of a
// socket and swallows what is written. Messages of the server are recorded.
class ReplayProtocol : public TTDS7Protocol {
 public:
  explicit ReplayProtocol(int minor = 4) {
    SetProtocolVersion(7, minor);
    SetPacketSize(32767);
    FOnServerInfo = [this](const TTDSServerErrorContext& m, void*) { infos.push_back(m); };
    FOnServerError = [this](const std::vector<TTDSServerErrorContext>& messages, void*) {
      errorCalls.push_back(messages);
    };
    FOnSocketError = [](int32_t, const WideString&, void*) {};
  }

  // Packets of at most `payload` bytes (0: as large as the packet size allows).
  void Load(const Bytes& response, size_t payload = 0) {
    wire_.clear();
    position_ = 0;
    const size_t max = payload == 0 ? PacketSize() - HeaderSize : payload;
    size_t at = 0;
    uint8_t id = 1;
    do {
      const size_t n = std::min(max, response.size() - at);
      const bool last = at + n == response.size();
      const size_t length = n + HeaderSize;
      const Bytes header = {TdsPacketType::Reply, static_cast<uint8_t>(last ? 1 : 0), static_cast<uint8_t>(length >> 8),
                            static_cast<uint8_t>(length), 0, 0, id++, 0};
      wire_.insert(wire_.end(), header.begin(), header.end());
      wire_.insert(wire_.end(), response.begin() + at, response.begin() + at + n);
      at += n;
    } while (at < response.size());
  }
  // The wire bytes of the loaded response (packets and all).
  const Bytes& Wire() const { return wire_; }
  void LoadWire(const Bytes* wire) {
    external_ = wire;
    position_ = 0;
  }

  int ReadFromVio(uint8_t* buffer, int offset, int count) override {
    const Bytes& wire = external_ != nullptr ? *external_ : wire_;
    const size_t n = std::min(static_cast<size_t>(count), wire.size() - position_);
    std::memcpy(buffer + offset, wire.data() + position_, n);
    position_ += n;
    return static_cast<int>(n);
  }
  int WriteToVio(const uint8_t* buffer, int offset, int count) override {
    written.insert(written.end(), buffer + offset, buffer + offset + count);
    return count;
  }
  bool AllRead() const { return position_ == (external_ != nullptr ? external_->size() : wire_.size()); }

  std::vector<TTDSServerErrorContext> infos;
  std::vector<std::vector<TTDSServerErrorContext>> errorCalls;
  Bytes written;

 private:
  Bytes wire_;
  const Bytes* external_ = nullptr;
  size_t position_ = 0;
};

// Builds a SQL batch by hand (ALL_HEADERS with a transaction descriptor, then
// the text) in the context's write stream.
inline void WriteBatch(TTDSCommandContext& context, const std::u16string& text) {
  TTDSWriteMemoryStream& w = context.WriteStream();
  w.Reset();
  w.CheckBuffer(8);
  w.SkipWriteData(8);
  const Bytes headers = Cat({LeBytes(22, 4), LeBytes(18, 4), LeBytes(2, 2), Bytes(8, 0), LeBytes(1, 4)});
  w.Write(headers.data(), headers.size());
  w.WriteUnicodeString(text);
}

// Sends an (empty) SQL batch so that a response is due.
inline void StartRequest(TTDSCommandContext& context) {
  TTDSWriteMemoryStream& w = context.WriteStream();
  w.Reset();
  w.CheckBuffer(8);
  w.SkipWriteData(8);
  context.SendPacket(TdsPacketType::SQLBatch, 0);
}

// A cell read by the token reader: its first four bytes as an integer, or its UTF-16 text.
inline int32_t CellInt(const TTDSCellValue& cell) {
  int32_t v = 0;
  std::memcpy(&v, cell.Buf.data(), std::min<size_t>(4, cell.Buf.size()));
  return v;
}
inline std::u16string CellText(const TTDSCellValue& cell) {
  std::u16string s(cell.Buf.size() / 2, u'\0');
  std::memcpy(s.data(), cell.Buf.data(), s.size() * 2);
  return s;
}

}  // namespace tarnell::test
