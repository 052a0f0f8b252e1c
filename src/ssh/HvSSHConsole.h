// TConsoleApp: a child process whose standard input, output and error are
// pipes, started from an argument vector with posix_spawn (never through a
// shell) in a working folder of its own, without changing this process's.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnell {

// Splits an "exec" request's command into arguments, without a shell and
// without expanding anything ($, `, *, ~ and the rest stay as written):
// - blanks (space, tab, line breaks) separate arguments;
// - '...' keeps every character up to the next ' as it is;
// - "..." keeps every character up to the next unescaped double quote; inside,
//   a backslash before a double quote or a backslash keeps that character (a
//   backslash before anything else stays);
// - outside quotes a backslash makes the next character ordinary;
// - quoted and unquoted pieces next to each other form one argument ("a"'b'c
//   is abc), and "" is an empty argument.
// An unfinished quote or a trailing backslash raises EHvError seInvalidInputArg.
std::vector<std::string> SplitCommandLine(std::string_view command);

class TConsoleApp {
 public:
  // argv[0] is looked up on PATH when it has no "/".
  explicit TConsoleApp(std::vector<std::string> arguments, std::string startDir = {});
  ~TConsoleApp();
  TConsoleApp(const TConsoleApp&) = delete;
  TConsoleApp& operator=(const TConsoleApp&) = delete;

  // Starting the child as another user (a logon with user name and password)
  // has no stand-in here: Open refuses it with a clear error.
  bool OSAuthentication = false;

  void Open();
  void Close();
  bool IsActive();
  bool HasPendingOutput() const { return Pending(FStdOut); }
  bool HasPendingErr() const { return Pending(FStdErr); }
  // At most `max` bytes, and only what is there (0 when nothing is).
  int ReadOutput(uint8_t* buffer, int max) { return ReadPipe(FStdOut, buffer, max); }
  int ReadErr(uint8_t* buffer, int max) { return ReadPipe(FStdErr, buffer, max); }
  int Write(const uint8_t* buffer, int count);
  // Ends the child's input (it sees end of file).
  void CloseInput();
  int GetExitCode();
  // Waits while the child runs or output is pending (polls every 50 ms).
  void WaitForClose();

 private:
  // `fd` is FStdOut or FStdErr, read under the lock.
  bool Pending(const int& fd) const;
  int ReadPipe(const int& fd, uint8_t* buffer, int max);
  void ReapLocked(bool wait);

  std::vector<std::string> FArguments;
  std::string FStartDir;
  // The two transfer threads share the console: one watches, reads and ends the child
  // while the other writes to it, and either may close it. The lock guards the child's
  // state and the output descriptors (reads there never block); a write may block, so
  // it holds the input lock instead, and Close shuts the input down to end such a
  // write before it closes the descriptor.
  mutable std::mutex FLock;
  std::mutex FInputLock;
  pid_t FPid = -1;            // under FLock
  int FExitCode = 0;          // under FLock
  bool FExited = true;        // under FLock
  int FStdOut = -1, FStdErr = -1;  // under FLock
  std::atomic<int> FStdIn{-1};     // closed under both locks
};

}  // namespace tarnell
