// THvSSHChannel: the channel component an application uses over a connected
// THvSSHClient; in Direct mode a "direct-tcpip" channel to DestHost:DestPort
// with blocking, time-limited reads and writes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ssh/HvSSH2Channel.h"
#include "ssh/HvSSHClient.h"
#include "tls/HvThread.h"

// Kept out of this header: the COM types clash with the ODBC headers' macros.
namespace tarnell::com {
struct ISequentialStream;
}

namespace tarnell {

class THvSSHChannel;
class THvSSHSequentialStream;
class THvSSHStream;
class TListRWFlows;

// What a channel's hooks are told about it: filled as it opens.
struct THvSSHChannelInfo {
  void* Data = nullptr;  // the application's own; not owned
  std::shared_ptr<const THvSSHClientInfo> Client;
  bool Direct = false;
  bool Remote = false;  // a channel the server opened for a port it forwards
  bool IsSession = false;
  std::string DestHost;
  int DestPort = 0;
  THvSSHChannel* SSHChannel = nullptr;
};

// Modes: Direct (a direct-tcpip channel the application reads and writes; a
// "session" channel when DestHost is empty and DestPort is -1),
// local forwarding (neither Direct nor Remote: a listener on SourcePort whose
// connections each get a direct-tcpip channel to DestHost:DestPort) and remote
// forwarding (Remote: the server listens on SourcePort and the client
// connects what arrives to DestHost:DestPort).
class THvSSHChannel {
 public:
  THvSSHChannel();
  ~THvSSHChannel();
  THvSSHChannel(const THvSSHChannel&) = delete;
  THvSSHChannel& operator=(const THvSSHChannel&) = delete;

  THvSSHClient* Client() const { return FClient; }
  // Registers with the client (and leaves the previous one).
  void SetClient(THvSSHClient* client);
  // The client is going: disconnects and forgets it (called by the client).
  void DetachClient();
  bool Direct() const { return FDirect; }
  void SetDirect(bool value);
  const std::string& DestHost() const { return FDestHost; }
  void SetDestHost(const std::string& value);
  int DestPort() const { return FDestPort; }
  void SetDestPort(int value);
  // Seconds; the SSH channel waits that many milliseconds (the largest int on overflow).
  int Timeout() const { return FTimeout; }
  void SetTimeout(int seconds);

  bool Remote() const { return FRemote; }
  void SetRemote(bool value);
  int SourcePort() const { return FSourcePort; }
  void SetSourcePort(int value);
  // The local listener on every interface instead of loopback only.
  bool GatewayPorts() const { return FGatewayPorts; }
  void SetGatewayPorts(bool value);
  TIPVersion IPVersion = TIPVersion::ivIPv4;
  // A local forwarding listener's port, or -1.
  int GetListenedPort() const;
  // A local forwarding listener takes at most this many connections at once.
  static constexpr int kMaxForwardedConnections = 32;
  // Raised for a connection a local listener accepted and for one it closed
  // (the remote address as text).
  std::function<void(const std::string&)> OnSocketConnect, OnSocketDisconnect;
  std::function<void(const std::exception&)> OnError;
  // OnConnect as a Direct channel begins to connect; OnDisconnect when its
  // SSH channel leaves the connection (on the receive thread when the server
  // closed it).
  std::function<void(THvSSHChannel&)> OnConnect, OnDisconnect;
  // Hooks with the channel's information: BeforeChannelConnect as the SSH
  // channel is about to open (its answer is stored in the information's
  // Direct); AfterChannelDisconnect after OnDisconnect; OnDataFromClient
  // with what a read took from the channel and OnDataToClient with what a
  // blocking write is about to send (offset and count into the buffer);
  // OnChannelError, when set, in place of OnError.
  std::function<void(THvSSHChannel&, THvSSHChannelInfo&, bool& direct)> BeforeChannelConnect;
  std::function<void(THvSSHChannel&, THvSSHChannelInfo&)> AfterChannelDisconnect;
  using TDataHook = std::function<void(THvSSHChannel&, THvSSHChannelInfo&, const uint8_t* buffer, int offset, int count)>;
  TDataHook OnDataFromClient, OnDataToClient;
  std::function<void(THvSSHChannel&, THvSSHChannelInfo&, const std::exception&)> OnChannelError;
  const THvSSHChannelInfo& ChannelInfo() const { return FChannelInfo; }

  // Lines "name=value" sent as "env" requests when the channel opens (split
  // at the first "=", both sides trimmed; a line without a name is skipped).
  std::vector<std::string> Environment;

  // Non-blocking mode (set while disconnected): a reader thread raises
  // OnAsyncReceive whenever data waits, and WriteBuffer queues what a writer
  // thread sends; failures of either go to OnAsyncError. Both run on those
  // threads (there is no message loop to post them to).
  bool NonBlocking() const { return FNonBlocking; }
  void SetNonBlocking(bool value);
  std::function<void(THvSSHChannel&)> OnAsyncReceive;
  std::function<void(THvSSHChannel&, std::exception_ptr)> OnAsyncError;
  // Bytes queued for the writer thread.
  int OutCount();

