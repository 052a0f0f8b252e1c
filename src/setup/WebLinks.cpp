/*
 * Opens web and mail addresses by running xdg-open with the address as a single argument. Open
 * calls the installed starter, or Spawn when there is none, while holding the lock that
 * SetProgramStarter takes, so a starter is not deleted during its call and must not call back into
 * these functions.
 */
#include "setup/WebLinks.h"

#include <spawn.h>
#include <sys/wait.h>

#include <mutex>

#include "core/KdStrings.h"

extern char** environ;

namespace tarnell {

namespace {

std::mutex gStarterLock;
TProgramStarter* gStarter = nullptr;  // null: spawn for real

void Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  // posix_spawnp finds the end of the arguments by this null pointer.
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0) {
    // xdg-open hands the address to the desktop and ends at once.
    waitpid(pid, nullptr, 0);
  }
}

void Open(const WideString& target) {
  const std::vector<std::string> argv = {"xdg-open", Utf16ToUtf8(target)};
  std::lock_guard<std::mutex> lock(gStarterLock);
  if (gStarter != nullptr) {
    (*gStarter)(argv);
  } else {
    Spawn(argv);
  }
}

}  // namespace

void OpenUrl(const WideString& url) {
  const WideString upper = AsciiUpperCase(Trim(url));
  // Trimming serves only this test; the address is passed on untrimmed.
  const bool addressed = upper.starts_with(u"HTTP") || upper.starts_with(u"WWW");
  Open(addressed ? url : u"http://" + url);
}

void MailTo(const WideString& address) { Open(u"mailto:" + address); }

void SetProgramStarter(TProgramStarter starter) {
  std::lock_guard<std::mutex> lock(gStarterLock);
  delete gStarter;
  gStarter = starter ? new TProgramStarter(std::move(starter)) : nullptr;
}

}  // namespace tarnell
