// The record layer: record sizes and layouts, round trips of every kind of suite,
// refused and tampered records, the version detection, dispatch, compression.
#include "tls/TdsRecordLayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <random>

#include "RecordTestUtil.h"
#include "crypto/KdDECUtil.h"
#include "unit/crypto/CryptoTestUtil.h"

namespace tarnell {
namespace {

using A = THvSSLCipherAlgorithm;
using P = THvSSLProtocol;
using test::ErrorCodeOf;
using test::Feed;
using test::RandomBytes;
using test::Scripted;
using test::TRecordPair;

int RecordLength(const Bytes& records, size_t at) { return records[at + 3] << 8 | records[at + 4]; }

TEST(RecordLayer, FragmentsOf16384Bytes) {
  THvSSLOptions options({P::spTls1});
  TRecordLayer layer(options, test::ScriptedFactory());
  const Bytes full(16384, 1), over(16385, 2);
  const Bytes one = layer.EncryptBuffer(full, TContentType::ctApplicationData);
  ASSERT_EQ(one.size(), 5u + 16384);
  EXPECT_EQ(RecordLength(one, 0), 16384);
  EXPECT_EQ(one[0], 23);
  const Bytes two = layer.EncryptBuffer(over, TContentType::ctApplicationData);
  ASSERT_EQ(two.size(), 5u + 16384 + 5 + 1);
  EXPECT_EQ(RecordLength(two, 0), 16384);
  EXPECT_EQ(RecordLength(two, 16389), 1);
  // Nothing to send still makes one (empty) record, with the lowest allowed version.
  EXPECT_EQ(layer.EncryptBuffer({}, TContentType::ctHandshake), (Bytes{22, 3, 1, 0, 0}));
}

TEST(RecordLayer, Tls10CbcRecordLayout) {
  TRecordPair pair(P::spTls1, A::caRSA_AES_128_CBC_SHA);
  const Bytes record = pair.Sender.EncryptBuffer({0x61}, TContentType::ctApplicationData);
  // 1 byte + 20 MAC + 10 padding + 1 length byte.
  ASSERT_EQ(record.size(), 5u + 32);
  EXPECT_EQ(RecordLength(record, 0), 32);
  // Decrypted by hand: eleven bytes of 10 end the plaintext.
  const auto keys = test::KeysFor(A::caRSA_AES_128_CBC_SHA, 1);
  auto aes = test::CipherFor(A::caRSA_AES_128_CBC_SHA, keys);
  Bytes body(record.begin() + 5, record.end());
  aes->DecodeBuffer(body.data(), body.data(), body.size());
  EXPECT_EQ(body[0], 0x61);
  for (size_t i = 21; i < 32; ++i) EXPECT_EQ(body[i], 10) << i;
  Feed(pair.Receiver, pair.Incoming, pair.Plain, record);
  EXPECT_EQ(pair.Plain.DataLength(), 1);
  pair.Plain.Clear();
  // The next record chains from the last ciphertext block (the TLS 1.0 IV rule).
  EXPECT_EQ(pair.RoundTrip({0x61}), Bytes{0x61});
  EXPECT_EQ(pair.RoundTrip({0x62, 0x63}), (Bytes{0x62, 0x63}));

  TRecordPair tls11(P::spTls11, A::caRSA_AES_128_CBC_SHA);
  EXPECT_EQ(tls11.Sender.EncryptBuffer({0x61}, TContentType::ctApplicationData).size(), 5u + 16 + 32);
}

TEST(RecordLayer, GcmRecordLayoutAndNonces) {
  TRecordPair pair(P::spTls12, A::caRSA_AES_128_GCM_SHA256);
  const Bytes first = pair.Sender.EncryptBuffer({0x61}, TContentType::ctApplicationData);
  const Bytes second = pair.Sender.EncryptBuffer({0x61}, TContentType::ctApplicationData);
  ASSERT_EQ(first.size(), 5u + 8 + 1 + 16);
  EXPECT_EQ(LoadBE64(second.data() + 5), LoadBE64(first.data() + 5) + 1);
  Feed(pair.Receiver, pair.Incoming, pair.Plain, first);
  Feed(pair.Receiver, pair.Incoming, pair.Plain, second);
  EXPECT_EQ(pair.Plain.DataLength(), 2);
}

TEST(RecordLayer, EverySuiteKindRoundTrips) {
  struct Case {
    P protocol;
    A suite;
  };
  const Case cases[] = {
      {P::spSsl3, A::caRSA_RC4_128_MD5},         {P::spSsl3, A::caRSA_AES_256_CBC_SHA},
      {P::spSsl3, A::caRSA_DES_40_CBC_SHA},      {P::spTls1, A::caRSA_RC4_128_SHA},
      {P::spTls1, A::caRSA_3DES_168_CBC_SHA},    {P::spTls11, A::caRSA_AES_128_CBC_SHA256},
      {P::spTls12, A::caRSA_AES_256_CBC_SHA256}, {P::spTls12, A::caECDHE_RSA_AES_256_CBC_SHA384},
      {P::spTls12, A::caRSA_AES_128_GCM_SHA256}, {P::spTls12, A::caECDHE_RSA_AES_256_GCM_SHA384},
      {P::spTls1, A::caNone},
  };
  std::mt19937 rng(612);
  for (const Case& c : cases) {
    TRecordPair pair(c.protocol, c.suite);
    for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{16384}, size_t{16385}, size_t{40000}}) {
      const Bytes data = RandomBytes(rng, size);
      ASSERT_EQ(pair.RoundTrip(data), data) << TCipherSuites::CipherAlgorithmToName(c.suite) << " size " << size;
    }
  }
}