  bool Connected();
  void Connect();
  void Disconnect();
  // Disconnects when the SSH channel has reached EOF and nothing it brought
  // is left to read; answers whether it did.
  bool CloseIfDisconnected();
  // Takes and confirms a channel the server opened (remote forwarding).
  void ConfirmRequest(const TChannelRequest& request);
  // The stream view of a Direct channel (seNotDirectChannel otherwise).
  THvSSHStream& GetSSHStream();
  // The channel as a COM sequential stream, with a reference for the caller
  // (who releases it). A reference that outlives the channel fails its
  // reads and writes.
  com::ISequentialStream* GetSequentialStream();

  // Waits until count bytes are buffered or the time-out passes; answers what
  // is buffered, up to count.
  int ReadBuffer(uint8_t* buffer, int offset, int count);
  // The same, but waits only for the first byte.
  int ReadNoWait(uint8_t* buffer, int offset, int count);
  // Sends (waiting for window), or in non-blocking mode queues, the bytes.
  int WriteBuffer(const uint8_t* buffer, int offset, int count);
  int InCount();
  bool Readable(int count, int milliseconds);
  // Waits without limit for the first byte; then what is buffered, up to the
  // array's length.
  int ReadAvailable(Bytes& bytes);
  // Waits (within the time-out) for one byte, then drops up to count
  // buffered bytes; answers how many it dropped.
  int SkipBuffer(int count);
  // Every buffered byte as text, and text sent as bytes: in the ANSI code
  // page, or UTF-8 with UseUnicode. WriteString raises seCannotSendData when
  // not every byte was sent.
  WideString ReadString();
  void WriteString(const WideString& text);
  bool UseUnicode = false;
  // The SSH channel (none before Connect and after Disconnect). Transfer
  // threads of one connection use it at once, so it is handed out as a copy.
  std::shared_ptr<TSsh2Channel> Stream() const;

 private:
  void CheckInactive() const;
  void CheckDirect() const;
  void OpenChannel(TSsh2Connection& connection);
  // Fills the information for a new SSH channel of that type and raises
  // BeforeChannelConnect; then the stream's time-out and disconnect events.
  void PrepareChannelInfo(THvChannelType type);
  void HookStream(TSsh2Channel& stream);
  void DoChannelError(const std::exception& error);
  int ReadAndReport(uint8_t* buffer, int offset, int count, int waitFor);
  void SendEnvironment(TSsh2Channel& stream) const;
  class TAsyncRead;
  class TAsyncWrite;
  void StartAsyncThreads(const std::shared_ptr<TSsh2Channel>& stream);
  void StopAsyncThreads(TSsh2Channel* stream);
  int ChannelTimeout() const;
  void StartLocalForwarding();
  void StopLocalForwarding();
  void AcceptLoop();
  void AcceptConnection(std::unique_ptr<TKdVioTcp> socket, const std::string& from);
  void StartRemoteForwarding();
  std::string RemoteListenHost() const { return IPVersion == TIPVersion::ivIPv6 ? "::" : "0.0.0.0"; }

  THvSSHClient* FClient = nullptr;
  bool FDirect = false;
  std::string FDestHost;
  int FDestPort = 0;
  int FTimeout = 15;
  void SetStream(std::shared_ptr<TSsh2Channel> stream);

  THvSSHChannelInfo FChannelInfo;  // rewritten only while no SSH channel is open
  mutable std::mutex FStreamLock;
  std::shared_ptr<TSsh2Channel> FStream;  // under FStreamLock
  bool FRemote = false, FGatewayPorts = false, FRemoteConnected = false;
  int FSourcePort = 0;
  std::unique_ptr<TKdVioTcp> FListener;
  std::atomic<bool> FListening{false};
  std::thread FListenThread;
  std::unique_ptr<TListRWFlows> FFlows;
  std::unique_ptr<THvSSHStream> FSSHStream;
  THvSSHSequentialStream* FSequentialStream = nullptr;  // one reference, released by the destructor
  bool FNonBlocking = false;
  std::unique_ptr<TReceiveBuffer> FAsyncWriteBuffer;  // made afresh at every connect
  std::unique_ptr<THvThreadWrapper> FReader, FWriter;
  // A handler may disconnect the channel from the reader or writer thread it runs on.
  THvStoppedWorkers FStoppedWorkers;
};

// A Direct channel as a stream: reads and writes go to the channel; it has no
// position.
class THvSSHStream {
 public:
  explicit THvSSHStream(THvSSHChannel& channel);
  int Read(uint8_t* buffer, int count) { return FChannel.ReadBuffer(buffer, 0, count); }
  int Write(const uint8_t* buffer, int count) { return FChannel.WriteBuffer(buffer, 0, count); }
  [[noreturn]] int64_t Seek(int64_t offset, int origin);
  [[noreturn]] void SetSize(int64_t size);

 private:
  THvSSHChannel& FChannel;
};

}  // namespace tarnell
