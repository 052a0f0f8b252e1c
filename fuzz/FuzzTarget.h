// One fuzz target per parser of outside input. A target is a function over
// one input that must never crash, hang or leak, whatever the bytes; the
// exceptions by which the parsers refuse bad input are part of that contract
// and are caught by the target itself.
//
// The same source builds two ways:
// - with TARNELL_LIBFUZZER (clang, -fsanitize=fuzzer): the target becomes the
//   executable's LLVMFuzzerTestOneInput, one executable per target;
// - otherwise it registers itself by name, and fuzz_replay runs a target over
//   every file of a saved corpus (the ASan test build, GCC, no clang needed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarnell::fuzz {

using TFuzzTarget = void (*)(const uint8_t* data, size_t size);

struct TFuzzRegistration {
  TFuzzRegistration(std::string_view name, TFuzzTarget target);
};

// The target registered under `name`, or nullptr.
TFuzzTarget FindFuzzTarget(std::string_view name);

// Inputs longer than this are cut: the parsers' cost grows with the input, and
// long inputs find nothing short ones do not.
inline constexpr size_t MaxFuzzInput = 64 * 1024;

}  // namespace tarnell::fuzz

#ifdef TARNELL_LIBFUZZER
#define TARNELL_FUZZ_TARGET(name)                                                    \
  static void FuzzOne_##name(const uint8_t* data, size_t size);                      \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {          \
    if (size <= ::tarnell::fuzz::MaxFuzzInput) FuzzOne_##name(data, size);           \
    return 0;                                                                        \
  }                                                                                  \
  static void FuzzOne_##name(const uint8_t* data, size_t size)
#else
#define TARNELL_FUZZ_TARGET(name)                                                              \
  static void FuzzOne_##name(const uint8_t* data, size_t size);                                \
  static const ::tarnell::fuzz::TFuzzRegistration FuzzRegistration_##name(#name, FuzzOne_##name); \
  static void FuzzOne_##name(const uint8_t* data, size_t size)
#endif
