#include "net/KdVioHandler.h"

namespace tarnell {

void TKdIOHandler::Renegotiate(TKdIOHandle*) {
  RaiseAssertion("Not overriden in an inherited class", __FILE__, __LINE__);
}

TKdVioHandler::TKdVioHandler(WideString hostname, int port, TKdIOHandler* ioHandler,
                             const THttpOptions* httpOptions, const TSSLOptions* sslOptions,
                             const TSSHOptions* sshOptions, TIPVersion ipVersion)
    : FIOHandler(ioHandler), FHostname(std::move(hostname)), FPort(port), FIPVersion(ipVersion) {
  KD_ASSERT(ioHandler != nullptr, "The transport needs an I/O handler");
  if (httpOptions) FHttpOptions.Assign(*httpOptions);
  if (sslOptions) FSSLOptions.Assign(*sslOptions);
  if (sshOptions) FSSHOptions.Assign(*sshOptions);
  RefuseBeginReceive();
}

TKdVioHandler::~TKdVioHandler() {
  try {
    Close();
  } catch (...) {
  }
}

int TKdVioHandler::Timeout() { return FHandle ? FIOHandler->GetTimeout(FHandle.get()) : FTimeout; }

void TKdVioHandler::SetTimeout(int value) {
  if (FHandle)
    FIOHandler->SetTimeout(FHandle.get(), value);
  else
    FTimeout = value;
}

void TKdVioHandler::Connect() {
  TryConnect();
  FHandle.reset();
  FHandle = FIOHandler->Connect(FHostname, FPort, &FHttpOptions, &FSSLOptions, &FSSHOptions);
  if (FTimeout > 0) FIOHandler->SetTimeout(FHandle.get(), FTimeout);
}

void TKdVioHandler::Close() {
  // The handle lives on until the next Connect or the destructor; Connected
  // reads False from here on.
  MarkClosed();
  // In a child made by fork the channel is the parent's: its close would
  // speak on the parent's session and join the parent's threads. It is left
  // as it is, its descriptors with it, until the child ends.
  if (!OpenedHere()) KdAbandon(FHandle);
  if (FHandle) FIOHandler->Disconnect(FHandle.get());
}

int TKdVioHandler::ReadNoWait(uint8_t* buffer, int offset, int count) {
  return FHandle ? FIOHandler->ReadNoWait(FHandle.get(), buffer, offset, count) : 0;
}

int TKdVioHandler::WriteNoWait(const uint8_t*, int, int) {
  RaiseAssertion("Not implemented", __FILE__, __LINE__);
}

int TKdVioHandler::Read(uint8_t* buffer, int offset, int count) {
  return FHandle ? TKdVio::Read(buffer, offset, count) : 0;
}

int TKdVioHandler::Write(const uint8_t* buffer, int offset, int count) {
  return FHandle ? FIOHandler->Write(FHandle.get(), buffer, offset, count) : 0;
}

bool TKdVioHandler::WaitForData(int millisecondsTimeout) {
  return FHandle ? FIOHandler->WaitForData(FHandle.get(), millisecondsTimeout) : false;
}

bool TKdVioHandler::HasUnaskedInput() {
  return !Connected() || FHandle == nullptr || FIOHandler->HasUnaskedInput(FHandle.get());
}

bool TKdVioHandler::PeerClosed(int& errorCode) {
  errorCode = 0;
  return Connected() && FHandle != nullptr && FIOHandler->PeerClosed(FHandle.get(), errorCode);
}

void TKdVioHandler::Renegotiate() {
  if (FHandle) FIOHandler->Renegotiate(FHandle.get());
}

bool TKdVioHandler::IsSecure() { return FHandle ? FIOHandler->IsHandleSecure(FHandle.get()) : false; }

void TKdVioHandler::SetIsSecure(bool value) {
  if (FHandle) FIOHandler->SetHandleSecure(FHandle.get(), value);
}

}  // namespace tarnell
