/*
 * Drives one client connection from its first byte to its close: login (optional TLS, PRELOGIN,
 * LOGIN7, optional NTLM), then a loop that reads one message, dispatches it by packet type and
 * answers it. Replies are built as tokens in the channel's output buffer and sent by ending the
 * message. Each statement's DONE is parked in pending_ until it is known whether more follows, so
 * tokens must go through beforeToken() or finishResponse(). Exceptions carry the control flow:
 * SqlError becomes an error token, while ProtocolError and ConnectionClosed unwind to run() and
 * end the session. SQLite connections are opened per database on first use and kept until
 * destruction.
 */
#include "Session.h"

#include "SmpMux.h"

#include <openssl/ssl.h>

#include <sqlite3.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "Catalog.h"
#include "NtlmAcceptor.h"
#include "RpcRequest.h"
#include "RawScript.h"
#include "SmpMux.h"
#include "SqliteCells.h"
#include "TdsTestServer.h"
#include "TdsText.h"

namespace tds {

namespace {

constexpr uint8_t kServerMinor = 0;
constexpr uint16_t kServerBuild = 1000;
const char16_t kServerName[] = u"TARNELL-TEST";

constexpr uint8_t kSmpId = 0x53;  // the first byte of every SMP packet
enum PreloginOption : uint8_t { kOptVersion = 0, kOptEncryption = 1, kOptInstOpt = 2, kOptThreadId = 3, kOptMars = 4, kOptTerminator = 0xFF };
constexpr uint8_t kEncryptNotSupported = 2;

// The version both sides speak: the client's, capped at the server's.
uint32_t NegotiateVersion(uint32_t client, uint32_t server) {
  // Ascending, so the last match is the highest. Only the client's top byte is compared, which
  // lets any revision of a major version match.
  static const uint32_t kKnown[] = {kTds70, kTds71, kTds72, kTds73A, kTds73B, kTds74};
  uint32_t best = kTds70;
  for (uint32_t v : kKnown) {
    if ((v >> 24) <= (client >> 24) && (v >> 24) <= (server >> 24) && v <= server) best = v;
  }
  // Both 7.3 revisions share the top byte 0x73, so the loop cannot tell them apart; the client's
  // exact value decides.
  if ((client >> 24) == 0x73 && (server >> 24) >= 0x73) best = client == kTds73A ? kTds73A : kTds73B;
  return best;
}

}  // namespace

Session::Session(TdsTestServer& server, int fd, int spid)
    : server_(server), ch_(fd, server.stopping()), spid_(spid), version_(server.config().tdsVersion) {}

Session::~Session() {
  // The _v2 close also accepts a connection with unfinished statements and frees it once they are
  // finalized. A transaction still open is rolled back by SQLite.
  for (auto& [name, db] : dbs_) sqlite3_close_v2(db);
}

std::u16string Session::Utf8(const std::string& s) { return Utf8ToUtf16(s); }

void Session::run() {
  try {
    // A configured script takes over the whole connection: it decides itself which of the login
    // and serving steps run.
    if (!server_.config().rawScript.empty()) {
      RawScript script = RawScript::load(server_.config().rawScript);
      script.run(*this);
      return;
    }
    // The serving loop has no normal exit without MARS: a client that leaves surfaces as
    // ConnectionClosed, which is why that exception is swallowed without a log entry. A false
    // login() has already sent its refusal.
    if (login()) serve();
  } catch (const ConnectionClosed&) {
  } catch (const ProtocolError& e) {
    server_.logRequest(spid_, "protocol-error", e.what());
  } catch (const std::exception& e) {
    server_.logRequest(spid_, "failure", e.what());
  }
}

void Session::startTls(void (TdsChannel::*start)(SSL_CTX*), const std::string& mode) {
  const ServerConfig& c = server_.config();
  SSL_CTX* context = NewTlsServerContext(c.tlsCert, c.tlsKey, c.tlsMaxVersion, c.tlsCiphers);
  try {
    (ch_.*start)(context);
  } catch (...) {
    // The context is owned here until the handshake returns, so a failing handshake must release
    // it as well.
    SSL_CTX_free(context);
    throw;
  }
  SSL_CTX_free(context);  // the session keeps its own reference
  server_.logRequest(spid_, "tls", mode + " " + ch_.tlsVersion());
}

bool Session::login() {
  // Whole-stream TLS starts before any TDS byte, so it has to precede the first readMessage().
  if (server_.config().tlsStream) startTls(&TdsChannel::startStreamTls, "whole stream");
  Message m = ch_.readMessage();
  // PRELOGIN is optional: a client that opens with LOGIN7 skips this block, and mars_ stays false.
  if (m.type == kPrelogin) {
    const uint8_t encryption = sendPreloginResponse(m);
    if (encryption != kEncryptNotSupported) {
      startTls(&TdsChannel::startTls, encryption == 0 ? "login only" : "whole session");
    }
    if (mars_) {
      // Peeks at one byte and puts it back, to learn whether the client wraps its LOGIN7 in SMP or
      // sends it bare and starts SMP afterwards.
      const uint8_t first = ch_.readByte();
      ch_.unread(first);
      smpBeforeLogin_ = first == kSmpId;
      // Login-only TLS is dropped after the LOGIN7 message, which would fall in the middle of an
      // SMP stream.
      if (smpBeforeLogin_ && encryption == 0) throw ProtocolError("SMP inside a login-only TLS session");
      // True here means only that serving may start: LOGIN7 is still unread, and serveMars()
      // handles it because smpBeforeLogin_ is set.
      if (smpBeforeLogin_) return true;
    }
    m = ch_.readMessage();
    // With login-only encryption just the LOGIN7 message is protected. TLS must stop after reading
    // it and before handleLogin7() writes, since the client expects the reply in the clear.
    if (encryption == 0) ch_.stopTls();
  }
  if (m.type != kLogin7) throw ProtocolError("expected LOGIN7, got packet type " + std::to_string(m.type));
  return handleLogin7(m);
}

void Session::serve() {
  if (mars_) {
    serveMars(smpBeforeLogin_);
    return;
  }
  for (;;) handleRequest(ch_.readMessage());
}

void Session::serveMars(bool loginFirst) {
  const SmpMux::Fault fault =
      server_.config().smpFault.empty() ? SmpMux::Fault::None : SmpMux::ParseFault(server_.config().smpFault);
  SmpMux mux(ch_, fault, [this](const std::string& text) { server_.logRequest(spid_, "smp", text); });
  // The channel keeps a pointer to the local mux. Declared after it, this guard is destroyed
  // first, so the pointer is cleared on every way out, exceptions included.
  struct Detach {
    TdsChannel& ch;
    ~Detach() { ch.useMux(nullptr, 0); }
  } detach{ch_};
  bool loggedIn = !loginFirst;
  for (;;) {
    SmpMux::Request r = mux.next();
    // Replies go to the SMP session the request came from, so the channel is switched before
    // anything is handled. Requests are run one at a time, in the order the mux yields them.
    ch_.useMux(&mux, r.sid);
    if (!loggedIn) {
      if (r.message.type != kLogin7) throw ProtocolError("expected LOGIN7, got packet type " + std::to_string(r.message.type));
      if (!handleLogin7(r.message)) return;
      loggedIn = true;
      continue;
    }
    // The response was produced whole: what the client has not got yet goes.
    if (r.message.type == kAttention) mux.dropQueued(r.sid);
    handleRequest(r.message);
  }
}

uint8_t Session::sendPreloginResponse(const Message& m) {
  // Walk the client's options: they must be well formed; its ENCRYPTION value is kept.
  TdsReader r(m.payload);
  // A client that sends no ENCRYPTION option counts as not supporting it.
  uint8_t clientEncryption = kEncryptNotSupported;
  bool clientMars = false;
  for (;;) {
    uint8_t token = r.u8();
    if (token == kOptTerminator) break;
    // Offsets count from the start of the payload, not from the option table, and are big-endian,
    // unlike the LOGIN7 fields.
    uint16_t offset = r.u16be(), length = r.u16be();
    if (static_cast<size_t>(offset) + length > m.payload.size()) throw ProtocolError("PRELOGIN option outside the message");
    if (token == kOptEncryption && length >= 1) clientEncryption = m.payload[offset];
    if (token == kOptMars && length >= 1) clientMars = m.payload[offset] == 1;
  }
  // The server's answer as configured; the session is encrypted whole when either side asks.
  const uint8_t answer = static_cast<uint8_t>(server_.config().encryption);
  // Values are 0 off (login only), 1 on, 2 not supported, 3 required. With the server at 0, a
  // client's 1 or 3 gives 1, 0 gives 0 and 2 gives 2. With the server at 1 or 3 the result is 1
  // whatever the client sent; with 2 it stays 2.
  uint8_t agreed = kEncryptNotSupported;
  if (answer == 0) agreed = clientEncryption == 1 || clientEncryption == 3 ? 1 : clientEncryption == 0 ? 0 : 2;
  if (answer == 1 || answer == 3) agreed = 1;
  // A server configured with 0 must say 1 when the client asked for full encryption, or the two
  // sides would disagree on when TLS ends.
  const uint8_t answered = answer == 0 && agreed == 1 ? 1 : answer;
  mars_ = clientMars && server_.config().mars;
  server_.logRequest(spid_, "prelogin", mars_ ? "mars" : "");
  struct Option {
    uint8_t token;
    Bytes data;
  };
  // The build goes high byte first: 1000 is 0x03E8, sent as 3 and 232. The last two bytes are the
  // sub-build.
  std::vector<Option> options = {
      {kOptVersion, {server_.config().serverMajor, kServerMinor, static_cast<uint8_t>(kServerBuild >> 8), static_cast<uint8_t>(kServerBuild), 0, 0}},
      {kOptEncryption, {answered}},
      {kOptInstOpt, {0}},
      {kOptThreadId, {}},
      {kOptMars, {static_cast<uint8_t>(mars_ ? 1 : 0)}},
  };
  TdsWriter& w = ch_.out();
  // Data starts after the table: five entries of 5 bytes and the terminator make 26. VERSION then
  // sits at 26, ENCRYPTION at 32, INSTOPT at 33, and the empty THREADID shares offset 34 with
  // MARS. The second loop must write the data in the same order.
  uint16_t offset = static_cast<uint16_t>(options.size() * 5 + 1);
  for (const auto& o : options) {
    w.u8(o.token);
    w.u16be(offset);
    w.u16be(static_cast<uint16_t>(o.data.size()));
    offset = static_cast<uint16_t>(offset + o.data.size());
  }
  w.u8(kOptTerminator);
  for (const auto& o : options) w.raw(o.data);
  ch_.endMessage();
  return agreed;
}

bool Session::handleLogin7(const Message& m) {
  TdsReader r(m.payload);
  // Guarantees that the fixed-position reads below, the last at offset 78, stay inside the
  // message.
  if (m.payload.size() < 86) throw ProtocolError("LOGIN7 shorter than its fixed part");
  r.skip(4);
  uint32_t clientVersion = r.u32();
  uint32_t packetSize = r.u32();
  r.skip(12);  // client program version, process id, connection id
  // Skips the first option flags byte at offset 24, so the next read is the second one at 25.
  r.skip(1);
  uint8_t flags2 = r.u8();
  odbcLogin_ = (flags2 & 0x02) != 0;
  quotedIdentifier_ = odbcLogin_;
  // Reads a variable field through its table entry at a fixed position: a 16-bit offset from the
  // message start and a 16-bit length in characters.
  auto field = [&](size_t at) {
    TdsReader f(m.payload);
    f.seek(at);
    uint16_t offset = f.u16(), length = f.u16();
    return r.utf16At(offset, length);
  };
  std::u16string user = field(40);
  // The password travels with each byte's nibbles swapped and XORed with 0xA5.
  TdsReader pf(m.payload);
  pf.seek(44);
  uint16_t pwOffset = pf.u16(), pwLength = pf.u16();
  if (pwOffset + static_cast<size_t>(pwLength) * 2 > m.payload.size()) throw ProtocolError("password outside LOGIN7");
  std::u16string password(pwLength, u'\0');
  // Undoes the steps in reverse, XOR first and then the swap: 0xB3 becomes 0x16, then 0x61, the
  // letter a. Even bytes fill the low half of each UTF-16 unit, odd bytes the high half.
  for (size_t i = 0; i < pwLength * 2u; ++i) {
    uint8_t b = m.payload[pwOffset + i] ^ 0xA5;
    b = static_cast<uint8_t>((b << 4) | (b >> 4));
    password[i / 2] = static_cast<char16_t>(password[i / 2] | (b << (8 * (i % 2))));
  }
  appName_ = Utf16ToUtf8(field(48));
  std::string database = Utf16ToUtf8(field(68));
  user_ = Utf16ToUtf8(user);
  // Set before the first tokens() call, because each TokenWriter takes version_ when created;
  // refusals are written in the negotiated version too.
  version_ = NegotiateVersion(clientVersion, server_.config().tdsVersion);

  // The request log never holds the password.
  server_.logRequest(spid_, "login", "user=" + user_ + " password=" + (password.empty() ? "empty" : "given") +
                                         " database=" + database + " app=" + appName_);

  // Bit 0x80 asks for integrated security: the user name and password fields are not checked, and
  // the NTLM exchange supplies user_ instead.
  if (flags2 & 0x80) {
    if (server_.config().ntlmAccount.empty()) {
      loginFailed(user_, 18452, "Login failed. The login is from an untrusted domain and cannot be used with Integrated authentication.");
      return false;
    }
    if (!authenticateNtlm(m, user_)) {
      loginFailed(user_, 18456, "Login failed for user '" + user_ + "'.");
      return false;
    }
  } else if (user_ != server_.config().user || Utf16ToUtf8(password) != server_.config().password) {
    loginFailed(user_, 18456, "Login failed for user '" + user_ + "'.");
    return false;
  }
  if (database.empty()) database = server_.defaultDatabase();
  if (!server_.hasDatabase(database)) {
    // The client gets two errors in one response: 4060 with the reason, then the general 18456
    // from loginFailed(), which also adds the DONE and ends the message.
    TokenWriter tw = tokens();
    tw.message(true, 4060, 1, 11, Utf8("Cannot open database \"" + database + "\" requested by the login. The login failed."),
               kServerName, u"", 1);
    loginFailed(user_, 18456, "Login failed for user '" + user_ + "'.");
    return false;
  }
  // The canonical spelling matters because openDatabase() looks connections up by exact name.
  // resetSession() returns to loginDatabase_.
  database_ = loginDatabase_ = server_.canonicalDatabaseName(database);
  // Zero asks for the default. Other sizes are clamped: 100 becomes 512 and 65536 becomes 32767.
  if (packetSize == 0) packetSize = 4096;
  packetSize = std::min<uint32_t>(std::max<uint32_t>(packetSize, 512), 32767);

  TokenWriter tw = tokens();
  tw.envChange(1, Utf8(database_), u"master");
  tw.message(false, 5701, 2, 0, Utf8("Changed database context to '" + database_ + "'."), kServerName, u"", 1);
  if (version_ >= kTds71) tw.envChangeBytes(7, Bytes(kCollation, kCollation + 5), {});
  tw.envChange(2, u"us_english", u"");
  tw.message(false, 5703, 1, 0, u"Changed language setting to us_english.", kServerName, u"", 1);
  tw.loginAck(u"Microsoft SQL Server", server_.config().serverMajor, kServerMinor, kServerBuild);
  tw.envChange(4, Utf8(std::to_string(packetSize)), Utf8(std::to_string(ch_.packetSize())));
  tw.done(kTokDone, kDoneFinal, 0, 0);
  ch_.endMessage();
  // Changed only after the response has ended: the client learns the new size from that response,
  // so it still travels at the old one.
  ch_.setPacketSize(packetSize);
  return true;
}

bool Session::authenticateNtlm(const Message& login, std::string& user) {
  TdsReader r(login.payload);
  // The SSPI entry at offset 78 counts its length in bytes, unlike the text fields, which count
  // characters.
  r.seek(78);
  const uint16_t offset = r.u16(), length = r.u16();
  if (length == 0 || static_cast<size_t>(offset) + length > login.payload.size())
    throw ProtocolError("LOGIN7 with integrated security carries no SSPI data");
  NtlmAcceptor acceptor(server_.config().ntlmAccount, server_.config().ntlmPassword);
  const Bytes challenge = acceptor.challenge(Bytes(login.payload.begin() + offset, login.payload.begin() + offset + length));
  TdsWriter& w = ch_.out();
  w.u8(0xED);  // SSPI token
  w.u16(static_cast<uint16_t>(challenge.size()));
  w.raw(challenge);
  ch_.endMessage();
  const Message answer = ch_.readMessage();
  if (answer.type != kSspi) throw ProtocolError("expected an SSPI message, got packet type " + std::to_string(answer.type));
  const bool proven = acceptor.verify(answer.payload, user);
  server_.logRequest(spid_, "ntlm", "user=" + user + (proven ? " proven" : " refused"));
  return proven;
}

// Sends the refusal as a complete response but does not close anything: the caller must return
// false so that the session ends.
void Session::loginFailed(const std::string& user, int number, const std::string& message) {
  TokenWriter tw = tokens();
  tw.message(true, number, 1, 14, Utf8(message), kServerName, u"", 1);
  tw.done(kTokDone, kDoneError, 0, 0);
  ch_.endMessage();
  server_.logRequest(spid_, "login-failed", "user=" + user);
}

void Session::handleRequest(const Message& m) {
  try {
    runRequest(m);
  } catch (const SessionEnded&) {
    // The response ends at once, inside a procedure too; what the session did
    // in a transaction goes with it (its databases close).
    pending_.token = kTokDone;
    finishResponse(false);
    ch_.sendCloseNotify();
    throw ConnectionClosed("the session ended on a fatal error");
  }
}

void Session::runRequest(const Message& m) {
  // The reset comes before the request is looked at, so checkDescriptor() then expects descriptor
  // 0, and the reset acknowledgement leads this request's response.
  if (m.firstStatus & (kResetConnection | kResetConnectionSkipTran)) resetSession();
  switch (m.type) {
    case kSqlBatch: {
      AllHeaders h = ReadAllHeaders(m.payload, version_);
      // The text is UTF-16, so an odd count of bytes after the headers cannot be whole characters.
      if ((m.payload.size() - h.end) % 2) throw ProtocolError("SQL batch text of odd length");
      if (!checkDescriptor(h)) return;
      TdsReader r(m.payload);
      r.seek(h.end);
      runBatch(r.utf16((m.payload.size() - h.end) / 2));
      return;
    }
    case kRpc: {
      AllHeaders h = ReadAllHeaders(m.payload, version_);
      // When the check fails it has already sent a complete error response, so nothing more may be
      // written.
      if (checkDescriptor(h)) handleRpc(m, h.end);
      return;
    }
    case kTransactionManager: {
      AllHeaders h = ReadAllHeaders(m.payload, version_);
      if (checkDescriptor(h)) handleTransactionManager(m, h.end);
      return;
    }
    case kAttention:
      // The request had already ended: acknowledge all the same.
      tokens().done(kTokDone, kDoneAttn, 0, 0);
      ch_.endMessage();
      return;
    default: {
      server_.logRequest(spid_, "unsupported", "packet type " + std::to_string(m.type));
      TokenWriter tw = tokens();
      tw.message(true, 50000, 1, 16, Utf8("The test server does not support requests of packet type " + std::to_string(m.type) + " yet."),
                 kServerName, u"", 1);
      tw.done(kTokDone, kDoneError, 0, 0);
      ch_.endMessage();
      return;
    }
  }
}

// A request must name the session's current transaction (0 outside one), as
// the last ENVCHANGE told the client; anything else is refused.
bool Session::checkDescriptor(const AllHeaders& h) {
  if (!h.notification.empty()) server_.logRequest(spid_, "notification", h.notification);
  uint64_t current = tranCount_ > 0 ? tranId_ : 0;
  // A request without a transaction header passes, as clients before TDS 7.2 send none.
  if (!h.hasTransaction || h.transaction == current) return true;
  server_.logRequest(spid_, "bad-descriptor", "request " + std::to_string(h.transaction) + ", session " + std::to_string(current));
  TokenWriter tw = tokens();
  tw.message(true, 50000, 1, 16,
             Utf8("The transaction descriptor of the request (" + std::to_string(h.transaction) +
                  ") is not the session's current one (" + std::to_string(current) + ")."),
             kServerName, u"", 1);
  tw.done(kTokDone, kDoneError, 0, 0);
  ch_.endMessage();
  return false;
}

// Transaction-manager requests: begin (with an isolation level), commit or
// rollback (optionally beginning the next one), save point.
void Session::handleTransactionManager(const Message& m, size_t start) {
  enum : uint16_t { kGetDtcAddress = 0, kPropagate = 1, kBegin = 5, kPromote = 6, kCommit = 7, kRollback = 8, kSave = 9 };
  static const char* const kIsolation[] = {"unchanged", "read uncommitted", "read committed", "repeatable read",
                                           "serializable", "snapshot"};
  TdsReader r(m.payload);
  r.seek(start);
  uint16_t request = r.u16();
  auto readIsolation = [&] {
    uint8_t level = r.u8();
    if (level > 5) throw ProtocolError("unknown isolation level " + std::to_string(level));
    // Level 0 keeps the current isolation level; the range check above also guards the index into
    // kIsolation.
    if (level) isolation_ = level;
    return std::string(" isolation=") + kIsolation[level];
  };
  // Names are a 1-byte length in bytes and UTF-16 text.
  auto readName = [&] {
    uint8_t bytes = r.u8();
    if (bytes % 2 != 0) throw ProtocolError("transaction name of an odd byte length " + std::to_string(bytes));
    return Utf16ToUtf8(r.utf16(bytes / 2));
  };
  std::string detail;
  bool cancelled = false;
  try {
    switch (request) {
      case kBegin: {
        detail = "begin" + readIsolation();
        std::string name = readName();
        server_.logRequest(spid_, "transaction", detail + " name=" + name);
        beginTransaction();
        break;
      }
      case kCommit:
      case kRollback: {
        std::string name = readName();
        detail = request == kCommit ? "commit" : "rollback";
        // The flag for a following transaction is read only if bytes remain. All fields are read
        // before the commit or rollback runs, so a malformed tail throws with the open transaction
        // untouched.
        bool beginNext = r.remaining() > 0 && (r.u8() & 0x01);
        std::string next;
        if (beginNext) next = " then begin" + readIsolation() + " name=" + readName();
        server_.logRequest(spid_, "transaction", detail + " name=" + name + next);
        if (request == kCommit) {
          commitTransaction();
        } else {
          // A named rollback returns to that save point; the transaction stays.
          if (tranCount_ == 0) rollbackTransaction("");
          else if (!name.empty() && savepoints_.count(ToLowerAscii(name))) rollbackTransaction(ToLowerAscii(name));
          else rollbackTransaction("");
        }
        if (beginNext) beginTransaction();
        break;
      }
      case kSave: {
        std::string name = readName();
        server_.logRequest(spid_, "transaction", "save name=" + name);
        if (name.empty()) throw SqlError(102, 15, "Incorrect syntax near 'TRANSACTION'.");
        // Names are stored in lower case, and the rollback branch looks them up the same way, so
        // save points match regardless of ASCII case.
        saveTransaction(ToLowerAscii(name));
        break;
      }
      default:
        server_.logRequest(spid_, "transaction", "request " + std::to_string(request));
        throw SqlError(50000, 16, "The test server does not support distributed transactions (transaction manager request " +
                                      std::to_string(request) + ").");
    }
  } catch (const SqlError& e) {
    // Only SqlError is answered and leaves the session usable; a ProtocolError from the readers
    // passes through and ends the connection.
    error(e, 1);
    done(kDoneError, 0, 0);
  }
  // An attention that arrived meanwhile replaces the response with its acknowledgement; it does
  // not undo the transaction work already done.
  if (ch_.attentionReceived()) cancelled = true;
  finishResponse(cancelled);
}

void Session::resetSession() {
  vars_.clear();
  prepared_.clear();
  // The cursors' variables name the temporary tables behind table-valued parameters, so these are
  // dropped before the cursors are forgotten.
  for (auto& [handle, c] : cursors_) dropTableVariables(c.vars);
  cursors_.clear();
  preparedCursors_.clear();
  nocount_ = false;
  browseMode_ = false;
  xactAbort_ = false;
  lockTimeout_ = kDefaultLockTimeout;
  lockTimeoutSet_ = -1;
  quotedIdentifier_ = odbcLogin_;
  // Connections stay open across a reset and need the default timeout again; later ones get it in
  // openDatabase().
  for (auto& [name, handle] : dbs_) sqlite3_busy_timeout(handle, lockTimeout_);
  // tranCount_ can be above zero with no SQLite transaction open, since at read committed or below
  // it starts at the first change. A ROLLBACK would then fail.
  if (tranCount_ > 0 && sqliteTxnOpen_) exec("ROLLBACK");
  sqliteTxnOpen_ = false;
  tranCount_ = 0;
  savepoints_.clear();
  isolation_ = 2;
  database_ = loginDatabase_;
  // Acknowledges the reset. The message is not ended here, so the token becomes the start of the
  // running request's response.
  tokens().envChangeBytes(18, {}, {});
}

// ---- response assembly ----

void Session::beforeToken() {
  // Writes the parked DONE, now known not to be the last. With two statements, the second's done()
  // sends the first with the "more" bit, and finishResponse() sends the second without it.
  if (!pending_.set) return;
  pending_.set = false;
  tokens().done(pending_.token, static_cast<uint16_t>(pending_.status | kDoneMore), pending_.cmd, pending_.count);
}

void Session::done(uint16_t status, uint16_t cmd, uint64_t count) {
  beforeToken();
  if (tranCount_ > 0) status |= kDoneInXact;
  // The token kind is captured now, because statementDone_ may have changed by the time the DONE
  // is written.
  pending_ = {true, status, cmd, count, statementDone_};
}

void Session::info(int number, const std::string& text, uint8_t state, uint8_t severity, int line) {
  beforeToken();
  tokens().message(false, number, state, severity, Utf8(text), kServerName, u"", line);
}

void Session::error(const SqlError& e, int line) {
  beforeToken();
  // Kept for @@ERROR.
  lastError_ = e.number;
  tokens().message(true, e.number, static_cast<uint8_t>(e.state), static_cast<uint8_t>(e.severity), Utf8(e.what()),
                   kServerName, u"", line);
}

void Session::finishResponse(bool cancelled) {
  if (cancelled) {
    // After an attention the client wants only its acknowledgement, so unsent output and the
    // parked DONE are discarded and a single DONE with the attention bit ends the response.
    ch_.dropUnsent();
    ch_.clearAttention();
    pending_.set = false;
    tokens().done(kTokDone, kDoneAttn, 0, 0);
  } else if (pending_.set) {
    pending_.set = false;
    tokens().done(pending_.token, pending_.status, pending_.cmd, pending_.count);
  } else {
    // Nothing parked a DONE, but a response still has to end with one.
    tokens().done(kTokDone, tranCount_ > 0 ? kDoneInXact : kDoneFinal, 0, 0);
  }
  ch_.endMessage();
}

void Session::rowProduced() {
  // Cancellation leaves as an exception, so the row loop that called this is abandoned at once,
  // wherever it stands.
  if (ch_.flushFull()) throw Cancelled{};
}

// ---- databases ----

sqlite3* Session::openDatabase(const std::string& name) {
  // One connection per exact name: reusing it keeps the session's temporary tables and open
  // transaction visible to later statements.
  auto it = dbs_.find(name);
  if (it != dbs_.end()) return it->second;
  sqlite3* db = nullptr;
  std::string uri = server_.databaseUri(name);
  // Only this session's thread uses the connection: no SQLite mutex per call.
  int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must still be closed;
    // closing null does nothing.
    sqlite3_close_v2(db);
    throw SqlError(4060, 11, "Cannot open database \"" + name + "\".");
  }
  sqlite3_busy_timeout(db, lockTimeout_);
  // Foreign keys are enforced, as SQL Server does.
  sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  // Pages of a shared in-memory database are read in place instead of copied.
  sqlite3_exec(db, "PRAGMA mmap_size = 1073741824; PRAGMA cache_size = -262144", nullptr, nullptr, nullptr);
  // The functions get a pointer to this session, so the connection must not outlive it; the
  // destructor closes them all.
  RegisterFunctions(db, this);
  Catalog::prepare(db);
  dbs_[name] = db;
  return db;
}

