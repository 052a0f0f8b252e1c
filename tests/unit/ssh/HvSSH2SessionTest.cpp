// A session channel's side of the peer's requests ("env", "pty-req",
// "shell", "exec", "subsystem"), EOF on a session this side serves, and a
// session the peer tries to open: driven by a scripted server that logs the
// client in, confirms the session channel the client opens and then sends
// its requests as a server would.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto/TdsUtils.h"
#include "net/KdVioTcp.h"
#include "ssh/HvSSH2Channel.h"
#include "ssh/HvSSH2Connection.h"
#include "unit/ssh/SshScriptedServer.h"

namespace tarnell {
namespace {

using test::ReadText;
using test::ScriptedServer;
using test::WriteText;

constexpr uint32_t kPeerChannel = 7;

// What the peer script sees of the client's side.
struct PeerSide {
  ScriptedServer& Server;
  uint32_t Channel = 0;  // the client's number for the session

  void Request(std::string_view type, bool wantReply, const Bytes& data = {}) {
    TSSH2DataStream s;
    s.WritePacketType(SshMsg::ChannelRequest);
    s.WriteInt32(Channel);
    WriteText(s, type);
    s.WriteBool(wantReply);
    s.WriteBuf(data);
    Server.SendPacket(s);
  }
  // The reply to a request, and whether the channel closed after it: a CLOSE
  // comes before the answer to a keep-alive sent behind the request.
  std::pair<uint8_t, bool> Ask(std::string_view type, const Bytes& data = {}) {
    Request(type, true, data);
    const Bytes reply = Server.ReadPacket();
    Request("keepalive@openssh.com", true);
    const Bytes next = Server.ReadPacket();
    return {reply.empty() ? uint8_t{0} : reply[0], !next.empty() && next[0] == SshMsg::ChannelClose};
  }
};

Bytes Strings(std::initializer_list<std::string_view> texts) {
  TSSH2DataStream s;
  for (const std::string_view text : texts) WriteText(s, text);
  return s.ToByteArray();
}

// The client's CHANNEL_OPEN "session", confirmed with kPeerChannel.
uint32_t ConfirmSession(ScriptedServer& s) { return test::ConfirmChannel(s, kPeerChannel); }

struct HandlerCall {
  std::string Command, Request, TerminalType;
  int Cols = 0, Rows = 0;
};

// A client connection with a session channel open toward the script, which
// runs to its end before Run returns; the application's errors and
// _OnOpenSession calls are recorded.
class SessionRun {
 public:
  explicit SessionRun(bool allowedShell, bool withHandler = true) {
    FParams = test::ScriptedServerParameters();
    FParams._AllowedShell = allowedShell;
    FParams._OnError = [this](const std::exception& e) {
      std::lock_guard lock(FLock);
      const auto* hv = dynamic_cast<const EHvError*>(&e);
      Errors.push_back({hv ? hv->ErrorCode() : THvErrorCode::seInternalError, e.what()});
    };
    if (withHandler)
      FParams._OnOpenSession = [this](const std::shared_ptr<TSsh2Channel>& channel, const THvTerminalInfo& terminal,
                                      const std::string& command, const std::string& request) {
        {
          std::lock_guard lock(FLock);
          Calls.push_back({command, request, terminal.TerminalType, terminal.Cols, terminal.Rows});
        }
        if (command == "refuse") throw std::runtime_error("the application refused it");
        if (OnSession) OnSession(*channel);
      };
  }

  void Run(const std::function<void(PeerSide&)>& peer, bool openSession = true) {
    std::promise<void> done;
    ScriptedServer server([&](ScriptedServer& s) {
      struct Done {
        std::promise<void>& p;
        ~Done() { p.set_value(); }
      } signal{done};
      s.Handshake();
      PeerSide side{s};
      if (openSession) side.Channel = ConfirmSession(s);
      peer(side);
    });
    TKdVioTcp vio(nullptr, WideString(), W("127.0.0.1"), server.Port(), TIPVersion::ivIPv4);
    vio.SetTimeout(10);
    vio.Connect();
    TSsh2Connection connection(FParams);
    connection.Connect(vio);
    if (openSession) {
      Channel = TSsh2Channel::Create(connection, THvChannelType::ctSession);
      Channel->OpenSession();
      ASSERT_TRUE(Channel->WaitForReady(10000));
    }
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }

