/*
 * Runs one SSH channel in one of three roles: a direct channel that the program reads and writes
 * itself, a local listener whose accepted sockets each get a channel of their own, or a forward
 * that the server listens for. Connect brings the client up, ends whatever was open before and
 * starts the role; Disconnect undoes all three and may be repeated. The current TSsh2Channel is
 * shared between threads, so methods take a counted copy of it under a lock and work on that copy.
 * In non-blocking mode a reader thread raises events for arriving data and a writer thread drains
 * a queue that WriteBuffer fills. Most settings can change only while nothing is open, because the
 * running threads and the open channel rely on them.
 */
#include "ssh/HvSSHChannel.h"

#include <algorithm>
#include <climits>
#include <shared_mutex>

#include "core/Encoding.h"
#include "core/KdCleanThread.h"
#include "core/KdSync.h"
#include "crypto/TdsUtils.h"
#include "net/KdSecureConnection.h"
#include "platform/OleDb.h"
#include "ssh/HvSSHFlows.h"

namespace tarnell {

// Only a direct channel carries data for the program, so wrapping a forwarding channel fails here
// and not at the first read.
THvSSHStream::THvSSHStream(THvSSHChannel& channel) : FChannel(channel) {
  if (!channel.Direct()) RaiseHvError(THvErrorCode::seNotDirectChannel);
}

int64_t THvSSHStream::Seek(int64_t, int) { throw EHvError("Seek not implemented"); }

void THvSSHStream::SetSize(int64_t) { throw EHvError("SetSize not implemented"); }

// Made on first use and then kept, so repeated calls return the same object. If the constructor
// raises, nothing is stored and the next call tries again.
THvSSHStream& THvSSHChannel::GetSSHStream() {
  if (!FSSHStream) FSSHStream = std::make_unique<THvSSHStream>(*this);
  return *FSSHStream;
}

// The channel's reads and writes as a COM sequential stream: S_OK with the
// count done, S_FALSE when the read or write raised (nothing counted).
class THvSSHSequentialStream : public com::TComObject<com::ISequentialStream> {
 public:
  explicit THvSSHSequentialStream(THvSSHChannel& channel) : FChannel(&channel) {}
  com::HRESULT Read(void* buffer, com::ULONG count, com::ULONG* read) override;
  com::HRESULT Write(const void* buffer, com::ULONG count, com::ULONG* written) override;
  // The channel is going: waits for calls in progress, then fails new ones.
  void Detach();

 private:
  template <class Transfer>
  com::HRESULT Call(com::ULONG* done, Transfer transfer);

  std::shared_mutex FLock;  // shared by calls, exclusive to detach
  THvSSHChannel* FChannel;
};

// The channel keeps one reference, which its destructor releases. The AddRef is for the caller,
// who must release it and may hold the object longer than the channel lives.
com::ISequentialStream* THvSSHChannel::GetSequentialStream() {
  if (!FSequentialStream) FSequentialStream = new THvSSHSequentialStream(*this);
  FSequentialStream->AddRef();
  return FSequentialStream;
}

template <class Transfer>
com::HRESULT THvSSHSequentialStream::Call(com::ULONG* done, Transfer transfer) {
  // Cleared first so that the S_FALSE paths report zero bytes. The caller may pass null if it does
  // not want the count.
  if (done) *done = 0;
  // Held for the whole transfer, so the channel cannot be destroyed under it. Being shared, it
  // lets a read and a write run at the same time.
  std::shared_lock lock(FLock);
  if (!FChannel) return com::S_FALSE;
  try {
    const int n = transfer(*FChannel);
    if (done) *done = static_cast<com::ULONG>(n);
    return com::S_OK;
  } catch (const std::exception&) {
    // Exceptions must not cross the COM boundary, so they end here as a result code.
    return com::S_FALSE;
  }
}

com::HRESULT THvSSHSequentialStream::Read(void* buffer, com::ULONG count, com::ULONG* read) {
  // The channel counts in int, so a larger request is cut: 3,000,000,000 becomes 2,147,483,647.
  // The caller learns the real amount from the count returned.
  const int n = static_cast<int>(std::min<com::ULONG>(count, INT_MAX));
  return Call(read, [&](THvSSHChannel& channel) { return channel.ReadBuffer(static_cast<uint8_t*>(buffer), 0, n); });
}

com::HRESULT THvSSHSequentialStream::Write(const void* buffer, com::ULONG count, com::ULONG* written) {
  const int n = static_cast<int>(std::min<com::ULONG>(count, INT_MAX));
  return Call(written,
              [&](THvSSHChannel& channel) { return channel.WriteBuffer(static_cast<const uint8_t*>(buffer), 0, n); });
}

void THvSSHSequentialStream::Detach() {
  std::unique_lock lock(FLock);
  FChannel = nullptr;
}

// Non-blocking mode's reader: raises OnAsyncReceive while data waits.
class THvSSHChannel::TAsyncRead : public THvThreadWrapper {
 public:
  TAsyncRead(THvSSHChannel& owner, std::shared_ptr<TSsh2Channel> stream) : FOwner(owner), FStream(std::move(stream)) {}
  // Stopped here and not left to the base class, because Execute uses members of this class that
  // are gone by the time the base destructor runs.
  ~TAsyncRead() override { Stop(); }

