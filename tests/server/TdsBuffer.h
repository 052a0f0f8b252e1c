// Little-endian byte writer and bounds-checked reader for TDS payloads.
#pragma once
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tds {

using Bytes = std::vector<uint8_t>;

// A malformed request from the client; the session answers it and closes.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends to one growing buffer, low byte first unless the name ends in "be": u16(0x1234) stores
// 34 12, u16be(0x1234) stores 12 34. A length not known in advance is written as a placeholder and
// filled in later with patchU16.
class TdsWriter {
 public:
  Bytes& bytes() { return buf_; }
  const Bytes& bytes() const { return buf_; }
  size_t size() const { return buf_.size(); }
  void clear() { buf_.clear(); }

  void u8(uint8_t v) { buf_.push_back(v); }
  void u16(uint16_t v) { le(v, 2); }
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }
  void u16be(uint16_t v) {
    u8(static_cast<uint8_t>(v >> 8));
    u8(static_cast<uint8_t>(v));
  }
  void u32be(uint32_t v) {
    u16be(static_cast<uint16_t>(v >> 16));
    u16be(static_cast<uint16_t>(v));
  }
  void raw(const void* p, size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
  }
  void raw(const Bytes& b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void utf16(std::u16string_view s) {
    for (char16_t c : s) u16(c);
  }
  // Length in characters (1 byte), then UTF-16 text.
  void bVarchar(std::u16string_view s) {
    // Count and text are cut at the same limit, so they agree: 300 units are written as the count
    // 255 and the first 255 units. The limit counts UTF-16 units and may fall between the halves
    // of a surrogate pair.
    u8(static_cast<uint8_t>(s.size() > 255 ? 255 : s.size()));
    utf16(s.substr(0, 255));
  }
  // Length in characters (2 bytes), then UTF-16 text.
  void usVarchar(std::u16string_view s) {
    u16(static_cast<uint16_t>(s.size() > 65535 ? 65535 : s.size()));
    utf16(s.substr(0, 65535));
  }
  void bVarbyte(const Bytes& b) {
    u8(static_cast<uint8_t>(b.size()));
    raw(b);
  }
  // Overwrites 2 bytes (little-endian) at an earlier position.
  void patchU16(size_t at, uint16_t v) {
    // Both bytes must already have been written; the buffer is not extended here.
    buf_[at] = static_cast<uint8_t>(v);
    buf_[at + 1] = static_cast<uint8_t>(v >> 8);
  }

 private:
  void le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  Bytes buf_;
};

// Reads forward over bytes it does not own, so the buffer must outlive the reader and every
// pointer from take. The position never passes the size, which keeps the subtraction in remaining
// and check from wrapping. Each read checks before it moves, so a ProtocolError leaves the
// position where it was.
class TdsReader {
 public:
  TdsReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  explicit TdsReader(const Bytes& b) : p_(b.data()), n_(b.size()) {}

  size_t pos() const { return pos_; }
  size_t size() const { return n_; }
  size_t remaining() const { return n_ - pos_; }
  void seek(size_t at) {
    // Seeking to exactly the end is allowed; the next read of a byte then throws.
    if (at > n_) throw ProtocolError("offset outside the message");
    pos_ = at;
  }
  void skip(size_t n) {
    check(n);
    pos_ += n;
  }
  uint8_t u8() {
    check(1);
    return p_[pos_++];
  }
  uint16_t u16() { return static_cast<uint16_t>(le(2)); }
  uint32_t u32() { return static_cast<uint32_t>(le(4)); }
  uint64_t u64() { return le(8); }
  uint16_t u16be() {
    check(2);
    uint16_t v = static_cast<uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  const uint8_t* take(size_t n) {
    check(n);
    // The result points into the message itself and is not a copy.
    const uint8_t* r = p_ + pos_;
    pos_ += n;
    return r;
  }
  std::u16string utf16(size_t chars) {
    const uint8_t* b = take(chars * 2);
    std::u16string s(chars, u'\0');
    for (size_t i = 0; i < chars; ++i) s[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    return s;
  }
  // UTF-16 text at an absolute offset/length (characters), as LOGIN7 stores them.
  std::u16string utf16At(size_t offset, size_t chars) const {
    // The position is neither used nor moved. Testing the offset first keeps n_ - offset from
    // wrapping: with 100 bytes and offset 90, 5 characters fit and 6 do not.
    if (offset > n_ || chars * 2 > n_ - offset) throw ProtocolError("string field outside the message");
    std::u16string s(chars, u'\0');
    for (size_t i = 0; i < chars; ++i)
      s[i] = static_cast<char16_t>(p_[offset + 2 * i] | (p_[offset + 2 * i + 1] << 8));
    return s;
  }

 private:
  void check(size_t n) const {
    // Written as a subtraction because pos_ + n could overflow for a huge n.
    if (n > n_ - pos_) throw ProtocolError("message too short");
  }
  uint64_t le(int n) {
    check(static_cast<size_t>(n));
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p_[pos_ + i]) << (8 * i);
    pos_ += static_cast<size_t>(n);
    return v;
  }
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

}  // namespace tds
