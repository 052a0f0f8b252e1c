// The transfer threads that pump bytes between a channel and a socket or a
// console process: TRWThread runs one TRWHandler's loop; TListRWFlows owns
// the threads of forwarded connections and of consoles.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/KdVioTcp.h"
#include "ssh/HvSSHChannel.h"
#include "ssh/HvSSHConsole.h"

namespace tarnell {

class TRWHandler {
 public:
  explicit TRWHandler(std::shared_ptr<THvSSHChannel> channel) : FChannel(std::move(channel)) {}
  virtual ~TRWHandler() = default;
  virtual void Check();
  virtual void Prepare() { FBuffer.resize(32768); }
  virtual bool IsActive() { return true; }
  virtual bool WaitForData() { return true; }
  virtual int ReadData() = 0;
  virtual void WriteData(int count) = 0;
  virtual void HandleError(const std::exception&) {}
  virtual void AfterLoop() {}
  // Wakes the loop of this handler's thread from another thread.
  virtual void Cancel() {}
  virtual void Finish() {}

 protected:
  // Writes count bytes of the buffer to the channel; a short write is seCannotSendData.
  void WriteToChannel(int count);
  // What the channel has (waiting for the first byte within its time-out); at
  // EOF with nothing buffered the channel is disconnected.
  int ReadFromChannel(int room);
  bool ChannelActive();

  std::shared_ptr<THvSSHChannel> FChannel;
  Bytes FBuffer;
};

class TSocketToChannelTransfer : public TRWHandler {
 public:
  TSocketToChannelTransfer(std::shared_ptr<THvSSHChannel> channel, std::shared_ptr<TKdVioTcp> vio)
      : TRWHandler(std::move(channel)), FVio(std::move(vio)) {}
  bool IsActive() override { return !FClosed && FVio->Connected(); }
  bool WaitForData() override { return FVio->WaitForData(200); }
  int ReadData() override;
  void WriteData(int count) override { WriteToChannel(count); }
  void Cancel() override { FVio->Close(); }
  void Finish() override { FChannel->Disconnect(); }

 private:
  std::atomic<bool> FClosed{false};
  std::shared_ptr<TKdVioTcp> FVio;
};

class TChannelToSocketTransfer : public TRWHandler {
 public:
  TChannelToSocketTransfer(std::shared_ptr<THvSSHChannel> channel, std::shared_ptr<TKdVioTcp> vio)
      : TRWHandler(std::move(channel)), FVio(std::move(vio)) {}
  bool IsActive() override { return ChannelActive(); }
  int ReadData() override { return ReadFromChannel(static_cast<int>(FBuffer.size())); }
  void WriteData(int count) override;
  void Cancel() override { FChannel->Disconnect(); }
  void Finish() override { FVio->Close(); }

 private:
  std::shared_ptr<TKdVioTcp> FVio;
};

class TReadChannelHandler : public TRWHandler {
 public:
  using TRWHandler::TRWHandler;
  bool IsActive() override { return ChannelActive(); }
  int ReadData() override { return ReadFromChannel(static_cast<int>(FBuffer.size())); }
  void WriteData(int) override {}
  void Cancel() override { FChannel->Disconnect(); }
};

// The serving side of a subsystem over a channel: Init when its thread
// starts, ProcessRequest whenever the channel holds data (it reads the
// request from the channel and writes the answer to it), Close at the end.
class THvSSHSubSystemProcessor {
 public:
  explicit THvSSHSubSystemProcessor(std::shared_ptr<THvSSHChannel> channel) : FChannel(std::move(channel)) {}
  virtual ~THvSSHSubSystemProcessor() = default;
  virtual void Init() = 0;
  virtual void ProcessRequest() = 0;
  virtual void Close() = 0;

