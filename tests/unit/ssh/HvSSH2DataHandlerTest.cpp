// The SSH packet layer: padding, framing, MAC, encryption and compression,
// packets split over and merged in receives, and the refusals of bad input.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/CipherFactory.h"
#include "crypto/KdRandom.h"
#include "crypto/TdsUtils.h"
#include "ssh/HvSSH2DataHandler.h"

namespace tarnell {
namespace {

using SA = THvSymmetricAlgorithm;

class Collector : public TSsh2DataHandler {
 public:
  void OnPacket(const TSsh2Packet& packet) override {
    Payloads.emplace_back(packet.Data().begin(), packet.Data().begin() + packet.PayloadLength());
  }
  void OnError(const std::exception&) override {}
  void OnClosed() override {}
  std::vector<Bytes> Payloads;
};

// Both ends of one direction: the sender's packet and the receiver's handler
// with equal keys.
struct Direction {
  explicit Direction(SA cipher, bool mac = true, bool compress = false) {
    const Bytes key(CipherFactory::GetKeySize(cipher), 0x42), iv(CipherFactory::GetBlockSize(cipher), 0x17);
    Encryptor = CipherFactory::CreateCipher(cipher, key, iv);
    Receiver.SetCipher(CipherFactory::CreateCipher(cipher, key, iv),
                       mac ? CipherFactory::CreateHMAC(THvHMACAlgorithm::hmacSHA2_256, Bytes(32, 9)) : nullptr);
    if (mac) Mac = CipherFactory::CreateHMAC(THvHMACAlgorithm::hmacSHA2_256, Bytes(32, 9));
    if (compress) {
      Compressor = std::make_unique<THvZCompression>();
      Receiver.SetCompression(std::make_unique<THvZCompression>());
    }
  }
  Bytes Wire(const Bytes& payload) {
    TSsh2Packet p;
    p.InitWithPayload(payload.data(), static_cast<int>(payload.size()), GlobalRandom(), Sequence++, Compressor.get(),
                      Mac.get(), Encryptor.get());
    return Bytes(p.WireData(), p.WireData() + p.WireLength());
  }
  // Feeds `wire` in pieces of `step` bytes, as receives would deliver it.
  void Feed(const Bytes& wire, size_t step) {
    for (size_t at = 0; at < wire.size(); at += step) {
      const size_t n = std::min(step, wire.size() - at);
      Buffer.CheckAndRealloc(static_cast<int>(n));
      std::memcpy(Buffer.Data.data() + Buffer.WriteOffset, wire.data() + at, n);
      Buffer.WriteOffset += static_cast<int>(n);
      int need = 0;
      Receiver.OnData(Buffer, need);
    }
  }

