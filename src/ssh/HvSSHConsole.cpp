#include "ssh/HvSSHConsole.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "crypto/TdsUtils.h"

extern char** environ;

namespace tarnell {

namespace {

[[noreturn]] void BadCommand(std::string_view why) {
  throw EHvError::CreateFmt("Invalid command line: %s", {why}, THvErrorCode::seInvalidInputArg);
}

[[noreturn]] void SystemError(const std::string& what, int code) {
  throw EHvError::CreateFmt("%s: %s", {what, std::string(std::strerror(code))}, THvErrorCode::seInternalError);
}

// Once only: a second close could close a descriptor number the system has handed
// out again meanwhile.
void ClosePipe(int& fd) {
  if (fd >= 0) close(std::exchange(fd, -1));
}

bool PendingOn(int fd) {
  if (fd < 0) return false;
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view command) {
  std::vector<std::string> arguments;
  std::string current;
  bool inArgument = false;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (inArgument) arguments.push_back(std::move(current));
      current.clear();
      inArgument = false;
      continue;
    }
    inArgument = true;
    if (c == '\'') {
      const size_t end = command.find('\'', i + 1);
      if (end == std::string_view::npos) BadCommand("unfinished ' quote");
      current.append(command.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= command.size()) BadCommand("unfinished \" quote");
        if (command[i] == '"') break;
        if (command[i] == '\\' && i + 1 < command.size() && (command[i + 1] == '"' || command[i + 1] == '\\')) ++i;
        current += command[i];
      }
    } else if (c == '\\') {
      if (++i >= command.size()) BadCommand("trailing backslash");
      current += command[i];
    } else {
      current += c;
    }
  }
  if (inArgument) arguments.push_back(std::move(current));
  return arguments;
}

TConsoleApp::TConsoleApp(std::vector<std::string> arguments, std::string startDir)
    : FArguments(std::move(arguments)), FStartDir(std::move(startDir)) {}

TConsoleApp::~TConsoleApp() { Close(); }

void TConsoleApp::Open() {
  std::lock_guard guard(FLock);
  if (FPid > 0) return;
  if (OSAuthentication)
    throw EHvError::CreateFmt("Starting a process as another user (logon) is not available on this platform", {},
                              THvErrorCode::seInvalidInputArg);
  if (FArguments.empty()) BadCommand("no program");
  // The child's input is a socket pair, so writing after the child ended is
  // an error (MSG_NOSIGNAL), not a SIGPIPE for this process.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // A failure closes what was made before it.
  const auto fail = [&](const char* what) {
    const int code = errno;
    for (const int fd : {in[0], in[1], out[0], out[1]})
      if (fd >= 0) close(fd);
    SystemError(what, code);
  };
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) fail("Cannot create STDIN pipe");
  if (pipe2(out, O_CLOEXEC) != 0) fail("Cannot create STDOUT pipe");
  if (pipe2(err, O_CLOEXEC) != 0) fail("Cannot create STDErr pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child's folder only; this process keeps its own.
  if (!FStartDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, FStartDir.c_str());
  std::vector<char*> argv;
  for (std::string& a : FArguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    SystemError("Cannot start " + FArguments[0], rc);
  }
  FPid = pid;
  FStdIn = in[1];
  FStdOut = out[0];
  FStdErr = err[0];
  FExited = false;
  FExitCode = 0;
}

// Under the lock: the child is reaped once, and never signalled after (its number
// could belong to another process by then).
void TConsoleApp::ReapLocked(bool wait) {
  if (FPid <= 0 || FExited) return;
  int status = 0;
  if (waitpid(FPid, &status, wait ? 0 : WNOHANG) != FPid) return;
  FExited = true;
  FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool TConsoleApp::IsActive() {
  std::lock_guard guard(FLock);
  ReapLocked(false);
  return FPid > 0 && !FExited;
}

void TConsoleApp::Close() {
  std::lock_guard guard(FLock);
  if (FPid > 0) {
    ReapLocked(false);
    if (!FExited) {
      kill(FPid, SIGTERM);
      ReapLocked(true);
    }
    FPid = -1;
  }
  ClosePipe(FStdOut);
  ClosePipe(FStdErr);
  // A write blocked on a child that reads nothing ends once the input is shut down.
  if (const int in = FStdIn; in >= 0) shutdown(in, SHUT_RDWR);
  std::lock_guard input(FInputLock);
  if (const int in = FStdIn.exchange(-1); in >= 0) close(in);
}

bool TConsoleApp::Pending(const int& fd) const {
  std::lock_guard guard(FLock);
  return PendingOn(fd);
}

int TConsoleApp::ReadPipe(const int& fd, uint8_t* buffer, int max) {
  std::lock_guard guard(FLock);
  if (max < 1 || !PendingOn(fd)) return 0;
  const ssize_t n = read(fd, buffer, static_cast<size_t>(max));
  return n > 0 ? static_cast<int>(n) : 0;
}

int TConsoleApp::Write(const uint8_t* buffer, int count) {
  std::lock_guard input(FInputLock);
  int written = 0;
  const int fd = FStdIn;
  while (fd >= 0 && written < count) {
    const ssize_t n = send(fd, buffer + written, static_cast<size_t>(count - written), MSG_NOSIGNAL);
    if (n <= 0) break;
    written += static_cast<int>(n);
  }
  return written;
}

// The input is a socket pair: shutting its sending side down gives the child
// end of file while the descriptor stays ours until Close (a writer on
// another thread then fails instead of writing to a reused number).
void TConsoleApp::CloseInput() {
  std::lock_guard guard(FLock);
  if (const int fd = FStdIn; fd >= 0) shutdown(fd, SHUT_WR);
}

int TConsoleApp::GetExitCode() {
  std::lock_guard guard(FLock);
  ReapLocked(false);
  return FExitCode;
}

void TConsoleApp::WaitForClose() {
  while (IsActive() || HasPendingOutput()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace tarnell
