/*
 * Runs the client end of a connection that opens in the clear and is switched to TLS later, on the
 * same socket. DoConnect opens the transport, and Secure turns the collected settings, suites and
 * hello extensions into one options object and starts the handshake. The security switches have no
 * flags of their own for the extensions: an extension's presence in the client hello list is the
 * setting. In non-blocking mode a writer thread starts at connect and a reader thread once the
 * connection is secure; both work through the client's socket, so they are stopped before it is
 * replaced. Most settings can change only while the client is closed, which CheckClosed enforces.
 */
#include "tls/TdsSSLClient.h"

#include <algorithm>
#include <cctype>

#include "core/KdNeverDestroyed.h"
#include "crypto/TdsQuarnCertificate.h"
#include "crypto/TdsQuarnKey.h"
#include "crypto/TdsSSLConsts.h"
#include "crypto/TdsUtils.h"
#include "net/KdVioSocket.h"
#include "tls/TdsCipherSuites.h"

namespace tarnell {

using CA = THvSSLCipherAlgorithm;

// The suites of the encryption inside TDS: AES only, no 3DES (64-bit blocks,
// Sweet32) and no RC4 (RFC 7525).
const THvSSLCipherAlgorithms& DefaultSSLClientCipherSuites() {
  // The order is ECDHE, then DHE, then plain RSA, with GCM before CBC in each group, so suites
  // with forward secrecy come first. Keep that grouping when adding one.
  static const TKdNeverDestroyed<THvSSLCipherAlgorithms> suites(THvSSLCipherAlgorithms{
      CA::caECDHE_RSA_AES_256_GCM_SHA384, CA::caECDHE_RSA_AES_128_GCM_SHA256, CA::caECDHE_RSA_AES_256_CBC_SHA,
      CA::caECDHE_RSA_AES_128_CBC_SHA,    CA::caECDHE_RSA_AES_256_CBC_SHA384, CA::caECDHE_RSA_AES_128_CBC_SHA256,
      CA::caDHE_RSA_AES_256_GCM_SHA384,   CA::caDHE_RSA_AES_128_GCM_SHA256,   CA::caDHE_RSA_AES_256_CBC_SHA,
      CA::caDHE_RSA_AES_128_CBC_SHA,      CA::caDHE_RSA_AES_256_CBC_SHA256,   CA::caDHE_RSA_AES_128_CBC_SHA256,
      CA::caRSA_AES_256_GCM_SHA384,       CA::caRSA_AES_128_GCM_SHA256,       CA::caRSA_AES_256_CBC_SHA,
      CA::caRSA_AES_128_CBC_SHA,          CA::caRSA_AES_256_CBC_SHA256,       CA::caRSA_AES_128_CBC_SHA256,
  });
  return *suites;
}

// ---- THvSSLCipherSuiteItem, THvSSLCipherSuites ----

std::string THvSSLCipherSuiteItem::AsString() const { return TCipherSuites::CipherAlgorithmToName(CipherAlgorithm); }

// Strips spaces, not tabs, and ignores case. A name of spaces alone becomes empty: the first erase
// removes everything, then npos + 1 wraps to 0 and the second erase has nothing left to remove.
void THvSSLCipherSuiteItem::SetAsString(const std::string& value) {
  std::string name = value;
  name.erase(0, name.find_first_not_of(' '));
  name.erase(name.find_last_not_of(' ') + 1);
  // The unsigned char parameter matters: std::toupper is undefined for negative values, which a
  // plain char above 127 may have.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
  CipherAlgorithm = TCipherSuites::NameToCipherAlgorithm(name);
}

// The factory makes every item a THvSSLCipherSuiteItem, which the static_casts in Algorithms and
// SetAlgorithms rely on. The client sets OnChanged later, so this first fill meets no handler.
THvSSLCipherSuites::THvSSLCipherSuites() : THvCollection([] { return std::make_unique<THvSSLCipherSuiteItem>(); }) {
  SetAlgorithms(DefaultSSLClientCipherSuites());
}

THvSSLCipherAlgorithms THvSSLCipherSuites::Algorithms() const {
  THvSSLCipherAlgorithms out;
  for (int i = 0; i < Count(); ++i) out.push_back(static_cast<THvSSLCipherSuiteItem&>(Item(i)).CipherAlgorithm);
  return out;
}

void THvSSLCipherSuites::SetAlgorithms(const THvSSLCipherAlgorithms& algorithms) {
  // One change event, before anything changes: a handler that refuses leaves the list as it was.
  Changed();
  // The handler is set aside while the list is rebuilt, so Clear and each Add do not call it
  // again; it has already agreed to the whole change.
  auto changed = std::move(OnChanged);
  Clear();
  for (CA a : algorithms) static_cast<THvSSLCipherSuiteItem&>(Add()).CipherAlgorithm = a;
  OnChanged = std::move(changed);
}

// ---- THvSSLSecurityOptions ----

namespace {

template <class T>
bool HasExtension(const TTLSHelloExtensions& list) {
  return list.FindExtensionByClass<T>() != nullptr;
}

// Rebuilds the list from clones of all the other extensions. The match is by address, so
// `extension` must point into this same list.
void RemoveExtension(TTLSHelloExtensions& list, const TTLSHelloExtension* extension) {
  TTLSHelloExtensions kept;
  for (int i = 0; i < list.Count(); ++i)
    if (list.Extensions(i) != extension) kept.Add(list.Extensions(i)->Clone());
  list.Assign(kept);
}

// Asking for the state that already holds changes nothing. An extension that is present keeps its
// contents, so enabling resumption twice does not lose a ticket already stored.
template <class T>
void SwitchExtension(TTLSHelloExtensions& list, bool value) {
  T* present = list.FindExtensionByClass<T>();
  if (value && present == nullptr) list.Emplace<T>();
  if (!value && present != nullptr) RemoveExtension(list, present);
}

}  // namespace

// Matches the two elliptic curve extensions to the suites and protocols about to be offered.
// Secure calls it before each handshake, since either may have changed since the last one.
void UpdateEllipticCurveExtensions(TTLSHelloExtensions& list, const THvSSLCipherAlgorithms& suites,
                                   THvSSLProtocols protocols) {
  const TProtocolVersion highest = TProtocolVersionClass::GetMaxProtocol(protocols);
  // An ECDHE suite counts only if its definition supports the highest enabled protocol. If the
  // sole ECDHE suite lacks that protocol, the result is false and both extensions are removed.
  const bool elliptic = std::any_of(suites.begin(), suites.end(), [&](CA suite) {
    return TCipherSuites::IsECDHE(suite) &&
           TProtocolVersionClass::SupportsProtocol(TCipherSuites::Definition(suite).SupportedProtocols, highest);
  });
  SwitchExtension<TTLSEllipticCurvePointFormatsExtension>(list, elliptic);
  if (!elliptic) {
    SwitchExtension<TTLSEllipticCurvesExtension>(list, false);
    return;
  }
  auto* formats = list.FindExtensionByClass<TTLSEllipticCurvePointFormatsExtension>();
  // The formats are reset on each call, so uncompressed points are the only format offered
  // whatever was set before. The curve list below is treated differently: one already present
  // stays as it is.
  formats->ECPointFormats = 0;
  formats->Include(THvECPointFormat::ecpfUncompressed);
  if (list.FindExtensionByClass<TTLSEllipticCurvesExtension>() != nullptr) return;
  using EC = THvECType;
  // In the TLS extension the order of curves is the client's order of preference, so secp384r1 is
  // asked for first.
  auto* curves = list.Emplace<TTLSEllipticCurvesExtension>();
  // The prime curves only: the binary ones (sect571r1 to sect283k1 would follow secp521r1) run
  // field arithmetic that is not constant-time here, and RFC 8422 retires them.
  for (EC curve : {EC::secp384r1, EC::secp256r1, EC::secp256k1, EC::secp521r1, EC::secp224r1, EC::secp224k1})
    curves->Add(curve);
}

// The list is borrowed, not owned, and must outlive this object. It must also be fully constructed
// by now, because the setters below edit it at once.
THvSSLSecurityOptions::THvSSLSecurityOptions(TTLSHelloExtensions* helloExtensions) : FHelloExtensions(helloExtensions) {
  if (helloExtensions == nullptr) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  SetUseSecureSessionResumption(false);
  SetUseSecureRenegotiation(true);
  SetUseSignatureAlgorithmsExtension(true);
  SetUseExtendedMasterSecret(true);
}

bool THvSSLSecurityOptions::UseSecureSessionResumption() const {
  return HasExtension<TTLSSessionTicketExtension>(*FHelloExtensions);
}
void THvSSLSecurityOptions::SetUseSecureSessionResumption(bool value) {
  SwitchExtension<TTLSSessionTicketExtension>(*FHelloExtensions, value);
}
bool THvSSLSecurityOptions::UseSecureRenegotiation() const {
  return HasExtension<TTLSRenegotiationIndicationExtension>(*FHelloExtensions);
}
void THvSSLSecurityOptions::SetUseSecureRenegotiation(bool value) {
  SwitchExtension<TTLSRenegotiationIndicationExtension>(*FHelloExtensions, value);
}
bool THvSSLSecurityOptions::UseSignatureAlgorithmsExtension() const {
  return HasExtension<TTLSSignatureAlgorithmsExtension>(*FHelloExtensions);
}
// The hash and signature pairs are added only when the extension is new, so switching it on twice
// does not list them twice. Five hashes with two signature kinds give ten pairs, from SHA-512 with
// RSA down to SHA-1 with ECDSA.
void THvSSLSecurityOptions::SetUseSignatureAlgorithmsExtension(bool value) {
  const bool had = UseSignatureAlgorithmsExtension();
  SwitchExtension<TTLSSignatureAlgorithmsExtension>(*FHelloExtensions, value);
  if (!value || had) return;
  auto* pairs = FHelloExtensions->FindExtensionByClass<TTLSSignatureAlgorithmsExtension>();
  using H = THvHashAlgorithm;
  for (H hash : {H::haSHA2_512, H::haSHA2_384, H::haSHA2_256, H::haSHA2_224, H::haSHA1}) {
    pairs->Add(hash, THvSSLSignatureAlgorithm::ssaRSA);
    pairs->Add(hash, THvSSLSignatureAlgorithm::ssaECDSA);
  }
}
bool THvSSLSecurityOptions::UseExtendedMasterSecret() const {
  return HasExtension<TTLSExtendedMasterSecretExtension>(*FHelloExtensions);
}
void THvSSLSecurityOptions::SetUseExtendedMasterSecret(bool value) {
  SwitchExtension<TTLSExtendedMasterSecretExtension>(*FHelloExtensions, value);
}

// Copies whether each extension is used, not what it holds: a source with a session ticket leaves
// this object with the extension switched on but not that ticket. AssignSessionTicket carries the
// ticket itself over.
void THvSSLSecurityOptions::Assign(const THvSSLSecurityOptions& source) {
  if (&source == this) return;
  SetUseSecureSessionResumption(source.UseSecureSessionResumption());
  SetUseSecureRenegotiation(source.UseSecureRenegotiation());
  SetUseSignatureAlgorithmsExtension(source.UseSignatureAlgorithmsExtension());
  SetUseExtendedMasterSecret(source.UseExtendedMasterSecret());
  IgnoreServerCertificateValidity = source.IgnoreServerCertificateValidity;
  IgnoreServerCertificateConstraints = source.IgnoreServerCertificateConstraints;
  TrustServerCertificate = source.TrustServerCertificate;
  IdentityDNSName = source.IdentityDNSName;
  SkipValidationSetting = source.SkipValidationSetting;
  LongestRefusal = source.LongestRefusal;
}

THvSSLClientOptions::THvSSLClientOptions() : CipherSuites(DefaultSSLClientCipherSuites()) {}

// ---- THvSSLConnectionInfo ----

THvSSLCipherAlgorithm THvSSLConnectionInfo::CipherSuite() const {
  const TSecureSocket* socket = FClient.SecureSocket();
  return socket && FClient.Connected() ? socket->CipherAlgorithm() : CA::caNone;
}

// Without a connection the answer is spSsl3, a version Secure never offers, so it cannot be
// mistaken for a negotiated one.
THvSSLProtocol THvSSLConnectionInfo::Protocol() const {
  const TSecureSocket* socket = FClient.SecureSocket();
  return socket && FClient.Connected() ? socket->Protocol() : THvSSLProtocol::spSsl3;
}

// ---- THvSSLClient ----

// Non-blocking mode's reader: raises OnAsyncReceive while data waits. It starts once the
// connection is secure, so it never races the handshake for the transport.
class THvSSLClient::TAsyncRead : public THvThreadWrapper {
 public:
  explicit TAsyncRead(THvSSLClient& client) : FClient(client) {}
  // Stopping belongs in this destructor and not just in the base: the thread runs this class's
  // Execute, which must not outlive the derived part.
  ~TAsyncRead() override { Stop(); }