TEST(RecordLayer, RecordsArriveInAnyPieces) {
  TRecordPair pair(P::spTls12, A::caRSA_AES_128_CBC_SHA256);
  std::mt19937 rng(5);
  Bytes stream, expected;
  for (int i = 0; i < 5; ++i) {
    const Bytes data = RandomBytes(rng, rng() % 3000);
    expected.insert(expected.end(), data.begin(), data.end());
    const Bytes records = pair.Sender.EncryptBuffer(data, TContentType::ctApplicationData);
    stream.insert(stream.end(), records.begin(), records.end());
  }
  int missing = 0;
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min<size_t>(1 + rng() % 700, stream.size() - at);
    Feed(pair.Receiver, pair.Incoming, pair.Plain, Bytes(stream.begin() + at, stream.begin() + at + n), &missing);
    at += n;
  }
  EXPECT_EQ(missing, 0);
  Bytes out(static_cast<size_t>(pair.Plain.DataLength()));
  pair.Plain.Read(out.data(), 0, static_cast<int>(out.size()));
  EXPECT_EQ(out, expected);
}

// A CBC record whose plaintext (after decryption) is changed by `edit`, then encrypted again.
Bytes ReencryptedRecord(A suite, P protocol, const std::function<void(Bytes&)>& edit) {
  TRecordPair pair(protocol, suite);
  const Bytes record = pair.Sender.EncryptBuffer(Bytes(40, 0x41), TContentType::ctApplicationData);
  const auto keys = test::KeysFor(suite, 1);
  Bytes body(record.begin() + 5, record.end());
  auto down = test::CipherFor(suite, keys);
  down->DecodeBuffer(body.data(), body.data(), body.size());
  edit(body);
  auto up = test::CipherFor(suite, keys);
  up->EncodeBuffer(body.data(), body.data(), body.size());
  Bytes out = record;
  std::copy(body.begin(), body.end(), out.begin() + 5);
  return out;
}

