// libexit_last.so: the last thing a process of exit_app runs as it exits.
// Opened by the program just before it exits, after the driver, the Driver
// Manager and the libraries they loaded, its finaliser runs after every exit
// handler and after the finalisers of all of those, so whatever they free at
// exit has been freed by then. It tells the test so ("torn-down") on the control socket and
// waits for the test's "done": meanwhile the test lets the calls it held
// inside the driver go on, over what the exit left.
#include <unistd.h>

namespace {

int Control = -1;

__attribute__((destructor)) void AfterEverything() {
  if (Control < 0) return;
  static const char kTornDown[] = "torn-down\n";
  if (::write(Control, kTornDown, sizeof kTornDown - 1) != static_cast<ssize_t>(sizeof kTornDown - 1)) return;
  // "done", or the test gone: either ends the wait.
  char c = 0;
  while (::read(Control, &c, 1) == 1 && c != '\n') {
  }
}

}  // namespace

// The control socket to speak on at exit.
extern "C" __attribute__((visibility("default"))) void ExitLastControl(int fd) { Control = fd; }