 protected:
  void Execute() override {
    while (!Terminated()) {
      // The wait ends with data, or without it once the channel closed and
      // its buffered bytes were read.
      if (!FStream->Readable(1, INT_MAX)) {
        if (FStream->IsEOF()) return;
        continue;
      }
      // The wait may have ended because StopAsyncThreads closed the stream; no event should follow
      // then.
      if (Terminated()) return;
      // The handler runs on this reader thread, so no further event is raised until it returns.
      if (FOwner.OnAsyncReceive) FOwner.OnAsyncReceive(FOwner);
      // A handler that leaves the data waiting is asked again only after a moment.
      if (!Terminated() && FStream->InCount() > 0) Sleep(10);
    }
  }

 private:
  THvSSHChannel& FOwner;
  const std::shared_ptr<TSsh2Channel> FStream;
};

// Non-blocking mode's writer: sends what WriteBuffer queued, 65,536 bytes at
// a time, through the blocking path (which waits for window).
class THvSSHChannel::TAsyncWrite : public THvThreadWrapper {
 public:
  TAsyncWrite(std::shared_ptr<TSsh2Channel> stream, TReceiveBuffer& queue)
      : FStream(std::move(stream)), FQueue(queue) {}
  ~TAsyncWrite() override { Stop(); }

 protected:
  void Execute() override {
    std::vector<uint8_t> chunk(65536);
    while (!Terminated()) {
      // A closed queue wakes the wait without data.
      if (!FQueue.WaitForData(1, kInfinite)) return;
      const int n = FQueue.Read(chunk.data(), 0, static_cast<int>(chunk.size()));
      // The bytes have already left the queue, so a short send cannot be retried from it and ends
      // the writer with an error.
      if (FStream->Transmit(chunk.data(), 0, n) < n) RaiseHvError(THvErrorCode::seCannotSendData);
    }
  }