TEST(RecordLayer, BadMacAndBadPaddingLookTheSame) {
  const A suite = A::caRSA_AES_128_CBC_SHA256;
  // 40 bytes + 32 MAC + 7 padding + 1: the padding starts at 72.
  const Bytes badMac = ReencryptedRecord(suite, P::spTls1, [](Bytes& b) { b[45] ^= 1; });
  const Bytes badPad = ReencryptedRecord(suite, P::spTls1, [](Bytes& b) { b[73] ^= 1; });
  const Bytes padTooLong = ReencryptedRecord(suite, P::spTls1, [](Bytes& b) { b.back() = 200; });
  const Bytes intact = ReencryptedRecord(suite, P::spTls1, [](Bytes&) {});
  int blocks[3] = {};
  int i = 0;
  for (const Bytes* record : {&badMac, &badPad, &padTooLong}) {
    TRecordPair receiver(P::spTls1, suite);
    EXPECT_EQ(ErrorCodeOf([&] { Feed(receiver.Receiver, receiver.Incoming, receiver.Plain, *record); }),
              THvErrorCode::seInvalidMessage);
    blocks[i++] = receiver.Receiver.LastMacBlocks();
  }
  // The MAC check ran the same number of digest blocks whatever the padding said.
  EXPECT_GT(blocks[0], 0);
  EXPECT_EQ(blocks[0], blocks[1]);
  EXPECT_EQ(blocks[0], blocks[2]);
  TRecordPair good(P::spTls1, suite);
  Feed(good.Receiver, good.Incoming, good.Plain, intact);
  EXPECT_EQ(good.Plain.DataLength(), 40);
  EXPECT_EQ(good.Receiver.LastMacBlocks(), blocks[0]);
}

TEST(RecordLayer, TamperedRecordsAreRefused) {
  // A flipped byte of the ciphertext of a stream-cipher record: the MAC no longer matches.
  TRecordPair rc4(P::spTls1, A::caRSA_RC4_128_SHA);
  Bytes record = rc4.Sender.EncryptBuffer(Bytes(10, 1), TContentType::ctApplicationData);
  record.back() ^= 0x80;
  EXPECT_EQ(ErrorCodeOf([&] { Feed(rc4.Receiver, rc4.Incoming, rc4.Plain, record); }), THvErrorCode::seInvalidMessage);

  // GCM: a flipped tag bit, refused as a bad MAC is.
  TRecordPair gcm(P::spTls12, A::caRSA_AES_128_GCM_SHA256);
  Bytes sealed = gcm.Sender.EncryptBuffer(Bytes(10, 1), TContentType::ctApplicationData);
  sealed.back() ^= 1;
  try {
    Feed(gcm.Receiver, gcm.Incoming, gcm.Plain, sealed);
    ADD_FAILURE() << "a forged GCM record was accepted";
  } catch (const EHvError& e) {
    EXPECT_EQ(e.ErrorCode(), THvErrorCode::seInvalidMessage);
    EXPECT_STREQ(e.what(), "A TLS record from the server failed its integrity check");
  }
}