 protected:
  std::shared_ptr<THvSSHChannel> FChannel;
};

class TSubSystemHandler : public TRWHandler {
 public:
  TSubSystemHandler(std::shared_ptr<THvSSHChannel> channel, std::unique_ptr<THvSSHSubSystemProcessor> processor)
      : TRWHandler(std::move(channel)), FSubSystemProcessor(std::move(processor)) {}
  void Prepare() override;
  bool IsActive() override { return ChannelActive(); }
  // A byte waits; a channel at its end with nothing left is disconnected.
  bool WaitForData() override;
  int ReadData() override { return 0; }
  void WriteData(int) override { FSubSystemProcessor->ProcessRequest(); }
  void Cancel() override { FChannel->Disconnect(); }
  void Finish() override { FSubSystemProcessor->Close(); }

 private:
  std::unique_ptr<THvSSHSubSystemProcessor> FSubSystemProcessor;
};

class TShellToChannelTransfer : public TRWHandler {
 public:
  TShellToChannelTransfer(std::shared_ptr<THvSSHChannel> channel, std::shared_ptr<TConsoleApp> shell)
      : TRWHandler(std::move(channel)), FShell(std::move(shell)) {}
  void Prepare() override;
  bool IsActive() override { return FShell->IsActive() || FShell->HasPendingOutput() || FShell->HasPendingErr(); }
  bool WaitForData() override;
  int ReadData() override;
  void WriteData(int count) override { WriteToChannel(count); }
  void AfterLoop() override;
  void Cancel() override { FShell->Close(); }
  void Finish() override { FChannel->Disconnect(); }

 private:
  std::shared_ptr<TConsoleApp> FShell;
};

class TChannelToShellTransfer : public TRWHandler {
 public:
  TChannelToShellTransfer(std::shared_ptr<THvSSHChannel> channel, std::shared_ptr<TConsoleApp> shell)
      : TRWHandler(std::move(channel)), FShell(std::move(shell)) {}
  bool IsActive() override { return ChannelActive(); }
  // Room for a line feed after a closing carriage return.
  int ReadData() override { return ReadFromChannel(static_cast<int>(FBuffer.size()) - 1); }
  void WriteData(int count) override;
  void Cancel() override { FChannel->Disconnect(); }
  void Finish() override { FShell->CloseInput(); }

 private:
  std::shared_ptr<TConsoleApp> FShell;
};

// One handler's loop on a thread of its own; ending it ends its partner.
class TRWThread {
 public:
  TRWThread(std::unique_ptr<TRWHandler> handler, std::unique_ptr<TRWThread> partner);
  ~TRWThread();  // terminates, cancels and waits
  void Terminate();
  bool Terminated() const { return FTerminated; }
  bool Finished() const { return FFinished; }

 private:
  void Execute();

  std::unique_ptr<TRWHandler> FHandler;
  std::unique_ptr<TRWThread> FLinkedThread;
  std::atomic<bool> FTerminated{false}, FFinished{false};
  std::thread FThread;
};

class TListRWFlows {
 public:
  ~TListRWFlows() { FreeAllThreads(); }
  void CreateSocketToChannelTransferring(std::shared_ptr<THvSSHChannel> channel, std::shared_ptr<TKdVioTcp> socket);
  // A console started from `arguments` whose output goes to the channel and
  // which reads the channel's data as its input.
  void CreateShellToChannelTransferring(std::shared_ptr<THvSSHChannel> channel, std::shared_ptr<TConsoleApp> shell);
  void CreateReadChannelThread(std::shared_ptr<THvSSHChannel> channel);
  // A thread that serves the subsystem `processor` over the channel.
  void CreateSubSystemThread(std::shared_ptr<THvSSHChannel> channel,
                             std::unique_ptr<THvSSHSubSystemProcessor> processor);
  // Transfer pairs of sockets still running.
  int ActiveSocketTransfers();
  void FreeAllThreads();

 private:
  void FreeFinished(std::vector<std::unique_ptr<TRWThread>>& list);

  std::mutex FLock;
  std::vector<std::unique_ptr<TRWThread>> FChannelToSocketThreads, FRWThreads;
};

}  // namespace tarnell
