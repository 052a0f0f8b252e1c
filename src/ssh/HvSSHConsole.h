// TConsoleApp: a child process whose standard input, output and error are
// pipes, started from an argument vector with posix_spawn (never through a
// shell) in a working folder of its own, without changing this process's.
#pragma once

#include <sys/types.h>

#include <atomic>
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
  static bool Pending(int fd);
  static int ReadPipe(int fd, uint8_t* buffer, int max);
  void Reap(bool wait);

  std::vector<std::string> FArguments;
  std::string FStartDir;
  pid_t FPid = -1;
  // Closed by whichever of the two transfer threads ends first.
  std::atomic<int> FStdIn{-1}, FStdOut{-1}, FStdErr{-1};
  int FExitCode = 0;
  bool FExited = true;
};

}  // namespace tarnell
