// Scripted replies for protocol edge cases and fault injection. A script is a
// text of one command per line ('#' starts a comment):
//   login              the normal PRELOGIN and LOGIN7 exchange
//   read               read one client message
//   reply HEX          send HEX as one response message (packet type 4)
//   payload N          later replies: at most N payload bytes per packet (0: the packet size)
//   send HEX           write HEX to the socket exactly as it is (no packet header added)
//   stall MS           wait MS milliseconds
//   close-after N      shut the connection once N more bytes have been written
//   close              shut the connection now
//   serve              go on as a normal session
// HEX is a run of hexadecimal digits; blanks between them are ignored.
#pragma once
#include <string>
#include <vector>

#include "TdsBuffer.h"

namespace tds {

class Session;

class RawScript {
 public:
  static RawScript load(const std::string& path);
  static RawScript parse(const std::string& text);
  void run(Session& session) const;

 private:
  struct Step {
    std::string op;
    Bytes bytes;
    long long number = 0;
  };
  std::vector<Step> steps_;
};

}  // namespace tds