// Follows database_, so changing that name is enough to send later statements to another
// connection.
sqlite3* Session::db() { return openDatabase(database_); }

Cell Session::globalValue(const std::string& name) {
  // Names are compared exactly, so callers pass them in upper case. An unknown name falls through
  // to NULL rather than an error.
  if (name == "@@VERSION")
    return Cell::str(Utf8(std::string("Microsoft SQL Server 2022 (Tarnell TDS test server) - 16.0.1000, SQLite ") + sqlite3_libversion()));
  if (name == "@@SPID") return Cell::integer(spid_);
  if (name == "@@ROWCOUNT") return Cell::integer(rowcount_);
  if (name == "@@IDENTITY") return identity_;
  if (name == "@@TRANCOUNT") return Cell::integer(tranCount_);
  if (name == "@@ERROR") return Cell::integer(lastError_);
  if (name == "@@SERVERNAME" || name == "@@SERVICENAME") return Cell::str(kServerName);
  if (name == "@@LANGUAGE") return Cell::str(u"us_english");
  if (name == "@@MAX_PRECISION") return Cell::integer(38);
  if (name == "@@TEXTSIZE") return Cell::integer(2147483647);
  // Bits as SQL Server defines them: 512 for NOCOUNT and 256 for QUOTED_IDENTIFIER, so 768 with
  // both on.
  if (name == "@@OPTIONS") return Cell::integer((nocount_ ? 512 : 0) | (quotedIdentifier_ ? 256 : 0));
  // Reports the value as set, -1 by default, and not the 10000 milliseconds that SQLite is really
  // given.
  if (name == "@@LOCK_TIMEOUT") return Cell::integer(lockTimeoutSet_);
  return Cell::null();
}

std::u16string Session::serverEdition() { return Utf8(server_.config().edition); }

void Session::log(const std::string& kind, const std::string& text) { server_.logRequest(spid_, kind, text); }

}  // namespace tds
