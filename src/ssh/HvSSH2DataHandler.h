// The SSH binary packet protocol (RFC 4253 section 6): one packet built for
// sending (compression, random padding, MAC in encrypt-and-MAC order,
// encryption) and the receive side that assembles packets from socket data,
// decrypting and checking them in place in the receive buffer.
#pragma once

#include <cstdint>
#include <memory>

#include "core/KdStrings.h"
#include "crypto/HvZCompression.h"
#include "crypto/KdCipher.h"
#include "crypto/KdHash.h"

namespace tarnell {

class THvRandom;

// The largest packet taken (packet_length, and the bytes still needed for
// one packet and its MAC); RFC 4253 asks for at least 35,000.
constexpr int kMaxSshPacketSize = 133120;

// The growable receive buffer. The four bytes before ReadOffset are always
// free: the MAC check writes the incoming sequence number there.
class TDataPacket {
 public:
  TDataPacket() : Data(264192) {}
  void CheckAndRealloc(int count);
  void ReduceBuffer();
  bool HasUnreadData() const { return ReadOffset < WriteOffset; }
  int Unread() const { return WriteOffset - ReadOffset; }
  int Free() const { return static_cast<int>(Data.size()) - WriteOffset; }

  Bytes Data;
  int ReadOffset = 4;
  int WriteOffset = 4;
};

class TDataHandler {
 public:
  virtual ~TDataHandler() = default;
  virtual void OnData(TDataPacket& data, int& needBytes) = 0;
  virtual void OnError(const std::exception& e) = 0;
  virtual void OnClosed() = 0;
};

// One packet: built (bytes 0-3 the sequence number for the MAC, then the
// wire image) or parsed (the payload alone from offset 0).
class TSsh2Packet {
 public:
  void InitWithPayload(const uint8_t* payload, int count, THvRandom& random, uint32_t sequence,
                       IHvCompression* compress, IHashTransform* mac, TSymmetricAlgorithm* cipher);
  // The wire image: FData from offset 4, FPacketLength - 4 bytes.
  const uint8_t* WireData() const { return FData.data() + 4; }
  int WireLength() const { return FPacketLength - 4; }

  void InitFromStream(Bytes& buf, int offset, uint32_t sequence, IHvCompression* decompress, IHashTransform* mac,
                      TSymmetricAlgorithm* cipher);
  const Bytes& Data() const { return FData; }
  int PayloadLength() const { return FPayloadLength; }

 private:
  void Inflate(const Bytes& buf, int offset, int count, IHvCompression& decompress);

  int FPacketLength = 0;
  int FPayloadLength = 0;
  Bytes FData;
};

class TSsh2DataHandler : public TDataHandler {
 public:
  void SetCipher(std::unique_ptr<TSymmetricAlgorithm> cipher, std::shared_ptr<IHashTransform> mac);
  void SetCompression(std::unique_ptr<IHvCompression> compression) { FCompression = std::move(compression); }

  // The synchronous path: a completed packet, or null with needBytes set.
  const TSsh2Packet* ProcessData(TDataPacket& data, int& needBytes);
  // The asynchronous path: every completed packet goes to OnPacket.
  void OnData(TDataPacket& data, int& needBytes) override;
  virtual void OnPacket(const TSsh2Packet& packet) = 0;

  bool TryReadPacket(TDataPacket& data, int& needBytes);

 private:
  bool FFirstBlockDecrypted = false;
  uint32_t FSequence = 0;
  std::unique_ptr<TSymmetricAlgorithm> FCipher;
  std::shared_ptr<IHashTransform> FMac;
  std::unique_ptr<IHvCompression> FCompression;
  TSsh2Packet FPacket;
};

}  // namespace tarnell
