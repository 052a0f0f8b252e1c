// Command lines split without a shell, and console processes started from an
// argument vector in a folder of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <climits>
#include <string>
#include <thread>

#include "crypto/TdsUtils.h"
#include "ssh/HvSSHConsole.h"

namespace tarnell {
namespace {

// Quoted and bare pieces that touch form one argument, so "a"'b'c gives abc, and an empty pair of
// quotes still gives an empty argument. Inside double quotes a backslash goes away before a quote
// but stays before an ordinary letter.
TEST(SshCommandLine, SplitsLikeAShellWithoutExpanding) {
  struct Case {
    const char* line;
    std::vector<std::string> arguments;
  } cases[] = {
      {"ls -l /tmp", {"ls", "-l", "/tmp"}},
      {"  a \t b\n", {"a", "b"}},
      {"echo 'a b' \"c d\"", {"echo", "a b", "c d"}},
      {"printf \"say \\\"hi\\\"\" 'it''s'", {"printf", "say \"hi\"", "its"}},
      {"a\\ b c\\\\d", {"a b", "c\\d"}},
      {"echo $HOME `id` *.txt ~ $(ls)", {"echo", "$HOME", "`id`", "*.txt", "~", "$(ls)"}},
      {"x \"\" ''", {"x", "", ""}},
      {"\"a\"'b'c", {"abc"}},
      {"\"back\\slash\"", {"back\\slash"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.arguments) << c.line;
  // An unclosed quote or a final backslash is refused rather than completed by guesswork.
  for (const char* bad : {"echo 'open", "echo \"open", "trailing\\"}) {
    try {
      SplitCommandLine(bad);
      ADD_FAILURE() << bad;
    } catch (const EHvError& e) {
      EXPECT_EQ(e.ErrorCode(), THvErrorCode::seInvalidInputArg);
    }
  }
}

std::string RunToEnd(TConsoleApp& app) {
  app.Open();
  std::string out;
  uint8_t buffer[256];
  // Pending output keeps the loop going after the child has ended, so its last bytes aren't lost.
  // The 400 rounds of 10 ms bound the wait at roughly four seconds if it never ends.
  for (int i = 0; i < 400 && (app.IsActive() || app.HasPendingOutput() || app.HasPendingErr()); ++i) {
    int n;
    while ((n = app.ReadOutput(buffer, sizeof buffer)) > 0) out.append(buffer, buffer + n);
    while ((n = app.ReadErr(buffer, sizeof buffer)) > 0) out.append(buffer, buffer + n);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

TEST(SshConsole, ArgumentsReachTheChildExactly) {
  // printf repeats its format for each argument, so the brackets show where every argument begins
  // and ends.
  TConsoleApp app({"printf", "[%s]", "a b", "c\"d", "it's", "$HOME", "*"});
  EXPECT_EQ(RunToEnd(app), "[a b][c\"d][it's][$HOME][*]");
  EXPECT_EQ(app.GetExitCode(), 0);
}

TEST(SshConsole, WorkingFolderIsTheChildsOnly) {
  char before[PATH_MAX];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  TConsoleApp app({"pwd"}, "/tmp");
  EXPECT_EQ(RunToEnd(app), "/tmp\n");
  char after[PATH_MAX];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);
}

TEST(SshConsole, InputExitCodeAndRefusals) {
  TConsoleApp cat({"sh", "-c", "cat; exit 3"});
  cat.Open();
  const std::string text = "through stdin\n";
  EXPECT_EQ(cat.Write(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size())),
            static_cast<int>(text.size()));
  // cat stops only at the end of its input, so without this the child would not reach its exit.
  // RunToEnd then calls Open a second time, and the test relies on that leaving the running child
  // and its pipes in place.
  cat.CloseInput();
  EXPECT_EQ(RunToEnd(cat), text);
  EXPECT_EQ(cat.GetExitCode(), 3);

  // A program that can't be started has to show up as an exception from Open, not as a child with
  // an odd exit code.
  TConsoleApp missing({"/nonexistent/program"});
  EXPECT_THROW(missing.Open(), EHvError);
  TConsoleApp logon({"true"});
  logon.OSAuthentication = true;
  EXPECT_THROW(logon.Open(), EHvError);
}

int OpenDescriptors() {
  int n = 0;
  // The iterator's own descriptor is counted as well, but equally in each call, so two counts can
  // be compared.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// With room for the input's socket pair but not for the output pipe, Open fails and
// closes the pair it had made.
TEST(SshConsole, OpenThatCannotMakeItsPipesLeavesNoDescriptor) {
  // The two lowest free descriptor numbers, and none free below them.
  const int first = dup(0);
  ASSERT_GE(first, 0);
  close(first);
  if (fcntl(first + 1, F_GETFD) != -1) GTEST_SKIP() << "descriptor " << first + 1 << " is taken";
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int before = OpenDescriptors();
  TConsoleApp app({"true"});
  rlimit tight = saved;
  // The limit is one above the highest number allowed. If first is 3, the limit is 5: the socket
  // pair takes 3 and 4, and the output pipe finds nothing left.
  tight.rlim_cur = static_cast<rlim_t>(first + 2);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::string message;
  try {
    app.Open();
  } catch (const EHvError& e) {
    message = e.what();
  }
  // The limit is restored before the count, because listing the folder needs a free descriptor
  // itself.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_NE(message.find("Cannot create STDOUT pipe"), std::string::npos) << message;
  EXPECT_EQ(OpenDescriptors(), before);
}

// The two transfer threads share one console: one watches and reads the child while the
// other ends it. The child is reaped once and its exit code read whole.
TEST(SshConsole, WatchedOnOneThreadClosedOnAnother) {
  // exec puts sleep in the shell's own process, so the signal that ends the child reaches sleep
  // directly and no grandchild is left holding the pipes.
  TConsoleApp app({"sh", "-c", "echo started; exec sleep 60"});
  app.Open();
  std::atomic<bool> closed{false};
  std::jthread watcher([&] {
    uint8_t buffer[64];
    for (int i = 0; i < 1000000 && !closed; ++i) {
      // The results are ignored on purpose: these calls are here to overlap with Close on the
      // other thread.
      app.IsActive();
      app.GetExitCode();
      app.ReadOutput(buffer, sizeof buffer);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  app.Close();
  // Set only after Close returns, so the watcher keeps polling throughout the close.
  closed = true;
  watcher.join();
  EXPECT_FALSE(app.IsActive());
  // A child ended by a signal reports 128 plus its number, as shells do; SIGTERM is 15, which
  // gives 143.
  EXPECT_EQ(app.GetExitCode(), 128 + SIGTERM);
}

}  // namespace
}  // namespace tarnell
