/*
 * Maps the protocol enumeration to wire versions, picks the ends of a protocol set, and reads or
 * builds compression method bytes. The set lookups all go through ProtocolToVersion, so its switch
 * is the one place that pairs a protocol with its number.
 */
#include "tls/TdsSSLTypes.h"

#include "crypto/TdsUtils.h"

namespace tarnell {
namespace {

// Lowest first.
constexpr THvSSLProtocol kAscending[] = {THvSSLProtocol::spSsl3, THvSSLProtocol::spTls1, THvSSLProtocol::spTls11,
                                         THvSSLProtocol::spTls12};

}  // namespace

TProtocolVersion TProtocolVersionClass::ProtocolToVersion(THvSSLProtocol protocol) {
  switch (protocol) {
    case THvSSLProtocol::spSsl3: return {3, 0};
    case THvSSLProtocol::spTls1: return {3, 1};
    case THvSSLProtocol::spTls11: return {3, 2};
    case THvSSLProtocol::spTls12: return {3, 3};
  }
  return {3, 0};
}

// Orders versions only while Minor stays below 10: {3, 3} gives 33, but {3, 10} would equal {4,
// 0}.
int TProtocolVersionClass::GetVersionInt(TProtocolVersion pv) { return pv.Major * 10 + pv.Minor; }

bool TProtocolVersionClass::SupportsProtocol(THvSSLProtocols supported, TProtocolVersion pv) {
  for (THvSSLProtocol p : kAscending) {
    if (ProtocolToVersion(p) == pv) return supported.Contains(p);
  }
  return false;
}

TProtocolVersion TProtocolVersionClass::GetMinProtocol(THvSSLProtocols protocols) {
  // Walks the table because the enumeration's own order puts spSsl3 last, after spTls12.
  for (THvSSLProtocol p : kAscending) {
    if (protocols.Contains(p)) return ProtocolToVersion(p);
  }
  return {3, 0};
}

TProtocolVersion TProtocolVersionClass::GetMaxProtocol(THvSSLProtocols protocols) {
  // spSsl3 needs no entry, as the fallback below is already its version.
  for (auto p : {THvSSLProtocol::spTls12, THvSSLProtocol::spTls11, THvSSLProtocol::spTls1}) {
    if (protocols.Contains(p)) return ProtocolToVersion(p);
  }
  return {3, 0};
}

std::string TProtocolVersionClass::ToString(TProtocolVersion pv) {
  return std::to_string(pv.Major) + "." + std::to_string(pv.Minor);
}

bool TCompressionAlgorithm::IsUsedCompression(const Bytes& buffer, size_t offset) {
  if (offset >= buffer.size()) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  switch (buffer[offset]) {
    case 0: return false;
    case 1: return true;
    default: RaiseHvError(THvErrorCode::seInvalidCompressionAlgorithm);
  }
}

Bytes TCompressionAlgorithm::GetCompressionAlgorithmBytes(THvCompression compression) {
  // The null method is in both lists, since TLS requires a client to offer it.
  return compression == THvCompression::csNone ? Bytes{0} : Bytes{0, 1};
}

}  // namespace tarnell
