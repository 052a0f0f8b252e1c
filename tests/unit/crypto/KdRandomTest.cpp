/*
 * Checks the random generator THvRandomLFSR: how seeds reach its register, how Random treats
 * counts and offsets, and whether one shared instance serves several threads. Seeding gives a
 * register that depends on the seed alone, yet the output still differs after equal seeds, so the
 * seeding tests compare registers and the others compare output. Tests on output rest on odds: a
 * false failure is possible in principle but far too rare to matter.
 */
#include "crypto/KdRandom.h"

#include <gtest/gtest.h>

#include <bit>
#include <sstream>
#include <thread>
#include <vector>

#include "CryptoTestUtil.h"

namespace tarnell {
namespace {

// Shows the register state after a seeding.
class InspectableRandom : public THvRandomLFSR {
 public:
  // Returns a copy, so a register saved before a later Randomize keeps its old content.
  Bytes Register() const { return Bytes(FRegister, FRegister + sizeof FRegister); }
};

TEST(Random, GeneratorsCreatedTogetherDiffer) {
  THvRandomLFSR a, b;
  Bytes x(64), y(64);
  a.Random(x, 0, 64);
  b.Random(y, 0, 64);
  EXPECT_NE(x, y);
}

TEST(Random, EqualSeedsDoNotGiveEqualOutput) {
  // A caller's seed is mixed in; the system's randomness is never replaced by it.
  InspectableRandom a;
  const Bytes seed = test::FromHex("00112233445566778899aabbccddeeff");
  a.Randomize(seed);
  Bytes first(32);
  a.Random(first, 0, 32);
  a.Randomize(seed);
  Bytes second(32);
  a.Random(second, 0, 32);
  EXPECT_NE(first, second);
}

TEST(Random, CountsAndOffsets) {
  THvRandomLFSR r;
  Bytes buffer(8, 0xAA);
  r.Random(buffer, 0, 0);
  // A zero or negative count is no error and leaves the buffer as it was.
  r.Random(buffer, 0, -5);
  EXPECT_EQ(buffer, Bytes(8, 0xAA));
  r.Random(buffer, 3, 1);
  EXPECT_EQ(buffer[0], 0xAA);
  EXPECT_EQ(buffer[4], 0xAA);
  Bytes one(1, 0);
  int changed = 0;
  // A single random byte is 0 once in 256 tries, so one draw proves nothing; sixteen zeros in a
  // row are practically impossible.
  for (int i = 0; i < 16; ++i) {
    r.Random(one, 0, 1);
    changed += one[0] != 0;
  }
  EXPECT_GT(changed, 0);
}

TEST(Random, SeedBytesFoldOntoTheRegisterByAddition) {
  InspectableRandom r;
  Bytes twenty(20);
  for (size_t i = 0; i < 20; ++i) twenty[i] = static_cast<uint8_t>(0x30 + 7 * i);
  Bytes folded(twenty.begin(), twenty.begin() + 16);
  // Bytes 16 to 19 wrap round onto bytes 0 to 3. For i = 0 that is 0x30 + 0xA0 = 0xD0, where an
  // exclusive or would give 0x90, so the test tells the two apart.
  for (size_t i = 0; i < 4; ++i) folded[i] = static_cast<uint8_t>(folded[i] + twenty[16 + i]);
  r.Randomize(twenty);
  const Bytes fromTwenty = r.Register();
  r.Randomize(folded);
  // Equality also shows that Randomize starts the register afresh; what the previous seed left
  // behind would otherwise show up here.
  EXPECT_EQ(r.Register(), fromTwenty);
  r.Randomize(Bytes(twenty.begin(), twenty.begin() + 16));
  // Without the last four bytes the register differs, so they do count.
  EXPECT_NE(r.Register(), fromTwenty);
}

TEST(Random, StreamSeedIsReadFromTheStart) {
  InspectableRandom r;
  std::stringstream stream("seed material of some length");
  // Moves the read position away from the start, so the registers match only if Randomize rewinds
  // the stream.
  stream.seekg(10);
  r.Randomize(stream);
  const Bytes fromStream = r.Register();
  r.Randomize(test::Ascii("seed material of some length"));
  EXPECT_EQ(r.Register(), fromStream);
}

TEST(Random, OutputLooksUniform) {
  // A coarse check (bounds far outside chance): the share of one bits in 64 KiB.
  THvRandomLFSR r;
  Bytes data(65536);
  r.Random(data, 0, static_cast<ptrdiff_t>(data.size()));
  size_t ones = 0;
  for (uint8_t b : data) ones += static_cast<size_t>(std::popcount(b));
  const double share = static_cast<double>(ones) / (data.size() * 8.0);
  // With 524288 bits the share has a standard deviation of about 0.0007, so these bounds lie some
  // 14 deviations from one half.
  EXPECT_GT(share, 0.49);
  EXPECT_LT(share, 0.51);
}

TEST(Random, SharedAcrossThreads) {
  auto& shared = GlobalRandom();
  std::vector<std::thread> threads;
  // The buffers exist at full size before a thread starts, and each thread writes to its own, so
  // the generator is the only thing they contend for.
  std::vector<Bytes> results(4, Bytes(256));
  for (size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&shared, &results, t] {
      for (int i = 0; i < 50; ++i) shared.Random(results[t], 0, 256);
    });
  for (auto& t : threads) t.join();
  EXPECT_NE(results[0], results[1]);
  EXPECT_EQ(&GlobalRandom(), &shared);
}

}  // namespace
}  // namespace tarnell
