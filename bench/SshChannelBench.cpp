// Throughput of one direct-tcpip channel of our SSH client through OpenSSH's
// sshd on loopback to an echo server: bytes sent and read back per second,
// per cipher. Needs /usr/sbin/sshd (the test bed of tests/peers/openssh).
#include <benchmark/benchmark.h>

#include "peers/openssh/SshSession.h"

namespace tarnell::test {
namespace {

void ChannelEcho(benchmark::State& state, THvSymmetricAlgorithm cipher) {
  SshdServer sshd("Ciphers +aes128-cbc");
  if (!sshd.Started()) {
    state.SkipWithError(("sshd cannot start: " + sshd.Why()).c_str());
    return;
  }
  EchoServer echo;
  TSshConnectionParameters p = DefaultParameters();
  p._ConnectionInfo->CiphersClient = p._ConnectionInfo->CiphersServer = {cipher};
  p._RekeyLimitSize = 0;
  SshSession session(sshd.Port(), p);
  auto channel = session.Direct(echo.Port());
  if (!channel->WaitForReady(10000)) {
    state.SkipWithError("the channel did not open");
    return;
  }
  constexpr int kSize = 8 * 1024 * 1024;
  for (auto _ : state)
    if (!EchoRoundTrip(*channel, kSize)) state.SkipWithError("echo lost data");
  state.SetBytesProcessed(state.iterations() * int64_t{kSize} * 2);
}

BENCHMARK_CAPTURE(ChannelEcho, aes128_ctr, THvSymmetricAlgorithm::saAES128_ctr)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ChannelEcho, aes256_ctr, THvSymmetricAlgorithm::saAES256_ctr)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ChannelEcho, aes128_cbc, THvSymmetricAlgorithm::saAES128_cbc)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarnell::test

BENCHMARK_MAIN();
