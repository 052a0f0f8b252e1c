/*
 * Moves bytes between an SSH channel and a socket or child process, or serves a subsystem over it,
 * with one thread per handler. Execute checks and prepares the handler, repeats wait, read and
 * write while it is active, then runs AfterLoop and Finish. The two directions of a pair share the
 * channel and the socket or console, so what one closes in Finish reaches the other. The outer
 * thread of a pair owns the inner one and stops it directly; the lists hold the outer thread,
 * under FLock.
 */
#include "ssh/HvSSHFlows.h"

#include "core/KdCleanThread.h"
#include "crypto/TdsUtils.h"
#include "ssh/HvSSH2Connection.h"

namespace tarnell {

void TRWHandler::Check() {
  if (!FChannel) RaiseHvError(THvErrorCode::seChannelNotDefined);
}

void TRWHandler::WriteToChannel(int count) {
  if (count > 0 && FChannel->WriteBuffer(FBuffer.data(), 0, count) < count)
    RaiseHvError(THvErrorCode::seCannotSendData);
}

// A disconnected channel stays active while it has buffered bytes, so the tail of the data is
// still delivered.
bool TRWHandler::ChannelActive() { return FChannel->Connected() || FChannel->InCount() > 0; }

int TRWHandler::ReadFromChannel(int room) {
  const int n = FChannel->ReadNoWait(FBuffer.data(), 0, room);
  const auto stream = FChannel->Stream();
  // Disconnecting makes ChannelActive false, which is what ends the calling loop at end of file.
  if (n <= 0 && stream && stream->IsEOF() && FChannel->InCount() == 0) FChannel->Disconnect();
  return n;
}

void TSubSystemHandler::Prepare() {
  TRWHandler::Prepare();
  FSubSystemProcessor->Init();
}

bool TSubSystemHandler::WaitForData() {
  // Bounded, so that the loop sees a request to end.
  if (FChannel->Readable(1, 200)) return true;
  FChannel->CloseIfDisconnected();
  return false;
}

int TSocketToChannelTransfer::ReadData() {
  const int n = FVio->ReadNoWait(FBuffer.data(), 0, static_cast<int>(FBuffer.size()));
  // WaitForData has reported the socket ready, so an empty read means its end; it becomes an
  // exception when the socket also holds an error text and a nonzero code.
  if (n <= 0) {
    FClosed = true;
    if (const WideString error = FVio->LastError(); !error.empty() && FVio->LastErrorCode() != 0)
      throw SocketException(error, FVio->LastErrorCode());
  }
  return n;
}

void TChannelToSocketTransfer::WriteData(int count) {
  if (count > 0 && FVio->Write(FBuffer.data(), 0, count) < count)
    throw SocketException(FVio->LastError(), FVio->LastErrorCode());
}

// A command that cannot start says why in the channel before the thread ends.
void TShellToChannelTransfer::Prepare() {
  TRWHandler::Prepare();
  try {
    FShell->Open();
  } catch (const std::exception& e) {
    const std::string text = std::string(e.what()) + "\r\n";
    FChannel->WriteBuffer(reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<int>(text.size()));
    // Rethrowing skips the loop and AfterLoop, so no exit status is sent; Finish then disconnects
    // the channel.
    throw;
  }
}

bool TShellToChannelTransfer::WaitForData() {
  if (FShell->HasPendingErr() || FShell->HasPendingOutput()) return true;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return FShell->HasPendingErr() || FShell->HasPendingOutput();
}

int TShellToChannelTransfer::ReadData() {
  const int max = static_cast<int>(FBuffer.size());
  // Error output goes first, and both outputs travel as the same channel data.
  const int n = FShell->ReadErr(FBuffer.data(), max);
  return n > 0 ? n : FShell->ReadOutput(FBuffer.data(), max);
}

// Runs before Finish disconnects the channel, while the status can still be sent. A child ended by
// SIGTERM reports 128 + 15 = 143.
void TShellToChannelTransfer::AfterLoop() {
  const int code = FShell->GetExitCode();
  FShell->Close();
  const auto stream = FChannel->Stream();
  if (!stream || !FChannel->Connected()) return;
  TSSH2DataStream status;
  status.WriteInt32(static_cast<uint32_t>(code));
  stream->SendRequest("exit-status", false, status.ToByteArray());
}

void TChannelToShellTransfer::WriteData(int count) {
  if (count <= 0) return;
  // ReadData asks for at most 32767 of the 32768 bytes, so the added line feed fits: "ls\r" has
  // count 3, index 3 takes the line feed and 4 bytes are written.
  if (FBuffer[static_cast<size_t>(count) - 1] == '\r') FBuffer[static_cast<size_t>(count++)] = '\n';
  if (FShell->Write(FBuffer.data(), count) < count) RaiseHvError(THvErrorCode::seCannotSendData);
}

// FThread is declared last, so the handler, partner and flags are ready before Execute starts.
TRWThread::TRWThread(std::unique_ptr<TRWHandler> handler, std::unique_ptr<TRWThread> partner)
    : FHandler(std::move(handler)), FLinkedThread(std::move(partner)), FThread(StartCleanThread([this] { Execute(); })) {}

TRWThread::~TRWThread() {
  Terminate();
  // The flag alone does not wake a blocked wait or read; Cancel does. The partner is joined
  // afterwards, when FLinkedThread is destroyed.
  FHandler->Cancel();
  if (FThread.joinable()) FThread.join();
}

void TRWThread::Terminate() { FTerminated = true; }

void TRWThread::Execute() {
  try {
    FHandler->Check();
    FHandler->Prepare();
    while (!FTerminated && FHandler->IsActive()) {
      if (!FHandler->WaitForData() || FTerminated) continue;
      // WriteData is called even for a count of 0 or less, and must accept it: the subsystem
      // handler reads nothing here and does its work in WriteData.
      FHandler->WriteData(FHandler->ReadData());
    }
    FHandler->AfterLoop();
  } catch (const std::exception& e) {
    FHandler->HandleError(e);
  }
  // Finish runs after errors too, and its own exceptions are dropped so that the partner is still
  // stopped.
  try {
    FHandler->Finish();
  } catch (...) {
  }
  if (FLinkedThread) {
    FLinkedThread->Terminate();
    FLinkedThread->FHandler->Cancel();
  }
  // Set last, because FreeFinished may destroy this object once it is true.
  FFinished = true;
}

void TListRWFlows::FreeFinished(std::vector<std::unique_ptr<TRWThread>>& list) {
  std::erase_if(list, [](const std::unique_ptr<TRWThread>& t) { return t->Finished(); });
}

void TListRWFlows::CreateSocketToChannelTransferring(std::shared_ptr<THvSSHChannel> channel,
                                                     std::shared_ptr<TKdVioTcp> socket) {
  auto toChannel = std::make_unique<TRWThread>(std::make_unique<TSocketToChannelTransfer>(channel, socket), nullptr);
  auto toSocket = std::make_unique<TRWThread>(std::make_unique<TChannelToSocketTransfer>(channel, socket),
                                              std::move(toChannel));
  std::lock_guard lock(FLock);
  FChannelToSocketThreads.push_back(std::move(toSocket));
  FreeFinished(FChannelToSocketThreads);
}

void TListRWFlows::CreateShellToChannelTransferring(std::shared_ptr<THvSSHChannel> channel,
                                                    std::shared_ptr<TConsoleApp> shell) {
  // The output thread is the owner: when the child ends, it stops the input thread. Input ending
  // first just closes the child's input, so remaining output still reaches the channel.
  auto toShell = std::make_unique<TRWThread>(std::make_unique<TChannelToShellTransfer>(channel, shell), nullptr);
  auto toChannel =
      std::make_unique<TRWThread>(std::make_unique<TShellToChannelTransfer>(channel, shell), std::move(toShell));
  std::lock_guard lock(FLock);
  FRWThreads.push_back(std::move(toChannel));
  FreeFinished(FRWThreads);
}

void TListRWFlows::CreateReadChannelThread(std::shared_ptr<THvSSHChannel> channel) {
  auto reader = std::make_unique<TRWThread>(std::make_unique<TReadChannelHandler>(std::move(channel)), nullptr);
  std::lock_guard lock(FLock);
  FRWThreads.push_back(std::move(reader));
  FreeFinished(FRWThreads);
}

void TListRWFlows::CreateSubSystemThread(std::shared_ptr<THvSSHChannel> channel,
                                         std::unique_ptr<THvSSHSubSystemProcessor> processor) {
  auto server =
      std::make_unique<TRWThread>(std::make_unique<TSubSystemHandler>(std::move(channel), std::move(processor)), nullptr);
  std::lock_guard lock(FLock);
  FRWThreads.push_back(std::move(server));
  FreeFinished(FRWThreads);
}

int TListRWFlows::ActiveSocketTransfers() {
  std::lock_guard lock(FLock);
  FreeFinished(FChannelToSocketThreads);
  // A pair counts once: two forwarded connections run four threads and give 2.
  return static_cast<int>(FChannelToSocketThreads.size());
}

void TListRWFlows::FreeAllThreads() {
  std::vector<std::unique_ptr<TRWThread>> all;
  {
    // The threads are moved out under the lock but joined after its release, so a slow join does
    // not hold up other users of the lists.
    std::lock_guard lock(FLock);
    for (auto* list : {&FChannelToSocketThreads, &FRWThreads})
      for (auto& t : *list) all.push_back(std::move(t));
    FChannelToSocketThreads.clear();
    FRWThreads.clear();
  }
  while (!all.empty()) all.pop_back();
}

}  // namespace tarnell
