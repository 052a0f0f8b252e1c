// Text encodings: strings to byte arrays and back.
//
// Shared objects, created by the encodings module and never freed by callers:
// ANSI (the process ANSI code page; also Default and ASCII, with no 7-bit
// restriction), Unicode (UTF-16 LE), BigEndianUnicode, UTF8 (no byte-order
// mark), and one cached CodePageEncoding per other code page (GetEncoding,
// safe under concurrent calls). Characters a page cannot encode become '?';
// decoding never fails (invalid input becomes U+FFFD or '?').
//
// 8-bit input strings (AnsiString) are text in the ANSI code page. Indexes
// are 0-based. The range forms of GetBytes write the encoded characters into
// `bytes` from `byteIndex` and answer the bytes written; encoded text that
// does not fit raises "Invalid buffer length".
#pragma once

#include <cstdint>

#include "core/KdCodePage.h"
#include "core/KdStrings.h"

namespace tarnell {

class Encoding {
 public:
  virtual ~Encoding() = default;
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  Bytes GetBytes(std::string_view ansi) const { return EncodeAnsi(ansi); }
  Bytes GetBytes(WideStringView text) const { return EncodeWide(text); }
  int GetBytes(std::string_view ansi, int charIndex, int charCount, Bytes& bytes, int byteIndex) const;
  int GetBytes(WideStringView text, int charIndex, int charCount, Bytes& bytes, int byteIndex) const;

  AnsiString GetAnsiString(const Bytes& bytes) const { return DecodeAnsi(bytes.data(), bytes.size()); }
  AnsiString GetAnsiString(const Bytes& bytes, int index, int count) const;
  AnsiString GetAnsiString(const uint8_t* data, size_t count) const { return DecodeAnsi(data, count); }
  WideString GetWideString(const Bytes& bytes) const { return DecodeWide(bytes.data(), bytes.size()); }
  WideString GetWideString(const Bytes& bytes, int index, int count) const;
  WideString GetWideString(const uint8_t* data, size_t count) const { return DecodeWide(data, count); }
  WideString GetString(const Bytes& bytes) const { return GetWideString(bytes); }
  WideString GetString(const Bytes& bytes, int index, int count) const { return GetWideString(bytes, index, count); }

  // Room for the bytes of `charCount` UTF-16 units, and the units of `byteCount` bytes.
  virtual int GetMaxByteCount(int charCount) const { return charCount; }
  virtual int GetMaxCharCount(int byteCount) const { return byteCount; }
  virtual uint32_t CodePage() const = 0;

  static const Encoding& ANSI();
  static const Encoding& Default() { return ANSI(); }
  static const Encoding& ASCII() { return ANSI(); }
  static const Encoding& Unicode();
  static const Encoding& BigEndianUnicode();
  static const Encoding& UTF8();
  // 1200 Unicode, 1201 BigEndianUnicode, 65001 UTF8, the ANSI code page ANSI,
  // any other the cached encoding of that page (EOSError when unsupported).
  static const Encoding& GetEncoding(uint32_t codePage);

  // Bytes re-encoded from one encoding to the other (a copy when they are the same).
  static Bytes Convert(const Encoding& src, const Encoding& dst, const Bytes& bytes);
  static Bytes Convert(const Encoding& src, const Encoding& dst, const Bytes& bytes, int index, int count);

 protected:
  Encoding() = default;
  virtual Bytes EncodeWide(WideStringView text) const = 0;
  // 8-bit text is taken as ANSI text.
  virtual Bytes EncodeAnsi(std::string_view ansi) const { return EncodeWide(AnsiToWide(ansi)); }
  virtual WideString DecodeWide(const uint8_t* data, size_t count) const = 0;
  virtual AnsiString DecodeAnsi(const uint8_t* data, size_t count) const { return WideToAnsi(DecodeWide(data, count)); }
};

// The process ANSI code page; 8-bit strings pass byte for byte.
class ANSIEncoding : public Encoding {
 public:
  int GetMaxByteCount(int charCount) const override;
  uint32_t CodePage() const override { return AnsiCodePage(); }

 protected:
  Bytes EncodeWide(WideStringView text) const override;
  Bytes EncodeAnsi(std::string_view ansi) const override;
  WideString DecodeWide(const uint8_t* data, size_t count) const override;
  AnsiString DecodeAnsi(const uint8_t* data, size_t count) const override;
};

// UTF-16 little-endian; an odd last byte is dropped when decoding.
class UnicodeEncoding : public Encoding {
 public:
  int GetMaxByteCount(int charCount) const override { return 2 * charCount; }
  int GetMaxCharCount(int byteCount) const override { return byteCount / 2; }
  uint32_t CodePage() const override { return CP_UTF16LE; }

 protected:
  Bytes EncodeWide(WideStringView text) const override;
  WideString DecodeWide(const uint8_t* data, size_t count) const override;
};

// UTF-16 big-endian.
class BigEndianUnicodeEncoding : public UnicodeEncoding {
 public:
  uint32_t CodePage() const override { return CP_UTF16BE; }

 protected:
  Bytes EncodeWide(WideStringView text) const override;
  WideString DecodeWide(const uint8_t* data, size_t count) const override;
};

class UTF8Encoding : public Encoding {
 public:
  int GetMaxByteCount(int charCount) const override { return 3 * charCount; }
  uint32_t CodePage() const override { return CP_UTF8; }

 protected:
  Bytes EncodeWide(WideStringView text) const override;
  WideString DecodeWide(const uint8_t* data, size_t count) const override;
};

// Any code page by number.
class CodePageEncoding : public Encoding {
 public:
  explicit CodePageEncoding(uint32_t codePage) : FCodePage(codePage) {}
  int GetMaxByteCount(int charCount) const override;
  uint32_t CodePage() const override { return FCodePage; }

 protected:
  Bytes EncodeWide(WideStringView text) const override;
  WideString DecodeWide(const uint8_t* data, size_t count) const override;

 private:
  uint32_t FCodePage;
};

}  // namespace tarnell
