/*
 * Turns a text script into a list of steps and plays them against one client session. The parser
 * checks each command word and its operand up front, so the run can pick its action by the word
 * alone and use the operand as stored. Replies, raw bytes and channel settings go through the
 * session's channel, while login and serve hand control to the session itself. A script that
 * reaches its end keeps reading messages and leaves that loop only by an exception.
 */
#include "RawScript.h"

#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Session.h"

namespace tds {

namespace {

// Pairs digits over the whole text, so a blank may fall even inside a byte: "4 1" gives 0x41. A
// nibble of -1 means that no half byte is waiting. Empty text gives no bytes.
Bytes ParseHex(const std::string& text, int lineNo) {
  Bytes out;
  int nibble = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) throw std::runtime_error("raw script line " + std::to_string(lineNo) + ": bad hex digit");
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  if (nibble >= 0) throw std::runtime_error("raw script line " + std::to_string(lineNo) + ": odd number of hex digits");
  return out;
}

// "TT HEXPAYLOAD": the packet type and the payload in upper-case hexadecimal;
// a LOGIN7 only by its type, as it carries the password.
std::string MessageText(const Message& m) {
  static const char* digits = "0123456789ABCDEF";
  std::string text{digits[m.type >> 4], digits[m.type & 0xF], ' '};
  if (m.type == 0x10) return text + "(login)";
  for (uint8_t b : m.payload) {
    text += digits[b >> 4];
    text += digits[b & 0xF];
  }
  return text;
}

}  // namespace

RawScript RawScript::load(const std::string& path) {
  std::ifstream f(path);
  if (!f) throw std::runtime_error("cannot read raw script " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return parse(ss.str());
}

RawScript RawScript::parse(const std::string& text) {
  RawScript script;
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    // Cut before the words are split, so a comment may follow a command on its line. A line left
    // blank yields no word and is skipped, but still counts in lineNo.
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    Step step;
    if (!(words >> step.op)) continue;
    std::string rest;
    std::getline(words, rest);
    if (step.op == "reply" || step.op == "send") {
      step.bytes = ParseHex(rest, lineNo);
    } else if (step.op == "payload" || step.op == "stall" || step.op == "close-after") {
      try {
        // stoll skips the leading blank and throws for a missing as well as an overflowing number;
        // the catch turns both into one message with the line number.
        step.number = std::stoll(rest);
      } catch (const std::exception&) {
        throw std::runtime_error("raw script line " + std::to_string(lineNo) + ": number expected");
      }
    } else if (step.op != "login" && step.op != "read" && step.op != "close" && step.op != "serve") {
      throw std::runtime_error("raw script line " + std::to_string(lineNo) + ": unknown command " + step.op);
    }
    script.steps_.push_back(std::move(step));
  }
  return script;
}

void RawScript::run(Session& session) const {
  TdsChannel& ch = session.channel();
  for (const Step& s : steps_) {
    if (s.op == "login") {
      // A refused login ends the run at once, without the reading loop at the end.
      if (!session.login()) return;
    } else if (s.op == "read") {
      session.log("raw", MessageText(ch.readMessage()));
    } else if (s.op == "reply") {
      ch.out().raw(s.bytes);
      ch.endMessage();
    } else if (s.op == "payload") {
      ch.setPayloadLimit(static_cast<size_t>(s.number));
    } else if (s.op == "send") {
      ch.sendRaw(s.bytes.data(), s.bytes.size());
    } else if (s.op == "stall") {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.number);
      // Sleeping in slices of 20 ms lets a server stop break off even a long stall.
      while (std::chrono::steady_clock::now() < until) {
        if (ch.stopping()) throw ConnectionClosed("server stopping");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else if (s.op == "close-after") {
      ch.setCloseAfter(s.number);
    } else if (s.op == "close") {
      ::shutdown(ch.fd(), SHUT_RDWR);
      return;
    } else if (s.op == "serve") {
      // The session takes over here; steps after this one are not run.
      session.serve();
      return;
    }
  }
  // At the end of the script the connection stays open until the client leaves.
  for (;;) ch.readMessage();
}

}  // namespace tds
