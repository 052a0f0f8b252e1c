// Threads that start without the vector registers of the thread that made
// them.
#pragma once

#include <thread>
#include <utility>

namespace tarnell {

// Zeroes this thread's vector registers (SSE, AVX and AVX-512, as the
// processor has them; every one is caller-saved, so any call may). A new
// thread starts with a copy of its maker's registers, and the C library's
// copies leave the last bytes they moved there: a password copied just
// before a thread was made would reach the new thread, whose first save of
// its registers (the dynamic linker saves them all on the stack while it
// binds a function) leaves it in memory that no wipe of the maker's reaches.
void ClearVectorRegisters() noexcept;

// A thread running `f`, started without the caller's vector registers.
template <class F>
std::thread StartCleanThread(F&& f) {
  ClearVectorRegisters();
  return std::thread(std::forward<F>(f));
}

}  // namespace tarnell