// A record that fails its check (MAC, GCM tag, or too short) marks the layer,
// which then makes the fatal bad_record_mac alert under its write state; one
// longer than a record may be (2^14 + 2048 bytes), or one whose data is longer
// than 2^14 bytes, is answered with record_overflow; a record refused for
// another reason (an unknown content type) is answered with no alert.
TEST(RecordLayer, ARefusedRecordIsAnsweredWithItsAlert) {
  constexpr uint8_t kBadRecordMac = 20, kRecordOverflow = 22;
  struct Case {
    P protocol;
    A suite;
    std::function<void(Bytes&)> spoil;
    THvErrorCode error;
    uint8_t alert;
  };
  const auto lengthen = [](int length) {
    return [length](Bytes& r) {
      r.resize(5 + static_cast<size_t>(length), 0x5A);
      r[3] = static_cast<uint8_t>(length >> 8);
      r[4] = static_cast<uint8_t>(length);
    };
  };
  const Case cases[] = {
      {P::spTls12, A::caRSA_AES_128_GCM_SHA256, [](Bytes& r) { r.back() ^= 1; }, THvErrorCode::seInvalidMessage,
       kBadRecordMac},
      {P::spTls12, A::caRSA_AES_128_CBC_SHA256, [](Bytes& r) { r[5] ^= 1; }, THvErrorCode::seInvalidMessage,
       kBadRecordMac},
      {P::spTls1, A::caRSA_AES_128_CBC_SHA, [](Bytes& r) { r.resize(r.size() - 1); r[4] -= 1; },
       THvErrorCode::seInvalidMessage, kBadRecordMac},
      {P::spTls12, A::caRSA_AES_128_GCM_SHA256, lengthen(kMaxRecordLength + 1), THvErrorCode::seInvalidMessageLength,
       kRecordOverflow},
      {P::spTls1, A::caRSA_AES_128_CBC_SHA, lengthen(0xFFFF), THvErrorCode::seInvalidMessageLength, kRecordOverflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TCipherSuites::CipherAlgorithmToName(c.suite) + " alert " + std::to_string(c.alert));
    TRecordPair pair(c.protocol, c.suite);
    Bytes record = pair.Sender.EncryptBuffer(Bytes(40, 7), TContentType::ctApplicationData);
    c.spoil(record);
    EXPECT_FALSE(pair.Receiver.RecordRefused());
    EXPECT_EQ(ErrorCodeOf([&] { Feed(pair.Receiver, pair.Incoming, pair.Plain, record); }), c.error);
    EXPECT_TRUE(pair.Receiver.RecordRefused());
    // The alert, read by a peer of the receiver's write state.
    const test::TDirectionKeys keys = test::KeysFor(c.suite, 2);
    test::ArmWrite(pair.Receiver, c.suite, keys);
    TRecordPair back(c.protocol, A::caNone);
    test::ArmRead(back.Receiver, c.suite, keys);
    Feed(back.Receiver, back.Incoming, back.Plain, pair.Receiver.GetRefusedRecordAlertBytes());
    EXPECT_EQ(Scripted(back.Receiver).Alerts, std::vector<Bytes>{(Bytes{2, c.alert})});
  }
  // In the clear (the handshake's records): 2^14 + 1 bytes of data is one byte too many.
  TRecordPair plain(P::spTls1, A::caNone);
  Bytes big{23, 3, 1, 0x40, 0x01};
  big.resize(5 + kMaxPlaintextLength + 1, 7);
  try {
    Feed(plain.Receiver, plain.Incoming, plain.Plain, big);
    ADD_FAILURE() << "a record of 16385 bytes of data was taken";
  } catch (const EHvError& e) {
    EXPECT_EQ(e.ErrorCode(), THvErrorCode::seInvalidMessageLength);
    EXPECT_STREQ(e.what(), "A TLS record from the server holds more data than the protocol allows (16385 bytes, at "
                           "most 16384)");
  }
  EXPECT_EQ(plain.Receiver.GetRefusedRecordAlertBytes(), (Bytes{21, 3, 1, 0, 2, 2, kRecordOverflow}));
  TRecordPair unknown(P::spTls1, A::caNone);
  EXPECT_EQ(ErrorCodeOf([&] { Feed(unknown.Receiver, unknown.Incoming, unknown.Plain, {24, 3, 1, 0, 1, 0}); }),
            THvErrorCode::seInvalidMessage);
  EXPECT_FALSE(unknown.Receiver.RecordRefused());
}

// A protected record of `length` bytes (each 0x5A) as an attacker on the path could send it.
Bytes ForgedRecord(P protocol, int length) {
  Bytes record{23, 3, TProtocolVersionClass::ProtocolToVersion(protocol).Minor, static_cast<uint8_t>(length >> 8),
               static_cast<uint8_t>(length)};
  record.resize(5 + static_cast<size_t>(length), 0x5A);
  return record;
}