  TSshConnectionParameters FParams;
  std::function<void(TSsh2Channel&)> OnSession;
  std::shared_ptr<TSsh2Channel> Channel;
  std::mutex FLock;
  std::vector<std::pair<THvErrorCode, std::string>> Errors;
  std::vector<HandlerCall> Calls;
};

TEST(SshSessionRequests, ShellExecAndSubsystem) {
  struct Case {
    const char* name;
    bool allowedShell, withHandler;
    const char* request;
    std::optional<std::string> argument;  // the command or subsystem name
    uint8_t reply;
    bool closed;
    std::optional<THvErrorCode> error;
    std::string errorText;
    bool handlerCalled;
  } cases[] = {
      // Refused before anything runs: shells are not allowed (the default).
      {"exec not allowed", false, true, "exec", "id", SshMsg::ChannelFailure, false,
       THvErrorCode::seUnsupportedRequestType, "Unsupported request type: exec", false},
      {"shell not allowed", false, true, "shell", std::nullopt, SshMsg::ChannelFailure, false,
       THvErrorCode::seUnsupportedRequestType, "Unsupported request type: shell", false},
      {"exec without a handler", true, false, "exec", "id", SshMsg::ChannelFailure, true, std::nullopt, "", false},
      {"exec taken", true, true, "exec", "ls -l \xC3\xA9t\xC3\xA9", SshMsg::ChannelSuccess, false, std::nullopt, "",
       true},
      {"exec in capitals", true, true, "EXEC", "id", SshMsg::ChannelSuccess, false, std::nullopt, "", true},
      {"shell taken", true, true, "shell", std::nullopt, SshMsg::ChannelSuccess, false, std::nullopt, "", true},
      {"exec the handler refuses", true, true, "exec", "refuse", SshMsg::ChannelFailure, true,
       THvErrorCode::seInternalError, "the application refused it", true},
      // A subsystem is not a shell: only its name is checked.
      {"sftp", false, true, "subsystem", "sftp", SshMsg::ChannelSuccess, false, std::nullopt, "", true},
      {"sftp without a handler", false, false, "subsystem", "sftp", SshMsg::ChannelFailure, true, std::nullopt, "",
       false},
      {"other subsystem", true, true, "subsystem", "netconf", SshMsg::ChannelFailure, false,
       THvErrorCode::seUnsupportedSessionType, "Unsupported session type: subsystem : netconf", false},
      {"unknown request", true, true, "x11-req", std::nullopt, SshMsg::ChannelFailure, false, std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRun run(c.allowedShell, c.withHandler);
    std::pair<uint8_t, bool> answer{};
    run.Run([&](PeerSide& peer) {
      answer = peer.Ask(c.request, c.argument ? Strings({*c.argument}) : Bytes());
    });
    EXPECT_EQ(answer.first, c.reply);
    EXPECT_EQ(answer.second, c.closed);
    if (c.error) {
      ASSERT_EQ(run.Errors.size(), 1u);
      if (*c.error != THvErrorCode::seInternalError) {
        EXPECT_EQ(run.Errors[0].first, *c.error);
      }
      EXPECT_EQ(run.Errors[0].second, c.errorText);
    } else {
      EXPECT_TRUE(run.Errors.empty()) << run.Errors[0].second;
    }
    ASSERT_EQ(run.Calls.size(), c.handlerCalled ? 1u : 0u);
    if (c.handlerCalled) {
      EXPECT_EQ(run.Calls[0].Request, std::string(c.request) == "EXEC" ? "exec" : c.request);
      EXPECT_EQ(run.Calls[0].Command, c.argument.value_or(""));
      EXPECT_EQ(run.Calls[0].TerminalType, "vt100");
    }
  }
}

// "pty-req" and "env" are kept on the channel for the session they prepare;
// this process's environment stays as it was.
TEST(SshSessionRequests, TerminalAndEnvironment) {
  ASSERT_EQ(std::getenv("TARNELL_PEER_VARIABLE"), nullptr);
  SessionRun run(true);
  std::vector<uint8_t> replies;
  run.Run([&](PeerSide& peer) {
    TSSH2DataStream pty;
    WriteText(pty, "xterm-256color");
    for (const uint32_t value : {132u, 43u, 1056u, 688u}) pty.WriteInt32(value);
    WriteText(pty, "");
    replies.push_back(peer.Ask("pty-req", pty.ToByteArray()).first);
    replies.push_back(peer.Ask("env", Strings({"TARNELL_PEER_VARIABLE", "caf\xC3\xA9"})).first);
    replies.push_back(peer.Ask("env", Strings({"LANG", "C"})).first);
    replies.push_back(peer.Ask("shell").first);
  });
  EXPECT_EQ(replies, (std::vector<uint8_t>(4, SshMsg::ChannelSuccess)));
  EXPECT_EQ(std::getenv("TARNELL_PEER_VARIABLE"), nullptr);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(run.Channel->Environment(), (Pairs{{"TARNELL_PEER_VARIABLE", "caf\xC3\xA9"}, {"LANG", "C"}}));
  const THvTerminalInfo terminal = run.Channel->TerminalInfo();
  EXPECT_EQ(terminal.TerminalType, "xterm-256color");
  EXPECT_EQ(terminal.Cols, 132);
  EXPECT_EQ(terminal.Rows, 43);
  EXPECT_EQ(terminal.Width, 1056);
  EXPECT_EQ(terminal.Height, 688);
  ASSERT_EQ(run.Calls.size(), 1u);
  EXPECT_EQ(run.Calls[0].TerminalType, "xterm-256color");
  EXPECT_EQ(run.Calls[0].Cols, 132);
  EXPECT_EQ(run.Calls[0].Rows, 43);
}

TEST(SshSessionRequests, TerminalAndEnvironmentRefusedWithoutShells) {
  SessionRun run(false);
  std::vector<std::pair<uint8_t, bool>> answers;
  run.Run([&](PeerSide& peer) {
    answers.push_back(peer.Ask("env", Strings({"TARNELL_PEER_VARIABLE", "x"})));
    TSSH2DataStream pty;
    WriteText(pty, "xterm");
    for (int i = 0; i < 4; ++i) pty.WriteInt32(1);
    WriteText(pty, "");
    answers.push_back(peer.Ask("pty-req", pty.ToByteArray()));
  });
  const std::pair<uint8_t, bool> refusedAndOpen{SshMsg::ChannelFailure, false};
  EXPECT_EQ(answers, (std::vector<std::pair<uint8_t, bool>>(2, refusedAndOpen)));
  EXPECT_TRUE(run.Channel->Environment().empty());
  EXPECT_EQ(run.Channel->TerminalInfo().TerminalType, "vt100");
  ASSERT_EQ(run.Errors.size(), 2u);
  EXPECT_EQ(run.Errors[0].second, "Unsupported request type: env");
  EXPECT_EQ(run.Errors[1].second, "Unsupported request type: pty-req");
  EXPECT_EQ(run.Errors[1].first, THvErrorCode::seUnsupportedRequestType);
}

// The peer's EOF on a session served here: the work is waited for, its exit
// status goes out, then CLOSE. A session this side only uses (no request
// taken) closes without an exit status.
TEST(SshSessionRequests, ExitStatusAtEndOfServedSession) {
  for (const bool served : {true, false}) {
    SCOPED_TRACE(served ? "served" : "not served");
    bool waited = false;
    SessionRun run(true);
    run.OnSession = [&](TSsh2Channel& channel) {
      channel.SetOnWaitForClose([&] { waited = true; });
      channel.SetOnGetExitCode([&] { return waited ? 3 : 99; });
    };
    std::vector<Bytes> after;
    run.Run([&](PeerSide& peer) {
      if (served) {
        EXPECT_EQ(peer.Ask("exec", Strings({"make"})).first, SshMsg::ChannelSuccess);
      }
      TSSH2DataStream eof;
      eof.WritePacketType(SshMsg::ChannelEOF);
      eof.WriteInt32(peer.Channel);
      peer.Server.SendPacket(eof);
      for (Bytes m = peer.Server.ReadPacket(); !m.empty(); m = peer.Server.ReadPacket()) {
        after.push_back(m);
        if (m[0] == SshMsg::ChannelClose) break;
      }
    });
    ASSERT_EQ(after.size(), served ? 2u : 1u);
    EXPECT_EQ(after.back()[0], SshMsg::ChannelClose);
    if (served) {
      TSSH2DataReader r(after[0]);
      EXPECT_EQ(r.ReadByte(), SshMsg::ChannelRequest);
      EXPECT_EQ(r.ReadUInt32(), kPeerChannel);
      EXPECT_EQ(ReadText(r), "exit-status");
      EXPECT_FALSE(r.ReadBool());
      EXPECT_EQ(r.ReadUInt32(), 3u);
    }
  }
}

// A client serves no session the server opens toward it, whatever its
// parameters allow: the open is refused and no handler runs.
TEST(SshSessionRequests, SessionOpenedByThePeerIsRefused) {
  SessionRun run(true);
  Bytes answer;
  run.Run(
      [&](PeerSide& peer) {
        TSSH2DataStream open;
        open.WritePacketType(SshMsg::ChannelOpen);
        WriteText(open, "session");
        open.WriteInt32(9);
        open.WriteInt32(1 << 20);
        open.WriteInt32(32768);
        peer.Server.SendPacket(open);
        answer = peer.Server.ReadPacket();
      },
      false);
  ASSERT_GE(answer.size(), 9u);
  TSSH2DataReader r(answer);
  EXPECT_EQ(r.ReadByte(), SshMsg::ChannelOpenFailure);
  EXPECT_EQ(r.ReadUInt32(), 9u);
  EXPECT_EQ(r.ReadUInt32(), 1u);  // administratively prohibited
  EXPECT_TRUE(run.Calls.empty());
}

}  // namespace
}  // namespace tarnell
