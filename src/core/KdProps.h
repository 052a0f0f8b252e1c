// Property codes: the numbered options by which connections, commands,
// record sets, transactions and loaders are set and read (SetProp/GetProp,
// variant values). This is the core range; the SQL Server range (1002-1080)
// and the ODBC range (10001-10014) are declared by their layers. Codes 1-4,
// 24, 25, 50-58, 70-77 and 80 are also the connection-string keywords' codes.
//
// Dispatch, the same in every class that has the pair: a class handles the
// codes it owns and returns true, and passes every other code to its base.
// At the root of each hierarchy a code that reaches it is a programming
// error: RaiseUnknownPropCode fails an internal assertion whose message is
// the code in decimal, and nothing is set. A setter and a getter of one class
// need not own the same codes.
#pragma once

#include <cstdint>

namespace tarnell {

class Variant;

inline constexpr int propUsername = 1;
inline constexpr int propPassword = 2;
inline constexpr int propServer = 3;
inline constexpr int propConnectionTimeout = 4;
inline constexpr int propAutoCommit = 5;
inline constexpr int propScanParams = 7;
inline constexpr int propRowsAffected = 9;
inline constexpr int propUniDirectional = 10;
inline constexpr int propFetchRows = 11;
inline constexpr int propFetchAll = 12;
inline constexpr int propLongStrings = 14;
inline constexpr int propFlatBuffers = 15;
inline constexpr int propConvertEOL = 16;
inline constexpr int propIndexFieldNames = 17;
inline constexpr int propCompressBlob = 18;
inline constexpr int propDisconnectedMode = 19;
inline constexpr int propDisableParamScan = 20;
inline constexpr int propQuoteNames = 21;
inline constexpr int propIsolationLevel = 22;
inline constexpr int propTransactionReadOnly = 23;
inline constexpr int propDatabase = 24;
inline constexpr int propPort = 25;
inline constexpr int propMaxStringSize = 26;
inline constexpr int propEnableBCD = 27;
inline constexpr int propEnableFMTBCD = 28;
inline constexpr int propCanReadParams = 29;
inline constexpr int propReadOnly = 30;
inline constexpr int propIsStoredProc = 31;
inline constexpr int propReserved32 = 32;
inline constexpr int propLockFetchAll = 33;
inline constexpr int propDefaultSortType = 34;
inline constexpr int propReserved35 = 35;
inline constexpr int propExtendedFieldsInfo = 37;
inline constexpr int propDefaultValues = 38;
inline constexpr int propFieldsOrigin = 39;
inline constexpr int propUseDescribeParams = 40;
inline constexpr int propReserved41 = 41;
inline constexpr int propEncryptedFields = 42;
inline constexpr int propOpenNext = 43;
inline constexpr int propSensibleBCDMapping = 44;
inline constexpr int propCursorUpdate = 45;
inline constexpr int propHttpEnabled = 50;
inline constexpr int propHttpUrl = 51;
inline constexpr int propHttpUsername = 52;
inline constexpr int propHttpPassword = 53;
inline constexpr int propHttpTrustServerCertificate = 54;
inline constexpr int propProxyHostname = 55;
inline constexpr int propProxyPort = 56;
inline constexpr int propProxyUsername = 57;
inline constexpr int propProxyPassword = 58;
inline constexpr int propSSLEnabled = 60;
inline constexpr int propSSLCA = 61;
inline constexpr int propSSLCert = 62;
inline constexpr int propSSLKey = 63;
inline constexpr int propSSLCipher = 64;
inline constexpr int propSSLIgnoreServerCertificateValidity = 65;
inline constexpr int propSSLIgnoreServerCertificateConstraints = 66;
inline constexpr int propSSLTrustServerCertificate = 67;
inline constexpr int propSSHEnabled = 70;
inline constexpr int propSSHHostname = 71;
inline constexpr int propSSHPort = 72;
inline constexpr int propSSHUsername = 73;
inline constexpr int propSSHPassword = 74;
inline constexpr int propSSHClientKey = 75;
inline constexpr int propSSHServerKey = 76;
inline constexpr int propSSHPath = 77;
inline constexpr int propIPVersion = 80;
inline constexpr int propFullRefresh = 81;
inline constexpr int propSetFieldsReadOnly = 82;
inline constexpr int propKeyFields = 83;
inline constexpr int propUpdatingTable = 84;
inline constexpr int propPrefetchedFields = 86;
inline constexpr int propLiveBlockOnSmartFetch = 87;
inline constexpr int propParamsProcessed = 88;
inline constexpr int propCommandTimeout = 89;
inline constexpr int propInsertAllSetFields = 91;
inline constexpr int propNonBlocking = 92;
inline constexpr int propBatchIters = 93;
inline constexpr int propBatchOffset = 94;
inline constexpr int propUseBlankValues = 95;

// Default sort type of code 34.
enum class TSortType : uint8_t { stCaseSensitive = 0, stCaseInsensitive = 1, stBinary = 2 };

// The end of every SetProp/GetProp chain: an internal assertion naming the code.
[[noreturn]] void RaiseUnknownPropCode(int code);

// The settings whose values are secrets: the login's password and the
// passwords of the HTTP tunnel, its proxy and the SSH login.
inline bool IsSecretProp(int prop) {
  return prop == propPassword || prop == propHttpPassword || prop == propProxyPassword || prop == propSSHPassword;
}

// An enumeration carried as its ordinal: the variant's integer, which must
// lie in 0..maxOrdinal, else EConvertError "Invalid value N for property C".
int OrdinalFromVariant(int prop, const Variant& value, int maxOrdinal);
template <class E>
E EnumFromVariant(int prop, const Variant& value, E last) {
  return static_cast<E>(OrdinalFromVariant(prop, value, static_cast<int>(last)));
}

}  // namespace tarnell