 protected:
  // Terminated is tested after the wait and again after the handler, because StopAsync can run
  // during either. With no handler set the data stays put, and the loop looks again every 10 ms.
  void Execute() override {
    while (!Terminated()) {
      // The wait ends with data, or without it once the session or the transport closed.
      if (!FClient.FSecureSocket->WaitForData(-1)) return;
      if (Terminated()) return;
      if (FClient.OnAsyncReceive) FClient.OnAsyncReceive(&FClient);
      if (Terminated()) return;  // the handler disconnected
      // A handler that leaves the data waiting is asked again only after a moment.
      if (FClient.InCount() > 0) Sleep(10);
    }
  }

 private:
  THvSSLClient& FClient;
};

// Non-blocking mode's writer: sends what WriteBuffer queued, 65,536 bytes at a time.
class THvSSLClient::TAsyncWrite : public THvThreadWrapper {
 public:
  explicit TAsyncWrite(THvSSLClient& client) : FClient(client) {}
  ~TAsyncWrite() override { Stop(); }

 protected:
  // One waiting byte is enough to go on, so small writes are not held back to fill a chunk; n is
  // what was actually taken from the queue. A short send raises, which ends the thread and reaches
  // OnAsyncError through the hook StartWorker installs.
  void Execute() override {
    std::vector<uint8_t> chunk(65536);
    while (!Terminated()) {
      // A closed queue wakes the wait without data.
      TReceiveBuffer& queue = *FClient.FAsyncWriteBuffer;
      if (!queue.WaitForData(1, kInfinite)) return;
      const int n = queue.Read(chunk.data(), 0, static_cast<int>(chunk.size()));
      if (FClient.FSecureSocket->Send(chunk.data(), 0, n) < n) RaiseHvError(THvErrorCode::seCannotSendData);
    }
  }

