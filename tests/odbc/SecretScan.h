// Looks for a secret in the whole memory of this process: every readable
// mapping, through /proc/self/mem (freed heap blocks included, which a sanitizer
// would not let the test read directly). The secret itself is kept masked, so
// the search leaves no copy of its own. Under AddressSanitizer a copy in the heap
// is attributed to the library whose code allocated its block.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
// AddressSanitizer's heap queries; absent (null) in a build without it.
size_t __asan_get_alloc_stack(void* addr, void** trace, size_t size, int* thread_id) __attribute__((weak));
void __asan_describe_address(void* addr) __attribute__((weak));
}

namespace tarnell::test {

// A random password of letters and digits, held only XOR-masked.
class TMaskedSecret {
 public:
  static constexpr size_t Length = 40;
  // A copy is found by the characters from this one on: an allocator writes its own
  // bookkeeping over the first 16 bytes of a block it is given back, and the rest of
  // the password is still there.
  static constexpr size_t SearchedFrom = 16;
  // ... up to this one: a copy cut short a few characters before the end (a
  // buffer a conversion outgrew while writing the text) is found as well.
  static constexpr size_t SearchedTo = 32;

  TMaskedSecret() {
    static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::random_device random;
    for (uint8_t& m : FMasked) m = static_cast<uint8_t>(kAlphabet[random() % (sizeof kAlphabet - 1)] ^ kMask);
  }
  char At(size_t i) const { return static_cast<char>(FMasked[i] ^ kMask); }

