// The TLS record layer's receiving side over hostile records.
//
// Input: one settings byte, then operations until the input ends. The settings
// byte's low three bits choose the read state (none; SSL 3.0 RC4-MD5; TLS 1.0
// AES-128-CBC-SHA; TLS 1.1 3DES-CBC-SHA; TLS 1.2 AES-256-CBC-SHA256, AES-128-GCM,
// AES-256-GCM-SHA384; TLS 1.2 AES-128-CBC-SHA), bit 3 turns record compression on.
// A peer record layer with the same keys lets well-formed records through:
//   0x00 n(2) bytes   the peer sends the n bytes as application data;
//   0x01 n(2) bytes   the n bytes arrive as they stand;
//   0x02 n(2) bytes p(2) x   the peer's records for the n bytes arrive with byte p xor x;
// anything else ends the input. Every refusal (a tarnell::Exception) ends the session.
#include <algorithm>
#include <memory>

#include "core/KdExceptions.h"
#include "fuzz/FuzzTarget.h"
#include "unit/tls/RecordTestUtil.h"

namespace tarnell::fuzz {
namespace {

using A = THvSSLCipherAlgorithm;
using P = THvSSLProtocol;

struct TState {
  P protocol;
  A suite;
};

constexpr TState kStates[8] = {
    {P::spTls1, A::caNone},
    {P::spSsl3, A::caRSA_RC4_128_MD5},
    {P::spTls1, A::caRSA_AES_128_CBC_SHA},
    {P::spTls11, A::caRSA_3DES_168_CBC_SHA},
    {P::spTls12, A::caRSA_AES_256_CBC_SHA256},
    {P::spTls12, A::caRSA_AES_128_GCM_SHA256},
    {P::spTls12, A::caRSA_AES_256_GCM_SHA384},
    {P::spTls12, A::caRSA_AES_128_CBC_SHA},
};

// Reads n(2) and n bytes; false when the input ends first.
bool TakeBlock(const uint8_t*& at, const uint8_t* end, Bytes& out) {
  if (end - at < 2) return false;
  const size_t n = static_cast<size_t>(at[0] << 8 | at[1]);
  at += 2;
  if (static_cast<size_t>(end - at) < n) return false;
  out.assign(at, at + n);
  at += n;
  return true;
}

void Run(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const TState& state = kStates[data[0] & 7];
  const bool compressed = (data[0] & 8) != 0;
  test::TRecordPair pair(state.protocol, A::caNone);
  test::Scripted(pair.Sender).SetCompression(compressed);
  test::Scripted(pair.Receiver).SetCompression(compressed);
  if (state.suite != A::caNone) {
    const auto keys = test::KeysFor(state.suite, 7);
    test::ArmWrite(pair.Sender, state.suite, keys);
    test::ArmRead(pair.Receiver, state.suite, keys);
  } else if (compressed) {
    // Compression starts with a state change, here one without a cipher.
    std::unique_ptr<TSymmetricAlgorithm> none;
    std::unique_ptr<TKeyedHashAlgorithm> noHasher;
    pair.Sender.ChangeLocalState(none, {}, noHasher);
    pair.Receiver.ChangeRemoteState(none, {}, noHasher);
  }
  const uint8_t* at = data + 1;
  const uint8_t* end = data + size;
  Bytes block;
  try {
    while (at < end) {
      const uint8_t op = *at++;
      if (op > 2 || !TakeBlock(at, end, block)) return;
      Bytes incoming = op == 1 ? block : pair.Sender.EncryptBuffer(block, TContentType::ctApplicationData);
      if (op == 2) {
        if (end - at < 3) return;
        const size_t position = static_cast<size_t>(at[0] << 8 | at[1]);
        if (!incoming.empty()) incoming[position % incoming.size()] ^= at[2];
        at += 3;
      }
      test::Feed(pair.Receiver, pair.Incoming, pair.Plain, incoming);
      pair.Plain.Clear();
    }
  } catch (const Exception&) {
    // A refused record: the session ends here, as it would for a real peer.
  }
}

}  // namespace

TARNELL_FUZZ_TARGET(tls_record) { Run(data, size); }

}  // namespace tarnell::fuzz