 private:
  const std::shared_ptr<TSsh2Channel> FStream;
  // Owned by the channel, which must not replace the queue while this worker still runs.
  TReceiveBuffer& FQueue;
};

THvSSHChannel::THvSSHChannel() = default;

THvSSHChannel::~THvSSHChannel() {
  try {
    // An exception leaving a destructor would end the program, so a failed disconnect is swallowed
    // and the rest of the cleanup still runs.
    Disconnect();
  } catch (...) {
  }
  if (FSequentialStream) {
    // Detach comes before Release because outside holders may keep the COM object alive; their
    // later calls then get S_FALSE instead of reaching a destroyed channel.
    FSequentialStream->Detach();
    FSequentialStream->Release();
  }
  FStoppedWorkers.JoinLeft();
  if (FClient) FClient->UnregisterChannel(this);
}

// Refused while open: WriteBuffer picks its path by this flag, but the queue and workers it needs
// are made only at connect.
void THvSSHChannel::SetNonBlocking(bool value) {
  CheckInactive();
  FNonBlocking = value;
}

// Counts bytes still waiting in the queue, not the chunk the writer has already taken out. Without
// a queue, as in blocking mode, it is 0.
int THvSSHChannel::OutCount() {
  CheckDirect();
  return FAsyncWriteBuffer ? FAsyncWriteBuffer->DataLength() : 0;
}

void THvSSHChannel::StartAsyncThreads(const std::shared_ptr<TSsh2Channel>& stream) {
  // Must come before the queue is replaced below, since a writer left from an earlier connection
  // refers to the old one.
  FStoppedWorkers.JoinLeft();
  if (!FNonBlocking) return;
  FAsyncWriteBuffer = std::make_unique<TReceiveBuffer>(65536);
  FReader = std::make_unique<TAsyncRead>(*this, stream);
  FWriter = std::make_unique<TAsyncWrite>(stream, *FAsyncWriteBuffer);
  for (THvThreadWrapper* worker : {FReader.get(), FWriter.get()}) {
    // Runs on the failing worker's thread. Without an OnAsyncError handler the error is dropped.
    worker->OnException = [this](THvThreadWrapper&, std::exception_ptr e) {
      if (OnAsyncError) OnAsyncError(*this, std::move(e));
    };
    worker->Start();
  }
}

// Closing the queue wakes the writer (what it had not sent yet is dropped);
// closing the SSH channel wakes the reader.
void THvSSHChannel::StopAsyncThreads(TSsh2Channel* stream) {
  if (FWriter) {
    FWriter->Terminate();
    FAsyncWriteBuffer->CloseBuffer();
    FStoppedWorkers.Stop(FWriter);
  }
  if (FReader) {
    // Set before the close below wakes the reader, so that it sees the flag and leaves without
    // raising OnAsyncReceive.
    FReader->Terminate();
    if (stream) stream->Close();
    FStoppedWorkers.Stop(FReader);
  }
}

// A stream that exists but has closed counts as inactive, so settings can be changed after the
// other side ends the channel, even without a Disconnect.
void THvSSHChannel::CheckInactive() const {
  const auto stream = Stream();
  if ((stream && !stream->IsClosed()) || FListening || FRemoteConnected) RaiseHvError(THvErrorCode::seClientOpened);
}

void THvSSHChannel::SetRemote(bool value) {
  CheckInactive();
  FRemote = value;
}

void THvSSHChannel::SetSourcePort(int value) {
  CheckInactive();
  FSourcePort = value;
}

void THvSSHChannel::SetGatewayPorts(bool value) {
  CheckInactive();
  FGatewayPorts = value;
}

// Covers local forwarding only: a remote forward does not set FListening and so also yields -1.
int THvSSHChannel::GetListenedPort() const { return FListening ? FSourcePort : -1; }

void THvSSHChannel::CheckDirect() const {
  if (!FDirect) RaiseHvError(THvErrorCode::seNotDirectChannel);
}

// Disconnects while the old client is still set, because cancelling a remote forward goes through
// it. Null leaves the channel without a client.
void THvSSHChannel::SetClient(THvSSHClient* client) {
  Disconnect();
  if (FClient) FClient->UnregisterChannel(this);
  FClient = client;
  if (FClient) FClient->RegisterChannel(this);
}

// Unlike SetClient, this does not unregister from the client, and it swallows errors so that the
// pointer is cleared in every case.
void THvSSHChannel::DetachClient() {
  try {
    Disconnect();
  } catch (...) {
  }
  FClient = nullptr;
}

void THvSSHChannel::SetDirect(bool value) {
  CheckInactive();
  FDirect = value;
}

void THvSSHChannel::SetDestHost(const std::string& value) {
  CheckInactive();
  FDestHost = value;
}

void THvSSHChannel::SetDestPort(int value) {
  CheckInactive();
  FDestPort = value;
}

// Seconds to milliseconds without overflow: 2,147,483 gives 2,147,483,000, while 2,147,484 would
// no longer fit and gives INT_MAX.
int THvSSHChannel::ChannelTimeout() const {
  return FTimeout > INT_MAX / 1000 ? INT_MAX : FTimeout * 1000;
}

// Allowed while open; a current stream takes the new limit at once.
void THvSSHChannel::SetTimeout(int seconds) {
  FTimeout = seconds;
  if (const auto stream = Stream()) stream->SetTimeout(ChannelTimeout());
}

// Not a plain flag test: for a direct channel whose opening is still pending it blocks, up to the
// timeout, until the outcome is known.
bool THvSSHChannel::Connected() {
  if (!FDirect) return FRemote ? FRemoteConnected && FClient && FClient->Connected() : FListening.load();
  const auto stream = Stream();
  if (!stream || stream->IsClosed()) return false;
  return stream->Ready() || stream->WaitForReady(ChannelTimeout());
}

void THvSSHChannel::Connect() {
  if (FDirect && OnConnect) OnConnect(*this);
  if (!FClient) RaiseHvError(THvErrorCode::seClientNotDefined);
  FClient->Connect();
  TSsh2Connection* connection = FClient->Connection();
  if (!connection) RaiseHvError(THvErrorCode::seConnectionNotDefined);
  // Ends an earlier stream or forward of this object, so that connecting twice does not leave the
  // first one behind.
  Disconnect();
  if (!FDirect) return FRemote ? StartRemoteForwarding() : StartLocalForwarding();
  OpenChannel(*connection);
}

void THvSSHChannel::PrepareChannelInfo(THvChannelType type) {
  FChannelInfo = THvSSHChannelInfo{};
  FChannelInfo.Client = FClient ? FClient->SharedClientInfo() : nullptr;
  FChannelInfo.DestHost = FDestHost;
  FChannelInfo.DestPort = FDestPort;
  FChannelInfo.Remote = type == THvChannelType::ctForwardedRemoteToLocal;
  FChannelInfo.IsSession = type == THvChannelType::ctSession;
  FChannelInfo.SSHChannel = this;
  // Stays false unless the handler sets it, and is stored after the call, so it overrides whatever
  // the handler put in the Direct field itself.
  bool direct = false;
  if (BeforeChannelConnect) BeforeChannelConnect(*this, FChannelInfo, direct);
  FChannelInfo.Direct = direct;
}

// Called before the channel is opened so that a close during opening is reported too. The callback
// holds a bare pointer to this object, which is why Disconnect clears it.
void THvSSHChannel::HookStream(TSsh2Channel& stream) {
  stream.SetTimeout(ChannelTimeout());
  stream.SetOnDisconnect([this] {
    if (OnDisconnect) OnDisconnect(*this);
    if (AfterChannelDisconnect) AfterChannelDisconnect(*this, FChannelInfo);
  });
}

// OnError is only the fallback: with OnChannelError set it is not called, and with neither set the
// error is dropped.
void THvSSHChannel::DoChannelError(const std::exception& error) {
  if (OnChannelError)
    OnChannelError(*this, FChannelInfo, error);
  else if (OnError)
    OnError(error);
}

void THvSSHChannel::OpenChannel(TSsh2Connection& connection) {
  // Both conditions are needed for a session. An empty host with port 22, for example, still opens
  // a forwarding channel.
  const bool session = FDestHost.empty() && FDestPort == -1;
  const THvChannelType type = session ? THvChannelType::ctSession : THvChannelType::ctForwardedLocalToRemote;
  PrepareChannelInfo(type);
  const auto stream = TSsh2Channel::Create(connection, type);
  // Published before the opening starts, so that a Disconnect from another thread can find the
  // stream and close it.
  SetStream(stream);
  HookStream(*stream);
  if (session)
    stream->OpenSession();
  else
    stream->OpenDirect(FDestHost, FDestPort);
  if (!stream->WaitForReady(ChannelTimeout())) {
    // Copied before Disconnect disposes of the stream. An empty text is taken to mean that the
    // wait ran out, not that the opening was refused.
    const std::string error = stream->ErrorMsg();
    Disconnect();
    if (error.empty()) RaiseHvError(THvErrorCode::seConnectionTimeout);
    throw EHvError::CreateFmt("%s", {error}, THvErrorCode::seOpenChannelError);
  }
  // Sent once the channel is ready and before the workers start, so the variables go ahead of
  // queued data.
  SendEnvironment(*stream);
  StartAsyncThreads(stream);
}

void THvSSHChannel::SendEnvironment(TSsh2Channel& stream) const {
  for (const std::string& line : Environment) {
    // Splits at the first equals sign: "A = b=c" gives name "A" and value "b=c", "A" alone gives
    // an empty value, and "=b" is skipped for want of a name.
    const size_t equals = line.find('=');
    const std::string name = TrimNarrow(line.substr(0, equals));
    if (name.empty()) continue;
    stream.SendEnvironmentVariable(name, equals == std::string::npos ? "" : TrimNarrow(line.substr(equals + 1)));
  }
}

// Takes up a channel that the server opened for a remote forward. It answers the request instead
// of sending one, and does not wait for readiness.
void THvSSHChannel::ConfirmRequest(const TChannelRequest& request) {
  if (!FClient || !FClient->Connection()) RaiseHvError(THvErrorCode::seConnectionNotDefined);
  Disconnect();
  PrepareChannelInfo(THvChannelType::ctForwardedRemoteToLocal);
  const auto stream = TSsh2Channel::Create(*FClient->Connection(), THvChannelType::ctForwardedRemoteToLocal);
  SetStream(stream);
  HookStream(*stream);
  stream->Confirm(request);
}

void THvSSHChannel::StartLocalForwarding() {
  FListener = std::make_unique<TKdVioTcp>(nullptr, WideString(), W(FGatewayPorts ? "" : "localhost"), FSourcePort,
                                          IPVersion);
  // Gateway ports bind to all interfaces, otherwise only to loopback, which keeps other machines
  // out. With the flag off and ivIPv6 chosen, the address is "::1".
  FListener->SetBindAddress(W(FGatewayPorts ? (IPVersion == TIPVersion::ivIPv6 ? "::" : "0.0.0.0")
                                            : (IPVersion == TIPVersion::ivIPv6 ? "::1" : "127.0.0.1")));
  FListener->Bind();
  FListener->Listen(3);
  // The flows and the flag must be set before the thread starts: AcceptConnection uses the flows,
  // and the loop would end at once on a false flag.
  FFlows = std::make_unique<TListRWFlows>();
  FListening = true;
  FListenThread = StartCleanThread([this] { AcceptLoop(); });
}

void THvSSHChannel::AcceptLoop() {
  while (FListening) {
    int fd = -1;
    TSockAddr from;
    try {
      FListener->Accept(fd, from);
    } catch (const std::exception& e) {
      // An accept that fails after FListening was cleared is just the normal stop, so it is not
      // reported.
      if (FListening) DoChannelError(e);
      if (!FListening || !FListener->Connected()) return;
      continue;
    }
    try {
      AcceptConnection(FListener->CreateNew(fd, from), "");
    } catch (const std::exception& e) {
      // A failure here costs only this connection; the loop goes on accepting.
      DoChannelError(e);
    }
  }
}

// Each accepted connection gets a direct-tcpip channel of its own, up to the
// limit; one past it is closed at once.
void THvSSHChannel::AcceptConnection(std::unique_ptr<TKdVioTcp> socket, const std::string& from) {
  if (OnSocketConnect) OnSocketConnect(from);
  if (FFlows->ActiveSocketTransfers() >= kMaxForwardedConnections || !FClient || !FClient->Connected()) {
    if (OnSocketDisconnect) OnSocketDisconnect(from);
    socket->Close();
    return;
  }
  auto channel = std::make_shared<THvSSHChannel>();
  channel->SetDirect(true);
  channel->SetClient(FClient);
  channel->SetDestHost(FDestHost);
  channel->SetDestPort(FDestPort);
  channel->SetTimeout(FTimeout);
  // Runs on the accept thread, so the next connection waits until this channel is open or has
  // failed. On failure the exception frees both the channel and the socket.
  channel->Connect();
  FFlows->CreateSocketToChannelTransferring(std::move(channel), std::move(socket));
}

void THvSSHChannel::StopLocalForwarding() {
  // The exchange lets only one caller do the teardown; a second call, or one made when nothing
  // listens, returns here.
  if (!FListening.exchange(false)) return;
  // The order matters: closing ends a pending accept so the join can finish, the flows are freed
  // once no new one can be added, and the listener goes last because the loop uses it.
  FListener->Close();
  if (FListenThread.joinable()) FListenThread.join();
  FFlows->FreeAllThreads();
  FListener.reset();
}

void THvSSHChannel::StartRemoteForwarding() {
  TSsh2Connection* connection = FClient->Connection();
  if (!connection) RaiseHvError(THvErrorCode::seConnectionNotDefined);
  const int timeout = FTimeout > INT_MAX / 1000 ? INT_MAX : FTimeout * 1000;
  if (!connection->OpenForwardedPort(RemoteListenHost(), FSourcePort, timeout, FDestPort, FDestHost))
    RaiseHvError(THvErrorCode::seCannotListenPF);
  // Set only after the server agreed, so Disconnect cancels only a forward that exists.
  FRemoteConnected = true;
}

void THvSSHChannel::Disconnect() {
  StopLocalForwarding();
  if (FRemoteConnected) {
    // Cleared before the cancel request, so that if the request raises, a later Disconnect does
    // not send it again.
    FRemoteConnected = false;
    // The address the server was asked to listen on, so it finds the forward.
    if (FClient && FClient->Connection() && FClient->Connected())
      FClient->Connection()->CancelForwardedPort(RemoteListenHost(), FSourcePort);
  }
  std::shared_ptr<TSsh2Channel> stream = Stream();
  StopAsyncThreads(stream.get());
  {
    std::lock_guard lock(FStreamLock);
    // Taken under the lock, so of two concurrent calls only one gets the stream and the other
    // returns below.
    stream = std::move(FStream);
  }
  if (!stream) return;
  try {
    // The connection may already be gone; a socket error must not keep the steps after it from
    // running.
    stream->Close();
  } catch (const SocketException&) {
  }
  stream->Dispose();
  // Waits for a call running on the receive thread: the stream may outlive us.
  stream->SetOnDisconnect(nullptr);
}

// Buffered bytes hold the disconnect back, so the program can still read what arrived before the
// end. True means that this call disconnected.
bool THvSSHChannel::CloseIfDisconnected() {
  const auto stream = Stream();
  if (!stream || !stream->IsEOF() || stream->InCount() > 0) return false;
  Disconnect();
  return true;
}

int THvSSHChannel::ReadBuffer(uint8_t* buffer, int offset, int count) { return ReadAndReport(buffer, offset, count, count); }

int THvSSHChannel::ReadNoWait(uint8_t* buffer, int offset, int count) { return ReadAndReport(buffer, offset, count, 1); }

// ReadBuffer asks to wait for the full count, ReadNoWait for a single byte. Without a stream the
// result is 0, not an error.
int THvSSHChannel::ReadAndReport(uint8_t* buffer, int offset, int count, int waitFor) {
  CheckDirect();
  if (!buffer) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  const auto stream = Stream();
  const int read = stream ? stream->Read(buffer, offset, count, waitFor) : 0;
  if (read > 0 && OnDataFromClient) OnDataFromClient(*this, FChannelInfo, buffer, offset, read);
  return read;
}

int THvSSHChannel::WriteBuffer(const uint8_t* buffer, int offset, int count) {
  CheckDirect();
  if (!buffer) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  // The queue is made at connect and only closed at disconnect, so a write
  // racing a disconnect finds it still there.
  if (FNonBlocking) {
    if (!FAsyncWriteBuffer) return 0;
    FAsyncWriteBuffer->Write(buffer, offset, count);
    // Means queued, not sent: a later failure shows up through OnAsyncError.
    return count;
  }
  const auto stream = Stream();
  // A channel not yet ready gives 0 at once instead of waiting, so callers must compare the result
  // with their count.
  if (!stream || stream->IsClosed() || !stream->Ready()) return 0;
  if (OnDataToClient) OnDataToClient(*this, FChannelInfo, buffer, offset, count);
  return stream->Transmit(buffer, offset, count);
}

int THvSSHChannel::InCount() {
  CheckDirect();
  const auto stream = Stream();
  return stream ? stream->InCount() : 0;
}

int THvSSHChannel::ReadAvailable(Bytes& bytes) {
  CheckDirect();
  const auto stream = Stream();
  if (!stream || bytes.empty()) return 0;
  // Waits for the first byte; the read after it then takes what is there, up to the buffer's size.
  // The buffer is not shrunk, so only the returned count is valid.
  stream->Readable(1, INT_MAX);
  return stream->Read(bytes.data(), 0, static_cast<int>(bytes.size()), 0);
}

int THvSSHChannel::SkipBuffer(int count) {
  CheckDirect();
  const auto stream = Stream();
  if (!stream || count < 1) return 0;
  Bytes scratch(static_cast<size_t>(std::min(count, 65536)));
  // Only this first read waits. With count 100,000 and 70,000 bytes buffered, it drops 65,536, the
  // loop drops the other 4,464, and the result is 70,000.
  int skipped = stream->Read(scratch.data(), 0, static_cast<int>(scratch.size()), 1);
  while (skipped < count && stream->InCount() > 0)
    skipped += stream->Read(scratch.data(), 0, std::min(count - skipped, static_cast<int>(scratch.size())), 0);
  return skipped;
}

WideString THvSSHChannel::ReadString() {
  CheckDirect();
  const auto stream = Stream();
  if (!stream) return {};
  // Sized by what is buffered now, so this does not wait for more; the resize then trims it to
  // what the read really returned.
  Bytes bytes(static_cast<size_t>(stream->InCount()));
  bytes.resize(static_cast<size_t>(stream->Read(bytes.data(), 0, static_cast<int>(bytes.size()), 0)));
  return (UseUnicode ? Encoding::UTF8() : Encoding::ASCII()).GetWideString(bytes);
}

void THvSSHChannel::WriteString(const WideString& text) {
  const Bytes bytes = (UseUnicode ? Encoding::UTF8() : Encoding::ASCII()).GetBytes(text);
  // A partial write is raised as an error because the caller has no count to resume from. In
  // non-blocking mode success means only that the text was queued.
  if (WriteBuffer(bytes.data(), 0, static_cast<int>(bytes.size())) < static_cast<int>(bytes.size()))
    RaiseHvError(THvErrorCode::seCannotSendData);
}

bool THvSSHChannel::Readable(int count, int milliseconds) {
  const auto stream = Stream();
  return stream && stream->Readable(count, milliseconds);
}

// The returned copy keeps the stream object alive for the caller even if Disconnect takes it away
// in the meantime.
std::shared_ptr<TSsh2Channel> THvSSHChannel::Stream() const {
  std::lock_guard lock(FStreamLock);
  return FStream;
}

void THvSSHChannel::SetStream(std::shared_ptr<TSsh2Channel> stream) {
  std::lock_guard lock(FStreamLock);
  FStream = std::move(stream);
}

}  // namespace tarnell
