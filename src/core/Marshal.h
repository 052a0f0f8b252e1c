// Little-endian numbers in byte arrays (BitConverter) and raw memory
// (Marshal), and block copies (Buffer). Plain memory moves without
// allocation; the byte-array forms check their ranges with KD_ASSERT (a
// caller's sizing mistake is an internal error, never a stray write).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/KdExceptions.h"
#include "core/KdStrings.h"

namespace tarnell {

namespace detail {
template <class T>
T Load(const void* p) noexcept {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}
template <class T>
void Store(void* p, T value) noexcept {
  std::memcpy(p, &value, sizeof value);
}
inline const uint8_t* At(const Bytes& bytes, int startIndex, size_t size) {
  KD_ASSERT(startIndex >= 0 && static_cast<size_t>(startIndex) + size <= bytes.size(), "Index out of range");
  return bytes.data() + startIndex;
}
}  // namespace detail

// This platform is little-endian, as the wire formats and record buffers expect.
static_assert(std::endian::native == std::endian::little);

struct BitConverter {
  static constexpr bool IsLittleEndian = true;

  template <class T>
  static Bytes GetBytes(T value) {
    static_assert(std::is_arithmetic_v<T>);
    Bytes bytes(sizeof value);
    detail::Store(bytes.data(), value);
    return bytes;
  }
  static double Int64BitsToDouble(int64_t bits) noexcept { return std::bit_cast<double>(bits); }
  static int64_t DoubleToInt64Bits(double value) noexcept { return std::bit_cast<int64_t>(value); }

  static double ToDouble(const Bytes& b, int i) { return detail::Load<double>(detail::At(b, i, 8)); }
  static float ToSingle(const Bytes& b, int i) { return detail::Load<float>(detail::At(b, i, 4)); }
  static int16_t ToInt16(const Bytes& b, int i) { return detail::Load<int16_t>(detail::At(b, i, 2)); }
  static uint16_t ToUInt16(const Bytes& b, int i) { return detail::Load<uint16_t>(detail::At(b, i, 2)); }
  static int32_t ToInt32(const Bytes& b, int i) { return detail::Load<int32_t>(detail::At(b, i, 4)); }
  static uint32_t ToUInt32(const Bytes& b, int i) { return detail::Load<uint32_t>(detail::At(b, i, 4)); }
  static int64_t ToInt64(const Bytes& b, int i) { return detail::Load<int64_t>(detail::At(b, i, 8)); }
  static double ToDouble(const void* p) noexcept { return detail::Load<double>(p); }
  static uint16_t ToUInt16(const void* p) noexcept { return detail::Load<uint16_t>(p); }
  static int32_t ToInt32(const void* p) noexcept { return detail::Load<int32_t>(p); }
  static int64_t ToInt64(const void* p) noexcept { return detail::Load<int64_t>(p); }
};

struct Marshal {
  // Blocks of the program's memory manager.
  static void* AllocHGlobal(size_t cb);
  static void* ReallocHGlobal(void* pv, size_t cb);
  static void FreeHGlobal(void* p) noexcept;
  // Frees memory that the COM-like layer's task allocator handed out.
  static void FreeCoTaskMem(void* p) noexcept { FreeHGlobal(p); }

  static uint8_t ReadByte(const void* ptr, ptrdiff_t ofs = 0) noexcept { return detail::Load<uint8_t>(Off(ptr, ofs)); }
  static int16_t ReadInt16(const void* ptr, ptrdiff_t ofs = 0) noexcept { return detail::Load<int16_t>(Off(ptr, ofs)); }
  static int32_t ReadInt32(const void* ptr, ptrdiff_t ofs = 0) noexcept { return detail::Load<int32_t>(Off(ptr, ofs)); }
  static int64_t ReadInt64(const void* ptr, ptrdiff_t ofs = 0) noexcept { return detail::Load<int64_t>(Off(ptr, ofs)); }
  static intptr_t ReadNativeInt(const void* ptr, ptrdiff_t ofs = 0) noexcept {
    return detail::Load<intptr_t>(Off(ptr, ofs));
  }
  static void* ReadIntPtr(const void* ptr, ptrdiff_t ofs = 0) noexcept { return detail::Load<void*>(Off(ptr, ofs)); }

