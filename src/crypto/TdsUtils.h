// The utilities of the cryptography and certificate library: its exception
// EHvError (a reason code beside the message text), copyable value objects and
// their owning list, stream slices and line I/O, hexadecimal text and the
// wildcard matcher.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/KdExceptions.h"
#include "core/KdObjectList.h"
#include "core/MemoryStream.h"
#include "crypto/TdsSSLConsts.h"

namespace tarnell {

// One argument of a formatted message: text (UTF-8) or an integer.
using HvFormatArg = std::variant<std::string_view, int64_t>;

// Fills "%s" and "%d" (and "%%") in order from `args`; a placeholder without an
// argument stays as written, surplus arguments are ignored.
std::string FormatHvText(std::string_view format, std::initializer_list<HvFormatArg> args);

class EHvError : public Exception {
 public:
  // A plain text; the code is seInternalError.
  explicit EHvError(std::string_view message);
  explicit EHvError(WideString message);
  // The fixed text of the code, placeholders unfilled.
  explicit EHvError(THvErrorCode code);
  // `message` formatted with `args`; callers pass the code's own text.
  static EHvError CreateFmt(std::string_view message, std::initializer_list<HvFormatArg> args, THvErrorCode code);

  // A copy with the same text and code, to hand an error to another thread.
  EHvError Clone() const { return *this; }
  THvErrorCode ErrorCode() const noexcept { return FErrorCode; }

 private:
  EHvError(WideString message, THvErrorCode code);
  THvErrorCode FErrorCode;
};

// Raises EHvError with the code's fixed text.
[[noreturn]] void RaiseHvError(THvErrorCode code);

// A copyable value object. Every subclass implements Clone and Assign; Assign
// first checks its source with CheckAssignSource.
class THvPersistent {
 public:
  virtual ~THvPersistent() = default;
  // A new object of the same class with the same contents.
  virtual std::unique_ptr<THvPersistent> Clone() const = 0;
  // Copies the contents of `source` into this object.
  virtual void Assign(const THvPersistent* source) = 0;
  virtual std::string_view ClassName() const = 0;

 protected:
  THvPersistent() = default;
  THvPersistent(const THvPersistent&) = default;
  THvPersistent& operator=(const THvPersistent&) = default;

  // `source` as the implementing class T, or seAssignError "Cannot assign a <source> to a <target>".
  template <class T>
  const T& CheckAssignSource(const THvPersistent* source) const {
    const auto* typed = dynamic_cast<const T*>(source);
    if (typed == nullptr) RaiseAssignError(source);
    return *typed;
  }
  [[noreturn]] void RaiseAssignError(const THvPersistent* source) const;
};

// An owning list of value objects. A typed list accepts only items of its item
// class (IsItemClass); an empty slot (null) is allowed and skipped by Assign.
class THvPersistentObjectList {
 public:
  THvPersistentObjectList() = default;
  THvPersistentObjectList(const THvPersistentObjectList&) = delete;
  THvPersistentObjectList& operator=(const THvPersistentObjectList&) = delete;
  virtual ~THvPersistentObjectList() = default;

  // Appends (after the class check) and returns the new index; the list takes ownership.
  int Add(std::unique_ptr<THvPersistent> item);
  void Insert(int index, std::unique_ptr<THvPersistent> item);
  THvPersistent* Items(int index) const { return FList.Items(index); }
  // Replaces the item at `index` (after the class check); the old item is freed.
  void SetItem(int index, std::unique_ptr<THvPersistent> item);
  void Delete(int index) { FList.Delete(index); }
  int Remove(const THvPersistent* item) { return FList.Remove(item); }
  void Clear() { FList.Clear(); }
  int IndexOf(const THvPersistent* item) const { return FList.IndexOf(item); }
  int Count() const { return FList.Count(); }

  // Clears this list and appends clones of the source's items (empty slots skipped).
  // A missing source is seInvalidInputArgs; the list itself changes nothing.
  virtual void Assign(const THvPersistentObjectList* source);

  // Raises seInvalidObjectClass when `item` is not of the item class.
  void CheckItemClass(const THvPersistent* item) const;

 protected:
  virtual bool IsItemClass(const THvPersistent& item) const { return true; }
  virtual std::string_view ItemClassName() const { return "THvPersistent"; }

 private:
  ObjectList<THvPersistent> FList;
};

// A slice of a stream; it does not own the stream.
class THvStreamInfo {
 public:
  THvStreamInfo(MemoryStream* stream, int64_t position, int64_t count) { Init(stream, position, count); }
  void Init(MemoryStream* stream, int64_t position, int64_t count);
  // A missing source is seInvalidInputArgs.
  void Assign(const THvStreamInfo* source);

  MemoryStream* Stream = nullptr;
  int64_t Position = 0;
  int64_t Count = 0;
};

class TStreamUtils {
 public:
  TStreamUtils() = delete;
  // One line from the position: the bytes before a line feed (which is consumed, not
  // returned; a carriage return before it stays) in the ANSI code page. At the end of
  // the stream, what was read so far.
  static WideString ReadLine(MemoryStream& stream);
  // The text in the ANSI code page, then a line feed.
  static void WriteLine(MemoryStream& stream, WideStringView text);
};

// Two lower-case hexadecimal digits per byte; the first character of `separator`
// (when there is one) between bytes.
WideString BytesToHex(const Bytes& bytes, WideStringView separator = {});
// ceil(n / 2) bytes from n characters (an odd first character alone gives the
// first byte; then pairs, high digit first). Characters between '0' and 'f' that
// are no digit count as 0; a pair with a character outside '0'..'f' stops the
// conversion (the rest stays 0). Returns the 1-based position after the last pair.
int HexToBytes(WideStringView text, Bytes& bytes);

// Case-sensitive wildcard match of the whole text: '*' and '%' match any run, '_'
// one character, '\' makes the next pattern character literal. This is not the
// certificate host-name matcher (that one follows RFC 6125: a wildcard there never
// spans a dot), so '*.example' matches 'a.b.example' here.
bool MatchesPattern(WideStringView text, WideStringView pattern);

}  // namespace tarnell