// Each read state's shortest fragment, which the sender's empty write makes: records one byte
// (and one block) short of it, and CBC records of a part block, are bad records before any length
// is taken from them; one of the shortest length whose MAC fails runs the MAC check as long as a
// good one does.
TEST(RecordLayer, RecordsShorterThanTheirReadStateAreBadRecords) {
  struct Case {
    P protocol;
    A suite;
    int shortest;
    std::vector<int> refused;
  };
  const Case cases[] = {
      // No IV on the wire: MAC and padding-length byte in whole blocks.
      {P::spTls1, A::caRSA_AES_128_CBC_SHA, 32, {31, 16, 0, 33, 47}},
      {P::spSsl3, A::caRSA_AES_256_CBC_SHA, 32, {31, 16, 33}},
      // An explicit IV before them: a record of one block after the IV reads the MAC before the
      // record's start unless refused first.
      {P::spTls11, A::caRSA_AES_128_CBC_SHA, 48, {47, 32, 16, 49}},
      {P::spTls12, A::caRSA_AES_128_CBC_SHA, 48, {47, 32, 17, 33, 49}},
      {P::spTls11, A::caRSA_3DES_168_CBC_SHA, 32, {31, 24, 16, 8, 33}},
      {P::spTls12, A::caRSA_AES_256_CBC_SHA256, 64, {63, 48, 32, 65}},
      {P::spTls12, A::caECDHE_RSA_AES_256_CBC_SHA384, 80, {79, 64, 48, 81}},
      // Stream ciphers: the MAC alone.
      {P::spTls1, A::caRSA_RC4_128_SHA, 20, {19, 0}},
      {P::spSsl3, A::caRSA_RC4_128_MD5, 16, {15, 1}},
      // GCM: the explicit nonce and the tag.
      {P::spTls12, A::caRSA_AES_128_GCM_SHA256, 24, {23, 8, 0}},
      {P::spTls12, A::caECDHE_RSA_AES_256_GCM_SHA384, 24, {23, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TCipherSuites::CipherAlgorithmToName(c.suite));
    TRecordPair pair(c.protocol, c.suite);
    const Bytes empty = pair.Sender.EncryptBuffer({}, TContentType::ctApplicationData);
    ASSERT_EQ(RecordLength(empty, 0), c.shortest);
    Feed(pair.Receiver, pair.Incoming, pair.Plain, empty);
    EXPECT_EQ(pair.Plain.DataLength(), 0);
    EXPECT_EQ(pair.RoundTrip({1, 2, 3}), (Bytes{1, 2, 3}));
    const int goodBlocks = pair.Receiver.LastMacBlocks();
    for (const int length : c.refused) {
      SCOPED_TRACE(length);
      TRecordPair receiver(c.protocol, c.suite);
      EXPECT_EQ(ErrorCodeOf([&] {
                  Feed(receiver.Receiver, receiver.Incoming, receiver.Plain, ForgedRecord(c.protocol, length));
                }),
                THvErrorCode::seInvalidMessage);
      EXPECT_EQ(receiver.Plain.DataLength(), 0);
    }
    // Long enough: decrypted and refused by its MAC (GCM: by its tag, the cipher's error).
    TRecordPair receiver(c.protocol, c.suite);
    const Bytes forged = ForgedRecord(c.protocol, c.shortest);
    if (TCipherSuites::Definition(c.suite).CipherMode == TCipherMode::cmGCM) {
      EXPECT_THROW(Feed(receiver.Receiver, receiver.Incoming, receiver.Plain, forged), Exception);
      continue;
    }
    EXPECT_EQ(ErrorCodeOf([&] { Feed(receiver.Receiver, receiver.Incoming, receiver.Plain, forged); }),
              THvErrorCode::seInvalidMessage);
    // As many digest blocks as the round trip's record (of the same length; with a stream
    // cipher 3 bytes longer, in the same blocks).
    EXPECT_EQ(receiver.Receiver.LastMacBlocks(), goodBlocks);
  }
}

TEST(RecordLayer, LengthFieldsAreCheckedBeforeTheFragmentArrives) {
  TRecordPair pair(P::spTls1, A::caNone);
  int missing = 0;
  EXPECT_EQ(ErrorCodeOf([&] { Feed(pair.Receiver, pair.Incoming, pair.Plain, {23, 3, 1, 0x48, 0x01}, &missing); }),
            THvErrorCode::seInvalidMessageLength);
  TRecordPair exact(P::spTls1, A::caNone);
  Feed(exact.Receiver, exact.Incoming, exact.Plain, {23, 3, 1, 0x48, 0x00}, &missing);
  EXPECT_EQ(missing, 18432);
  // A plaintext above 16384 bytes is refused even unprotected.
  Bytes big{23, 3, 1, 0x40, 0x01};
  big.resize(5 + 16385, 7);
  EXPECT_EQ(ErrorCodeOf([&] { Feed(exact.Receiver, exact.Incoming, exact.Plain, Bytes(big.begin() + 5, big.end())); }),
            THvErrorCode::seSuccess);  // the 18432-byte record above is still incomplete
  TRecordPair other(P::spTls1, A::caNone);
  EXPECT_EQ(ErrorCodeOf([&] { Feed(other.Receiver, other.Incoming, other.Plain, big); }),
            THvErrorCode::seInvalidMessageLength);
}

TEST(RecordLayer, AnEmptyRecordDoesNotStallTheOnesAfterIt) {
  TRecordPair pair(P::spTls1, A::caNone);
  Feed(pair.Receiver, pair.Incoming, pair.Plain, {23, 3, 1, 0, 0, 23, 3, 1, 0, 2, 0x68, 0x69});
  EXPECT_EQ(pair.Plain.DataLength(), 2);
  EXPECT_EQ(pair.Incoming.WriteOffset, 0);
}

TEST(RecordLayer, VersionDetection) {
  // Too few bytes: the missing count reaches the ServerHello's version.
  THvSSLOptions options({P::spSsl3, P::spTls1, P::spTls11});
  TRecordLayer layer(options, test::ScriptedFactory());
  EXPECT_EQ(layer.Protocol(), P::spSsl3);
  TRecordMessage message;
  TReceiveBuffer plain(18432);
  int missing = 0;
  Feed(layer, message, plain, {22, 3, 0, 0, 6}, &missing);
  EXPECT_EQ(missing, 6);
  EXPECT_FALSE(layer.IsInitiate());
  // A TLS 1.0 answer to the SSL 3.0 layer's hello: the TLS 1.0 layer takes over.
  THandshakeLayer* first = &layer.HandshakeLayer();
  Scripted(layer).SetState(THandshakeLayer::kStateClientHello);
  Feed(layer, message, plain, {2, 0, 0, 2, 3, 1}, &missing);
  EXPECT_TRUE(layer.IsInitiate());
  EXPECT_EQ(layer.Protocol(), P::spTls1);
  EXPECT_EQ(Scripted(layer).TookOverFrom, first);
  EXPECT_EQ(Scripted(layer).State(), THandshakeLayer::kStateClientHello);
  ASSERT_EQ(Scripted(layer).Handshake.size(), 1u);
  EXPECT_EQ(Scripted(layer).Handshake[0], (Bytes{2, 0, 0, 2, 3, 1}));

  const auto firstRecordError = [&](const Bytes& bytes) {
    TRecordLayer fresh(options, test::ScriptedFactory());
    TRecordMessage m;
    TReceiveBuffer b(64);
    return ErrorCodeOf([&] { Feed(fresh, m, b, bytes); });
  };
  EXPECT_EQ(firstRecordError({23, 3, 1, 0, 6, 2, 0, 0, 2, 3, 1}), THvErrorCode::seUnknownProtocolVersion);
  EXPECT_EQ(firstRecordError({22, 3, 4, 0, 6, 2, 0, 0, 2, 3, 1}), THvErrorCode::seUnknownProtocolVersion);
  EXPECT_EQ(firstRecordError({22, 3, 1, 0, 6, 2, 0, 0, 2, 3, 3}), THvErrorCode::seNotAgreeOnProtocol);
}

// A server that refuses the hello sends one alert record, fewer bytes than a
// ServerHello's version: it reaches the handshake layer as soon as it is whole.
TEST(RecordLayer, AnAlertBeforeTheServerHello) {
  THvSSLOptions options({P::spTls1, P::spTls12});
  TRecordLayer layer(options, test::ScriptedFactory());
  TRecordMessage message;
  TReceiveBuffer plain(64);
  int missing = 0;
  Feed(layer, message, plain, {21, 3, 3, 0, 2}, &missing);
  EXPECT_EQ(missing, 2);
  const TSslRecordStatus status = Feed(layer, message, plain, {2, 40}, &missing);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(status.Status, TSslStatus::ssShuttedDown);
  ASSERT_EQ(Scripted(layer).Alerts.size(), 1u);
  EXPECT_EQ(Scripted(layer).Alerts[0], (Bytes{2, 40}));
  EXPECT_FALSE(layer.IsInitiate());
}

TEST(RecordLayer, ApplicationDataOnlyOutsideAHandshake) {
  THvSSLOptions options({P::spTls1});
  TRecordLayer layer(options, test::ScriptedFactory());
  TRecordMessage message;
  TReceiveBuffer plain(64);
  Feed(layer, message, plain, test::ServerHelloStart({3, 1}));
  Scripted(layer).SetState(11);  // after the server's Certificate
  EXPECT_EQ(ErrorCodeOf([&] { Feed(layer, message, plain, {23, 3, 1, 0, 1, 0x41}); }),
            THvErrorCode::seErrorHandshakeProcedure);
  // Right after this side's (re)negotiation hello, the server may still be sending data.
  TRecordLayer renegotiating(options, test::ScriptedFactory());
  TRecordMessage m2;
  Feed(renegotiating, m2, plain, test::ServerHelloStart({3, 1}));
  Scripted(renegotiating).SetState(THandshakeLayer::kStateClientHello);
  Feed(renegotiating, m2, plain, {23, 3, 1, 0, 1, 0x41});
  EXPECT_EQ(plain.DataLength(), 1);
}

TEST(RecordLayer, DispatchAndShutdown) {
  TRecordPair pair(P::spTls1, A::caNone);
  auto& handshake = Scripted(pair.Receiver);
  handshake.Reply = {9, 9};
  TSslRecordStatus status =
      Feed(pair.Receiver, pair.Incoming, pair.Plain, {22, 3, 1, 0, 1, 14, 20, 3, 1, 0, 1, 1});
  EXPECT_EQ(status.Status, TSslStatus::ssContinueNeeded);
  EXPECT_EQ(status.ProtocolData, (Bytes{9, 9}));
  EXPECT_EQ(handshake.ChangeCipherSpecs.size(), 1u);
  // After a close_notify the records behind it stay unprocessed.
  status = Feed(pair.Receiver, pair.Incoming, pair.Plain, {21, 3, 1, 0, 2, 1, 0, 23, 3, 1, 0, 1, 0x41});
  EXPECT_EQ(status.Status, TSslStatus::ssShuttedDown);
  EXPECT_EQ(pair.Plain.DataLength(), 0);
  EXPECT_EQ(pair.Incoming.WriteOffset - pair.Incoming.ReadOffset, 6);
  TRecordPair unknown(P::spTls1, A::caNone);
  EXPECT_EQ(ErrorCodeOf([&] { Feed(unknown.Receiver, unknown.Incoming, unknown.Plain, {24, 3, 1, 0, 1, 0}); }),
            THvErrorCode::seInvalidMessage);
  EXPECT_EQ(pair.Sender.GetShutdownControlBytes(), (Bytes{21, 3, 1, 0, 2, 1, 0}));
}

TEST(RecordLayer, GcmStateNeedsAFourByteSalt) {
  THvSSLOptions options({P::spTls12});
  TRecordLayer layer(options, test::ScriptedFactory());
  auto keys = test::KeysFor(A::caRSA_AES_128_GCM_SHA256, 3);
  auto cipher = test::CipherFor(A::caRSA_AES_128_GCM_SHA256, keys);
  std::unique_ptr<TKeyedHashAlgorithm> none;
  EXPECT_EQ(ErrorCodeOf([&] { layer.ChangeLocalState(cipher, Bytes(12), none); }), THvErrorCode::seInvalidInputArgs);
  EXPECT_EQ(ErrorCodeOf([&] { layer.ChangeRemoteState(cipher, Bytes(3), none); }), THvErrorCode::seInvalidInputArgs);
  EXPECT_NE(cipher, nullptr);  // refused states take nothing over
  layer.ChangeLocalState(cipher, keys.IV, none);
  EXPECT_EQ(cipher, nullptr);
  EXPECT_NE(layer.Encryptor(), nullptr);
}

// ---- compression ----

TEST(RecordCompression, RoundTripsAndSharesHistoryAcrossRecords) {
  TRecordPair pair(P::spTls1, A::caRSA_AES_128_CBC_SHA);
  Scripted(pair.Sender).SetCompression(true);
  Scripted(pair.Receiver).SetCompression(true);
  const auto keys = test::KeysFor(A::caRSA_AES_128_CBC_SHA, 4);
  test::ArmWrite(pair.Sender, A::caRSA_AES_128_CBC_SHA, keys);
  test::ArmRead(pair.Receiver, A::caRSA_AES_128_CBC_SHA, keys);
  const Bytes text(20000, 'a');
  const Bytes records = pair.Sender.EncryptBuffer(text, TContentType::ctApplicationData);
  EXPECT_LT(records.size(), 1000u);
  Feed(pair.Receiver, pair.Incoming, pair.Plain, records);
  EXPECT_EQ(pair.Plain.DataLength(), 20000);
  pair.Plain.Clear();
  EXPECT_EQ(pair.RoundTrip(text), text);
  // An empty fragment goes out as an empty record without touching the compressor;
  // the streams stay in step for the records after it.
  const Bytes empty = pair.Sender.EncryptBuffer({}, TContentType::ctApplicationData);
  EXPECT_EQ(RecordLength(empty, 0), 32);  // 0 bytes + 20 MAC + 12 padding
  Feed(pair.Receiver, pair.Incoming, pair.Plain, empty);
  EXPECT_EQ(pair.RoundTrip({1, 2, 3}), (Bytes{1, 2, 3}));
}

TEST(RecordCompression, InflatingIsCappedPerRecord) {
  // A record of deflated zeros that would inflate to 100,000 bytes.
  THvZCompression deflater;
  const Bytes zeros(100000, 0);
  Bytes packed(4096);
  int packedCount = static_cast<int>(packed.size());
  deflater.Compress(zeros, 0, static_cast<int>(zeros.size()), packed, 0, packedCount);
  // Sized once and filled: GCC 12 takes an insert after a five-byte list for a write past it.
  Bytes record(5 + static_cast<size_t>(packedCount));
  const uint8_t header[] = {23, 3, 1, static_cast<uint8_t>(packedCount >> 8), static_cast<uint8_t>(packedCount)};
  std::copy(std::begin(header), std::end(header), record.begin());
  std::copy_n(packed.begin(), packedCount, record.begin() + 5);

  TRecordPair pair(P::spTls1, A::caNone);
  Scripted(pair.Receiver).SetCompression(true);
  std::unique_ptr<TSymmetricAlgorithm> noCipher;
  std::unique_ptr<TKeyedHashAlgorithm> noHasher;
  pair.Receiver.ChangeRemoteState(noCipher, {}, noHasher);
  EXPECT_EQ(ErrorCodeOf([&] { Feed(pair.Receiver, pair.Incoming, pair.Plain, record); }),
            THvErrorCode::seInvalidMessageLength);
  EXPECT_EQ(pair.Plain.DataLength(), 0);
}

}  // namespace
}  // namespace tarnell