  static void WriteByte(void* ptr, uint8_t v) noexcept { detail::Store(ptr, v); }
  static void WriteByte(void* ptr, ptrdiff_t ofs, uint8_t v) noexcept { detail::Store(Off(ptr, ofs), v); }
  static void WriteInt16(void* ptr, int16_t v) noexcept { detail::Store(ptr, v); }
  static void WriteInt16(void* ptr, ptrdiff_t ofs, int16_t v) noexcept { detail::Store(Off(ptr, ofs), v); }
  static void WriteInt32(void* ptr, int32_t v) noexcept { detail::Store(ptr, v); }
  static void WriteInt32(void* ptr, ptrdiff_t ofs, int32_t v) noexcept { detail::Store(Off(ptr, ofs), v); }
  static void WriteInt64(void* ptr, int64_t v) noexcept { detail::Store(ptr, v); }
  static void WriteInt64(void* ptr, ptrdiff_t ofs, int64_t v) noexcept { detail::Store(Off(ptr, ofs), v); }
  // Stores the double's 8 bytes.
  static void WriteInt64(void* ptr, double v) noexcept { detail::Store(ptr, v); }
  static void WriteNativeInt(void* ptr, intptr_t v) noexcept { detail::Store(ptr, v); }
  static void WriteNativeInt(void* ptr, ptrdiff_t ofs, intptr_t v) noexcept { detail::Store(Off(ptr, ofs), v); }
  static void WriteIntPtr(void* ptr, const void* v) noexcept { detail::Store(ptr, v); }
  static void WriteIntPtr(void* ptr, ptrdiff_t ofs, const void* v) noexcept { detail::Store(Off(ptr, ofs), v); }

  // Up to `len` characters, stopping early at a zero character; len < 0 reads
  // up to the terminating zero; a null ptr gives an empty string.
  static AnsiString PtrToStringAnsi(const void* ptr, int len = -1);
  static WideString PtrToStringUni(const void* ptr, int len = -1);
  // The address of the string's own characters (valid while it lives; never freed).
  static const char* StringToHGlobalAnsi(const AnsiString& s) noexcept { return s.c_str(); }
  static const char16_t* StringToHGlobalUni(const WideString& s) noexcept { return s.c_str(); }

  // `length` bytes between a byte array at `startIndex` and raw memory.
  static void Copy(const Bytes& bytes, int startIndex, void* destination, int length);
  static void Copy(const void* source, Bytes& bytes, int startIndex, int length);

 private:
  static const void* Off(const void* p, ptrdiff_t ofs) noexcept { return static_cast<const uint8_t*>(p) + ofs; }
  static void* Off(void* p, ptrdiff_t ofs) noexcept { return static_cast<uint8_t*>(p) + ofs; }
};

struct Buffer {
  // Copies `count` bytes from src + srcOffset to dst + dstOffset (offsets in
  // bytes); overlapping ranges are safe.
  static void BlockCopy(const void* src, size_t srcOffset, void* dst, size_t dstOffset, size_t count) noexcept {
    if (count) std::memmove(static_cast<uint8_t*>(dst) + dstOffset, static_cast<const uint8_t*>(src) + srcOffset, count);
  }
  // The array forms check that both ranges lie inside their arrays.
  template <class S, class D>
  static void BlockCopy(const std::vector<S>& src, size_t srcOffset, std::vector<D>& dst, size_t dstOffset,
                        size_t count) {
    static_assert(std::is_trivially_copyable_v<S> && std::is_trivially_copyable_v<D>);
    KD_ASSERT(srcOffset + count <= src.size() * sizeof(S) && dstOffset + count <= dst.size() * sizeof(D),
              "Index out of range");
    BlockCopy(src.data(), srcOffset, dst.data(), dstOffset, count);
  }
  static uint8_t GetByte(const void* p, size_t index) noexcept { return static_cast<const uint8_t*>(p)[index]; }
  static void SetByte(void* p, size_t index, uint8_t value) noexcept { static_cast<uint8_t*>(p)[index] = value; }
};

}  // namespace tarnell