 private:
  static constexpr uint8_t kMask = 0x5A;
  std::array<uint8_t, Length> FMasked{};
};

// The forms a password takes: as an application gives it (UTF-8, UTF-16) and as
// LOGIN7 carries it (UTF-16 with each byte's nibbles swapped and XORed with 0xA5).
enum class TSecretForm { Utf8, Utf16, Login7 };

inline const char* SecretFormName(TSecretForm form) {
  switch (form) {
    case TSecretForm::Utf8: return "UTF-8";
    case TSecretForm::Utf16: return "UTF-16";
    case TSecretForm::Login7: return "LOGIN7";
  }
  return "?";
}

struct TSecretCopy {
  uintptr_t Address = 0;
  TSecretForm Form = TSecretForm::Utf8;
  std::string Mapping;    // the mapping's path or kind ("[heap]", "[stack]", "" for anonymous)
  std::string Allocator;  // the library whose code allocated the heap block, when known
  // The sanitizer's account of the block (allocation and free stacks) on stderr, when it runs.
  void Explain() const {
    if (__asan_describe_address != nullptr) __asan_describe_address(reinterpret_cast<void*>(Address));
  }
  std::string Describe() const {
    std::ostringstream text;
    text << SecretFormName(Form) << " copy (its tail) at 0x" << std::hex << Address << " in '" << Mapping << "'";
    if (!Allocator.empty()) text << ", allocated by " << Allocator;
    return text.str();
  }
};

class TSecretScanner {
 public:
  explicit TSecretScanner(const TMaskedSecret& secret) : FSecret(secret) {
    FBuffer = static_cast<uint8_t*>(mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~TSecretScanner() {
    explicit_bzero(FBuffer, kChunk);
    munmap(FBuffer, kChunk);
  }
  TSecretScanner(const TSecretScanner&) = delete;
  TSecretScanner& operator=(const TSecretScanner&) = delete;

  // Every copy of the secret in the process, in any of its forms.
  std::vector<TSecretCopy> Scan() {
    std::vector<TSecretCopy> copies;
    const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      uintptr_t start = 0, end = 0;
      char perms[5] = {};
      if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r') continue;
      const size_t path = line.find_first_of("/[");
      const std::string mapping = path == std::string::npos ? "" : line.substr(path);
      // The sanitizers' shadow memory (terabytes, no data of ours), the kernel's pages
      // and this scanner's own buffer are left out.
      if (end - start > (uintptr_t{1} << 30) || mapping == "[vvar]" || mapping == "[vsyscall]" ||
          start == reinterpret_cast<uintptr_t>(FBuffer))
        continue;
      ScanRegion(mem, start, end, mapping, copies);
    }
    close(mem);
    return copies;
  }

 private:
  static constexpr size_t kChunk = 1 << 20;
  static constexpr size_t kLongest = 2 * (TMaskedSecret::SearchedTo - TMaskedSecret::SearchedFrom);

  static uint8_t Scrambled(uint8_t b) { return static_cast<uint8_t>(((b << 4) | (b >> 4)) ^ 0xA5); }

  // The byte at `i` of the form's searched part, computed as it is compared.
  uint8_t Expected(TSecretForm form, size_t i) const {
    constexpr size_t from = TMaskedSecret::SearchedFrom;
    if (form == TSecretForm::Utf8) return static_cast<uint8_t>(FSecret.At(from + i));
    const uint8_t b = i % 2 == 0 ? static_cast<uint8_t>(FSecret.At(from + i / 2)) : 0;
    return form == TSecretForm::Utf16 ? b : Scrambled(b);
  }
  static size_t FormLength(TSecretForm form) {
    constexpr size_t searched = TMaskedSecret::SearchedTo - TMaskedSecret::SearchedFrom;
    return form == TSecretForm::Utf8 ? searched : 2 * searched;
  }

  void ScanRegion(int mem, uintptr_t start, uintptr_t end, const std::string& mapping,
                  std::vector<TSecretCopy>& copies) {
    // Chunks overlap by the longest form, so no copy is cut in two.
    for (uintptr_t at = start; at < end; at += kChunk - kLongest) {
      const size_t want = static_cast<size_t>(std::min<uintptr_t>(kChunk, end - at));
      const ssize_t got = pread(mem, FBuffer, want, static_cast<off_t>(at));
      if (got <= 0) {
        if (want < kChunk) break;
        continue;  // an unreadable stretch (a guard page): the next chunk
      }
      for (TSecretForm form : {TSecretForm::Utf8, TSecretForm::Utf16, TSecretForm::Login7}) {
        const size_t length = FormLength(form);
        const uint8_t first = Expected(form, 0);
        for (size_t i = 0; i + length <= static_cast<size_t>(got); ++i) {
          // Candidates by their first byte, then the rest compared.
          const void* next = std::memchr(FBuffer + i, first, static_cast<size_t>(got) - length + 1 - i);
          if (next == nullptr) break;
          i = static_cast<size_t>(static_cast<const uint8_t*>(next) - FBuffer);
          size_t j = 1;
          while (j < length && FBuffer[i + j] == Expected(form, j)) ++j;
          if (j < length) continue;
          // A copy the previous chunk's overlap already showed is not counted twice.
          const uintptr_t address = at + i;
          if (std::any_of(copies.begin(), copies.end(),
                          [&](const TSecretCopy& c) { return c.Address == address && c.Form == form; }))
            continue;
          copies.push_back({address, form, mapping, AllocatorOf(address)});
        }
      }
      if (want < kChunk) break;
    }
  }

  // The first library in the allocation stack of the heap block holding `address`
  // that is neither the C++ runtime nor the sanitizer: the code that wanted the block.
  // The C library when the stack shows nothing past it (its own buffers, such as a
  // file's stdio buffer, whose caller the sanitizer's unwinder cannot see).
  static std::string AllocatorOf(uintptr_t address) {
    if (__asan_get_alloc_stack == nullptr) return {};
    void* trace[32];
    int thread = 0;
    const size_t frames = __asan_get_alloc_stack(reinterpret_cast<void*>(address), trace, 32, &thread);
    std::string cLibrary;
    for (size_t i = 0; i < frames; ++i) {
      Dl_info info{};
      if (dladdr(trace[i], &info) == 0 || info.dli_fname == nullptr) continue;
      const std::string library = info.dli_fname;
      const std::string name = library.substr(library.rfind('/') + 1);
      if (library.find("libasan") != std::string::npos || library.find("libstdc++") != std::string::npos) continue;
      if (library.find("libc.so") != std::string::npos) {
        if (cLibrary.empty()) cLibrary = name;
        continue;
      }
      return name;
    }
    if (!cLibrary.empty()) return cLibrary;
    return frames == 0 ? std::string() : "?";
  }

  const TMaskedSecret& FSecret;
  uint8_t* FBuffer = nullptr;
};

}  // namespace tarnell::test