  std::unique_ptr<TSymmetricAlgorithm> Encryptor;
  std::shared_ptr<IHashTransform> Mac;
  std::unique_ptr<IHvCompression> Compressor;
  Collector Receiver;
  TDataPacket Buffer;
  uint32_t Sequence = 0;
};

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

TEST(SshPacket, PaddingKeepsBlocksAndAtLeastFourBytes) {
  struct Case {
    int payload, block, padding, packetLength;
  } cases[] = {{5, 8, 6, 12}, {10, 16, 17, 28}, {0, 8, 11, 12}, {3, 8, 8, 12}, {4, 8, 7, 12}, {27, 16, 16, 44}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    std::unique_ptr<TSymmetricAlgorithm> cipher;
    if (c.block == 16) cipher = CipherFactory::CreateCipher(SA::saAES128_ctr, Bytes(16, 1), Bytes(16, 2));
    TSsh2Packet p;
    const Bytes payload = Pattern(static_cast<size_t>(c.payload));
    p.InitWithPayload(payload.data(), c.payload, GlobalRandom(), 0, nullptr, nullptr, cipher.get());
    EXPECT_EQ(p.WireLength(), c.packetLength + 4);
    EXPECT_EQ(p.WireLength() % c.block, 0);
    if (!cipher) {
      EXPECT_EQ(p.WireData()[4], c.padding);
      EXPECT_EQ((p.WireData()[2] << 8) | p.WireData()[3], c.packetLength);
    }
  }
}

// Every cipher the client offers (blowfish-cbc and cast128-cbc too, which
// sshd no longer has), byte by byte and two packets in one receive.
TEST(SshPacket, RoundTripsSplitAndMergedForEveryCipher) {
  for (SA cipher : {SA::saAES128_ctr, SA::saAES192_ctr, SA::saAES256_ctr, SA::saAES128_cbc, SA::saAES256_cbc,
                    SA::saTripleDES_cbc, SA::saBlowfish_cbc, SA::saCast128_cbc}) {
    SCOPED_TRACE(CipherFactory::CipherAlgorithmToSSH2Name(cipher));
    Direction d(cipher);
    const Bytes a = Pattern(1), b = Pattern(5000), c = Pattern(70000);
    d.Feed(d.Wire(a), 1);
    Bytes two = d.Wire(b);
    const Bytes third = d.Wire(c);
    two.insert(two.end(), third.begin(), third.end());
    d.Feed(two, two.size());
    ASSERT_EQ(d.Receiver.Payloads.size(), 3u);
    EXPECT_EQ(d.Receiver.Payloads[0], a);
    EXPECT_EQ(d.Receiver.Payloads[1], b);
    EXPECT_EQ(d.Receiver.Payloads[2], c);
  }
}

TEST(SshPacket, CompressedPayloadsRoundTrip) {
  Direction d(SA::saAES128_ctr, true, true);
  const Bytes big(100000, 'x'), mixed = Pattern(3000);
  d.Feed(d.Wire(big), 997);
  d.Feed(d.Wire(mixed), 4096);
  ASSERT_EQ(d.Receiver.Payloads.size(), 2u);
  EXPECT_EQ(d.Receiver.Payloads[0], big);
  EXPECT_EQ(d.Receiver.Payloads[1], mixed);
}

// A payload that would inflate past the packet limit is refused.
TEST(SshPacket, DecompressionIsCappedAtThePacketLimit) {
  Direction d(SA::saAES128_ctr, true, true);
  const Bytes bomb(kMaxSshPacketSize + 1, 0);
  // The sender compresses it into a small packet; the receiver must refuse it.
  try {
    d.Feed(d.Wire(bomb), 65536);
    FAIL() << "a payload past the limit was taken";
  } catch (const EHvError& e) {
    EXPECT_EQ(e.ErrorCode(), THvErrorCode::seInvalidPacketSize);
  }
}

Bytes PlainPacket(uint32_t length, uint8_t padding, size_t bodyBytes) {
  Bytes wire(5 + bodyBytes, 0);
  for (int i = 0; i < 4; ++i) wire[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  wire[4] = padding;
  return wire;
}

TEST(SshPacket, LengthLimits) {
  // The longest packet taken: packet_length 133,120.
  {
    Collector c;
    TDataPacket buf;
    const Bytes wire = PlainPacket(kMaxSshPacketSize, 8, kMaxSshPacketSize - 1);
    buf.CheckAndRealloc(static_cast<int>(wire.size()));
    std::memcpy(buf.Data.data() + buf.WriteOffset, wire.data(), wire.size());
    buf.WriteOffset += static_cast<int>(wire.size());
    int need = 0;
    c.OnData(buf, need);
    ASSERT_EQ(c.Payloads.size(), 1u);
    EXPECT_EQ(c.Payloads[0].size(), static_cast<size_t>(kMaxSshPacketSize - 9));
  }
  struct Case {
    uint32_t length;
    const char* text;
  } refused[] = {{kMaxSshPacketSize + 1, "Packet size 133121 is invalid"},
                 {0x7FFFFFFF, "Packet size 2147483647 is invalid"},
                 {0xFFFFFFFF, "Packet size 4294967295 is invalid"},
                 {0, "Packet size 0 is invalid"}};
  for (const Case& r : refused) {
    Collector c;
    TDataPacket buf;
    const size_t before = buf.Data.size();
    const Bytes wire = PlainPacket(r.length, 4, 16);
    std::memcpy(buf.Data.data() + buf.WriteOffset, wire.data(), wire.size());
    buf.WriteOffset += static_cast<int>(wire.size());
    int need = 0;
    try {
      c.OnData(buf, need);
      ADD_FAILURE() << r.length << " was taken";
    } catch (const EHvError& e) {
      EXPECT_EQ(e.ErrorCode(), THvErrorCode::seInvalidPacketSize);
      EXPECT_STREQ(e.what(), r.text);
    }
    EXPECT_EQ(buf.Data.size(), before) << "the receive buffer grew for a refused length";
  }
}

TEST(SshPacket, BadPaddingAndBadMacAreRefused) {
  {
    Collector c;
    TDataPacket buf;
    const Bytes wire = PlainPacket(12, 3, 11);
    std::memcpy(buf.Data.data() + buf.WriteOffset, wire.data(), wire.size());
    buf.WriteOffset += static_cast<int>(wire.size());
    int need = 0;
    try {
      c.OnData(buf, need);
      ADD_FAILURE() << "padding 3 was taken";
    } catch (const EHvError& e) {
      EXPECT_EQ(e.ErrorCode(), THvErrorCode::seInvalidPaddingSize);
      EXPECT_STREQ(e.what(), "Padding length 3 is invalid");
    }
  }
  Direction d(SA::saAES128_ctr);
  Bytes wire = d.Wire(Pattern(100));
  ASSERT_GT(wire.size(), 20u);
  wire[wire.size() - 1] ^= 1;
  try {
    d.Feed(wire, wire.size());
    FAIL() << "a wrong MAC was taken";
  } catch (const EHvError& e) {
    EXPECT_EQ(e.ErrorCode(), THvErrorCode::seHashVerificationNotCorrespond);
  }
}

}  // namespace
}  // namespace tarnell