 private:
  THvSSLClient& FClient;
};

// The error hook and the slot are both set before Start, so a worker that fails at once is still
// reported and is already in its place. Without an OnAsyncError handler the failure is dropped.
void THvSSLClient::StartWorker(std::unique_ptr<THvThreadWrapper>& slot, std::unique_ptr<THvThreadWrapper> worker) {
  worker->OnException = [this](THvThreadWrapper&, std::exception_ptr e) {
    if (OnAsyncError) OnAsyncError(this, std::move(e));
  };
  slot = std::move(worker);
  slot->Start();
}

void THvSSLClient::StopAsync() {
  if (!FWriter) return;  // the reader, when there is one, came after it
  // Both workers are told to end before anything is closed, so a thread woken by the close finds
  // Terminated set and leaves its loop.
  if (FReader) FReader->Terminate();
  FWriter->Terminate();
  // Closing the socket and the queue wakes both waits; then the threads are joined (or
  // kept until they leave, when a handler on one of them disconnected).
  if (FSecureSocket) FSecureSocket->Close();
  FAsyncWriteBuffer->CloseBuffer();
  FStoppedWorkers.Stop(FReader);
  FStoppedWorkers.Stop(FWriter);
}

// As in most setters below, writing the current value again is allowed while connected; only a
// real change is refused.
void THvSSLClient::SetNonBlocking(bool value) {
  if (value != FNonBlocking) CheckClosed();
  FNonBlocking = value;
}

THvSSLClient::THvSSLClient() : FSecurityOptions(std::make_unique<THvSSLSecurityOptions>(&FClientHelloExtensions)) {
  // Runs before the suite list is touched, so a change attempted while connected raises and leaves
  // the list intact.
  FCipherSuites.OnChanged = [this](const THvCollection&) { CheckClosed(); };
}

THvSSLClient::~THvSSLClient() {
  // An exception leaving a destructor would end the process, so a failed disconnect is swallowed
  // here.
  try {
    DoDisconnect();
  } catch (...) {
  }
  // Workers that could not be joined earlier still use the socket through this client, so they
  // must be gone before it is freed.
  FStoppedWorkers.JoinLeft();
  FSecureSocket.reset();
}

// The socket object stays after a disconnect, so its existence proves nothing; FClosed records
// that this side closed or that connecting failed.
bool THvSSLClient::Connected() const { return FSecureSocket && !FClosed && FSecureSocket->Connected(); }

// The shared guard of the setters. It asks Connected, so once the connection has ended the
// settings can be changed even without a Disconnect call.
void THvSSLClient::CheckClosed() const {
  if (Connected()) RaiseHvError(THvErrorCode::seClientOpened);
}

// Setting the current state fires no events. An exception from BeforeConnect prevents the
// connection, and one from DoConnect skips AfterConnect.
void THvSSLClient::SetConnected(bool value) {
  if (value == Connected()) return;
  if (value) {
    if (BeforeConnect) BeforeConnect(this);
    DoConnect();
    if (AfterConnect) AfterConnect(this);
    return;
  }
  // Read before DoDisconnect, which closes the session; afterwards it would be unclear which path
  // has to fire AfterDisconnect.
  const bool wasSecure = IsSecure();
  if (BeforeDisconnect) BeforeDisconnect(this);
  DoDisconnect();
  // A secure connection fires AfterDisconnect from the session's close.
  if (!wasSecure && AfterDisconnect) AfterDisconnect(this);
}

// Null means no name, no storage or no such certificate. A certificate that is found is made ready
// as a side effect, which DoConnect uses for the CA certificate while ignoring the result.
THvCertificate* THvSSLClient::ReadyCertificate(const std::string& name) const {
  if (name.empty() || FStorage == nullptr) return nullptr;
  THvCertificate* certificate = FStorage->FindCertificate(name);
  if (certificate != nullptr && !certificate->Ready()) certificate->SetReady(true);
  return certificate;
}

// Opens the transport only; TLS starts when Secure runs. The settings are checked first, so a
// missing host, port or storage raises before the old socket is touched.
void THvSSLClient::DoConnect() {
  if (FHostName.empty()) RaiseHvError(THvErrorCode::seWrongHostname);
  if (FPort == 0) RaiseHvError(THvErrorCode::seWrongPort);
  if (FStorage == nullptr) RaiseHvError(THvErrorCode::seStorageNoSet);
  ReadyCertificate(FCACertName);
  if (THvCertificate* own = ReadyCertificate(FCertName); own != nullptr && !own->Key().IsPrivate())
    RaiseHvError(THvErrorCode::seCertificateMustBePrivate);
  // The threads of a session the server ended still read its socket: they go first.
  StopAsync();
  // Leftover workers reach the socket and the write queue through this client, and both are
  // replaced below, so no worker may still be running.
  FStoppedWorkers.JoinLeft();
  FClosed = false;
  FSecureSocket.reset();
  FSecureSocket = std::make_unique<TSecureSocket>(&FHttpOptions, FIPVersion, FPort, FHostName, WideString());
  try {
    FSecureSocket->SetTimeout(FTimeout);
    // The address has to be set before Connect, as it selects the local end. It applies to a
    // TKdVioSocket transport; with another kind it is passed over.
    if (!FBindAddress.empty()) {
      if (auto* socket = dynamic_cast<TKdVioSocket*>(&FSecureSocket->Vio())) socket->SetBindAddress(FBindAddress);
    }
    FSecureSocket->Connect();
  } catch (...) {
    // Dropping the socket and setting FClosed puts the client back in the closed state, so
    // settings can be changed and connecting tried again.
    FSecureSocket.reset();
    FClosed = true;
    throw;
  }
  if (FNonBlocking) {
    // The queue must exist before the writer starts, since its first step is to wait on it. The
    // reader is left to Secure.
    FAsyncWriteBuffer = std::make_unique<TReceiveBuffer>(65536);
    StartWorker(FWriter, std::make_unique<TAsyncWrite>(*this));
  }
}

void THvSSLClient::DoDisconnect() {
  // ShutDown needs an open transport, so it precedes StopAsync, which closes the socket. Calling
  // DoDisconnect again does no harm: each step is conditional or repeats a close.
  if (FSecureSocket && !FClosed && FSecureSocket->Connected()) FSecureSocket->ShutDown();
  StopAsync();
  FClosed = true;
  if (FSecureSocket) FSecureSocket->Close();
}

bool THvSSLClient::IsSecure() const { return FSecureSocket && FSecureSocket->IsSecure(); }

void THvSSLClient::SetIsSecure(bool value) {
  if (!Connected() || value == IsSecure()) return;
  if (value)
    Secure();
  else
    FSecureSocket->SetIsSecure(false);
}

// The search keeps a second Secure on the same client from listing the name twice. With no
// IdentityDNSName the extension is left alone.
void THvSSLClient::UpdateServerNameExtension() {
  if (FSecurityOptions->IdentityDNSName.empty()) return;
  auto* extension = FClientHelloExtensions.FindExtensionByClass<TTLSServerNameExtension>();
  if (extension == nullptr) extension = FClientHelloExtensions.Emplace<TTLSServerNameExtension>();
  auto& names = extension->ServerNames;
  if (std::find(names.begin(), names.end(), FSecurityOptions->IdentityDNSName) == names.end())
    names.push_back(FSecurityOptions->IdentityDNSName);
}

void THvSSLClient::Secure() {
  // The session engine speaks TLS 1.0 to 1.2; SSL 3.0 is never offered.
  THvSSLProtocols protocols = FProtocols;
  // Works on a copy, so FProtocols still shows what the user chose. A choice of SSL 3.0 alone
  // leaves the set empty and raises below.
  protocols.Exclude(THvSSLProtocol::spSsl3);
  if (protocols.Empty()) RaiseHvError(THvErrorCode::seNormalConnectionIsNotSupported);
  UpdateEllipticCurveExtensions(FClientHelloExtensions, FCipherSuites.Algorithms(), protocols);
  UpdateServerNameExtension();
  THvSSLOptions options(protocols);
  options.AllowedCipherAlgorithms = FCipherSuites.Algorithms();
  options.Compression = FCompression;
  options.IgnoreServerCertificateValidity = FSecurityOptions->IgnoreServerCertificateValidity;
  options.IgnoreServerCertificateConstraints = FSecurityOptions->IgnoreServerCertificateConstraints;
  options.TrustServerCertificate = FSecurityOptions->TrustServerCertificate;
  options.SkipValidationSetting = FSecurityOptions->SkipValidationSetting;
  options.LongestRefusal = FSecurityOptions->LongestRefusal;
  // The session gets pointers to the client's own lists, so what it stores in the server list
  // remains here afterwards; AssignSessionTicket reads the ticket from there.
  options.ClientHelloExtensions = &FClientHelloExtensions;
  options.ServerHelloExtensions = &FServerHelloExtensions;
  options.ServerNameIndication = true;
  options.DisableInsertEmptyFragment = FDisableInsertEmptyFragment;
  options.DisableCloseSocketOnShutdownAlert = FDisableCloseSocketOnShutdownAlert;
  if (FStorage != nullptr) {
    if (THvCertificate* own = ReadyCertificate(FCertName)) {
      if (!own->Key().IsPrivate()) RaiseHvError(THvErrorCode::seCertificateMustBePrivate);
      // The lambda holds a bare pointer to a certificate of the storage. SetStorage therefore
      // disconnects before it lets the storage go.
      options.OnCertificateRequest = [own](THvDistinguishedNameList*, THvCertificate*& certificate) {
        certificate = own;
      };
      options.MutualAuthentication = true;
    }
    options.CACertificate = ReadyCertificate(FCACertName);
  }
  if (OnServerCertificateValidation)
    options.OnRemoteCertificateValidation = [this](void*, THvCertificate& leaf,
                                                   const std::vector<THvCertificate*>& list, uint16_t& errors) {
      OnServerCertificateValidation(this, leaf, list, errors);
    };
  options.OnClose = [this](void*) {
    if (AfterDisconnect) AfterDisconnect(this);
  };
  // This options object is new and replaces the socket's, so the timeout in force is carried over.
  options.Timeout = FSecureSocket->Options().Timeout;
  FSecureSocket->SetOptions(options);
  FSecureSocket->SetIsSecure(true);
  // FWriter exists only after a non-blocking connect, and the FReader test prevents a second
  // reader when Secure runs again on the same connection.
  if (FNonBlocking && FWriter && !FReader) StartWorker(FReader, std::make_unique<TAsyncRead>(*this));
}

// Bytes decrypted before the peer closed can still be read: with 300 left, InCount keeps this true
// until they are taken, and only then is a pending error raised. True also implies that
// FSecureSocket is set, which both read methods rely on.
bool THvSSLClient::Readable() const {
  if (Connected() || InCount() > 0) return true;
  // Closed: a failure that ended the session is still raised once.
  if (FSecureSocket && !FClosed && FSecureSocket->Controller() != nullptr)
    FSecureSocket->Controller()->RaisePendingError();
  return false;
}

int THvSSLClient::ReadBuffer(uint8_t* buffer, int offset, int count) {
  return Readable() ? FSecureSocket->Receive(buffer, offset, count) : 0;
}

int THvSSLClient::ReadNoWait(uint8_t* buffer, int offset, int count) {
  return Readable() ? FSecureSocket->ReadNoWait(buffer, offset, count) : 0;
}

// In non-blocking mode the count returned means queued, not sent; a later failure arrives through
// OnAsyncError. In blocking mode 0 means there is no connection.
int THvSSLClient::WriteBuffer(const uint8_t* buffer, int offset, int count) {
  if (FNonBlocking && FWriter) {
    FAsyncWriteBuffer->Write(buffer, offset, count);
    return count;
  }
  if (!Connected()) return 0;
  return FSecureSocket->Send(buffer, offset, count);
}

bool THvSSLClient::WaitForData(int milliseconds) { return FSecureSocket && FSecureSocket->WaitForData(milliseconds); }

// A closed connection also answers true, so a caller checking whether the line is quiet need not
// test Connected as well; the order also keeps a null socket from being used.
bool THvSSLClient::HasUnaskedInput() const { return !Connected() || FSecureSocket->HasUnaskedInput(); }

bool THvSSLClient::PeerClosed(int& errorCode) const {
  // Set first, so the caller gets a defined code even when the tests below stop before the socket
  // is asked.
  errorCode = 0;
  // Not Connected(): a session the peer ended has its transport closed, and that is the answer.
  return FSecureSocket && !FClosed && FSecureSocket->PeerClosed(errorCode);
}

void THvSSLClient::Renegotiate() {
  if (Connected() && IsSecure()) FSecureSocket->QueueRenegotiate();
}

// Counts received bytes held by the session's controller, so it is 0 until the connection is
// secure, even if data is waiting on a plain one.
int THvSSLClient::InCount() const {
  if (!FSecureSocket || !FSecureSocket->IsSecure() || FSecureSocket->Controller() == nullptr) return 0;
  return FSecureSocket->Controller()->Available();
}

std::exception_ptr THvSSLClient::GetLastException() const {
  return FSecureSocket ? FSecureSocket->GetLastException() : nullptr;
}

void THvSSLClient::SetSocketOption(int level, int name, int value) {
  if (Connected()) FSecureSocket->SetSocketOption(level, name, value);
}

WideString THvSSLClient::GetLocalIP() const { return FSecureSocket ? FSecureSocket->GetLocalIP() : WideString(); }
int THvSSLClient::GetLocalPort() const { return FSecureSocket ? FSecureSocket->GetLocalPort() : 0; }
WideString THvSSLClient::GetRemoteIP() const { return FSecureSocket ? FSecureSocket->GetRemoteIP() : WideString(); }
int THvSSLClient::GetRemotePort() const { return FSecureSocket ? FSecureSocket->GetRemotePort() : 0; }

// One check up front covers everything, so the fields are then written directly and a refusal
// leaves them all unchanged. Settings not named here, such as the extended master secret switch,
// keep their values.
void THvSSLClient::AssignOptions(const THvSSLClientOptions& options) {
  CheckClosed();
  FCipherSuites.SetAlgorithms(options.CipherSuites);
  FProtocols = options.Protocols;
  SetStorage(options.Storage);
  FCertName = options.ClientCertificateName;
  FCACertName = options.CACertificateName;
  FSecurityOptions->IgnoreServerCertificateValidity = options.IgnoreServerCertificateValidity;
  FSecurityOptions->IgnoreServerCertificateConstraints = options.IgnoreServerCertificateConstraints;
  FSecurityOptions->TrustServerCertificate = options.TrustServerCertificate;
  FSecurityOptions->IdentityDNSName = options.IdentityDNSName;
  FSecurityOptions->SetUseSecureSessionResumption(options.UseSecureSessionResumption);
}

// Prepares this client to resume the session of `source`, whose server must have issued a ticket.
// The ticket is opaque to a client, so the master secret, suite and extended master secret state
// must travel with it. A missing ticket raises before anything here changes.
void THvSSLClient::AssignSessionTicket(const THvSSLClient& source) {
  const auto* ticket = source.FServerHelloExtensions.FindExtensionByClass<TTLSSessionTicketExtension>();
  if (ticket == nullptr) RaiseHvError(THvErrorCode::seSourceSessionTicketAbsent);
  FSecurityOptions->SetUseSecureSessionResumption(true);
  // Looked up only after the switch above, which adds the extension if it was absent.
  auto* own = FClientHelloExtensions.FindExtensionByClass<TTLSSessionTicketExtension>();
  if (own == nullptr) RaiseHvError(THvErrorCode::seInternalError);
  own->SetTicket(ticket->Ticket());
  own->TicketLifetimeHint = ticket->TicketLifetimeHint;
  own->SetMasterSecret(ticket->MasterSecret());
  own->CipherAlgorithm = ticket->CipherAlgorithm;
  own->ExtendedMasterSecret = ticket->ExtendedMasterSecret;
}

// The trimmed name is compared, so setting " host " while connected to "host" is no change and is
// accepted.
void THvSSLClient::SetHostName(const WideString& value) {
  WideString trimmed = value;
  while (!trimmed.empty() && trimmed.back() == u' ') trimmed.pop_back();
  while (!trimmed.empty() && trimmed.front() == u' ') trimmed.erase(0, 1);
  if (trimmed != FHostName) CheckClosed();
  FHostName = trimmed;
}

void THvSSLClient::SetPort(int value) {
  if (value != FPort) CheckClosed();
  FPort = value;
}

void THvSSLClient::SetBindAddress(const WideString& value) {
  if (value != FBindAddress) CheckClosed();
  FBindAddress = value;
}

void THvSSLClient::SetIPVersion(TIPVersion value) {
  if (value != FIPVersion) CheckClosed();
  FIPVersion = value;
}

// May be called while connected: the value is kept for the next connection and also passed to the
// present socket.
void THvSSLClient::SetTimeout(int seconds) {
  FTimeout = seconds;
  if (FSecureSocket) FSecureSocket->SetTimeout(seconds);
}

// There is no comparison here, so even equal options are refused while connected.
void THvSSLClient::SetHttpOptions(const THttpOptions& value) {
  CheckClosed();
  FHttpOptions.Assign(value);
}

void THvSSLClient::SetProtocols(THvSSLProtocols value) {
  if (value != FProtocols) CheckClosed();
  FProtocols = value;
}

void THvSSLClient::SetCompression(THvCompression value) {
  if (value != FCompression) CheckClosed();
  FCompression = value;
}

// Unlike the other setters this one disconnects instead of refusing, because the session may be
// using certificates of the old storage. An owned storage is freed last, once FStorage no longer
// points to it.
void THvSSLClient::SetStorage(THvStorage* value) {
  if (value == FStorage) return;
  Disconnect();
  FStorage = value;
  if (FOwnedStorage && FOwnedStorage.get() != value) FOwnedStorage.reset();
}

void THvSSLClient::SetOwnedStorage(std::unique_ptr<THvStorage> value) {
  // SetStorage runs first, so the old session is closed and the old owned storage released before
  // ownership moves. If disconnecting raises, the previous storage stays in place.
  SetStorage(value.get());
  FOwnedStorage = std::move(value);
}

void THvSSLClient::SetCertName(const std::string& value) {
  if (value != FCertName) CheckClosed();
  FCertName = value;
}

void THvSSLClient::SetCACertName(const std::string& value) {
  if (value != FCACertName) CheckClosed();
  FCACertName = value;
}

void THvSSLClient::SetDisableInsertEmptyFragment(bool value) {
  if (value != FDisableInsertEmptyFragment) CheckClosed();
  FDisableInsertEmptyFragment = value;
}

// Takes effect on a live connection too, so there is no CheckClosed; Secure passes the stored
// value to later sessions.
void THvSSLClient::SetDisableCloseSocketOnShutdownAlert(bool value) {
  FDisableCloseSocketOnShutdownAlert = value;
  if (FSecureSocket) FSecureSocket->Options().DisableCloseSocketOnShutdownAlert = value;
}

}  // namespace tarnell
