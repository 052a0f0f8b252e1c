/*
 * Asks an update service over HTTP for the newest version and keeps the answer in a mutex-guarded
 * text shared between threads. Start runs GetLatestVersion on a worker thread: it builds the
 * request from the address setting, reads a bounded reply and gives it to ParseReply, which
 * returns the version or raises. The text is stored only after success and before the handler is
 * called, so a handler can read the new value through LatestVersion. A failed check leaves the
 * former value in place.
 */
#include "setup/VersionChecker.h"

#include <cstdlib>
#include <vector>

#include "core/KdCleanThread.h"
#include "core/KdExceptions.h"
#include "net/KdHttp.h"
#include "tls/TdsSSLIOHandler.h"

namespace tarnell {

namespace {

std::mutex LatestVersionLock;
WideString LatestVersionText;

// Indexed by the status number in the reply, so the order matters. ParseReply also uses entry 4
// when it cannot read a status.
constexpr const char* StatusTexts[] = {
    "Operation completed successfully",
    "Cannot find a new installation file.",
    "Invalid login or password.",
    "The product is not found on the site.",
    "Invalid URL was generated.",
    "There is no access to the site or invalid login or password.",
};

// The reply's items: cut at ";" and line breaks, not inside quotes; empty ones dropped.
std::vector<std::string> SplitItems(const std::string& reply) {
  std::vector<std::string> items;
  std::string item;
  char quote = 0;
  // Dropping empty items keeps positions stable: "a;;b" and "a\r\nb" both give two items, and
  // ParseReply relies on the positions 0 and 1.
  auto finish = [&] {
    if (!item.empty()) items.push_back(item);
    item.clear();
  };
  for (char c : reply) {
    if (quote != 0) {
      // Only the same quote character closes the quote, and the quotes stay in the item. An
      // unclosed quote runs to the end of the reply.
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ';' || c == '\r' || c == '\n') {
      finish();
      continue;
    }
    item += c;
  }
  finish();
  return items;
}

// A whole decimal integer with an optional sign.
bool ParseStatus(const std::string& text, int& value) {
  size_t i = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  // Rejects an empty text and a lone sign. The limit of ten characters also keeps std::stoll in
  // range, so it cannot throw.
  if (i == text.size() || text.size() > 10) return false;
  for (size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return false;
  value = static_cast<int>(std::stoll(text));
  return true;
}

// As strtol reads a number: leading blanks and a sign, then digits up to the first other character.
int32_t LeadingInteger(const WideString& text) {
  // Text without leading digits counts as 0, so "" and "beta" give 0 while "9-rc1" gives 9.
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9' && value < INT32_MAX; ++i) value = value * 10 + (text[i] - u'0');
  return static_cast<int32_t>(negative ? -value : value);
}

// Each reply byte is one character of that code.
WideString Latin1(std::string_view bytes) {
  WideString text;
  // The unsigned loop variable prevents sign extension: byte 0xE9 becomes U+00E9, not U+FFE9.
  for (unsigned char c : bytes) text += static_cast<char16_t>(c);
  return text;
}

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]";
}

}  // namespace

WideString LatestVersion() {
  // The returned copy is made while the lock is held, so a caller never sees a half-written text.
  std::lock_guard guard(LatestVersionLock);
  return LatestVersionText;
}

void SetLatestVersion(const WideString& value) {
  std::lock_guard guard(LatestVersionLock);
  LatestVersionText = value;
}

WideString TVersionChecker::UpdateAddress() {
  const char* value = std::getenv("TARNELL_SETUP_UPDATE_URL");
  // An unset variable and one holding only blanks both end as an empty text, which
  // GetLatestVersion refuses before it makes a request.
  return value != nullptr ? Utf8ToUtf16(TrimNarrow(value)) : WideString();
}

int32_t TVersionChecker::VersionToInt(const WideString& version) {
  static constexpr int32_t Weights[4] = {1000000, 10000, 100, 1};
  int64_t result = 0;
  size_t start = 0;
  for (int part = 0; part < 4 && start <= version.size(); ++part) {
    size_t dot = version.find(u'.', start);
    if (dot == WideString::npos) dot = version.size();
    result += static_cast<int64_t>(LeadingInteger(version.substr(start, dot - start))) * Weights[part];
    // After the last part this is size + 1, which ends the loop. After a trailing dot it equals
    // size, and the empty part counts as 0.
    start = dot + 1;
  }
  return static_cast<int32_t>(result);
}

// Both items lose their first two characters, whatever these are: "a=0;b=2.5.1" gives "2.5.1", and
// "a=2" raises "Invalid login or password."
WideString TVersionChecker::ParseReply(const std::string& reply) {
  const std::vector<std::string> items = SplitItems(reply);
  int status = 4;
  // The mask keeps the status in 0 to 255, so a negative number cannot index the table: -1 becomes
  // 255 and is raised as unknown.
  if (!items.empty() && items[0].size() > 2 && ParseStatus(items[0].substr(2), status)) status &= 0xFF;
  else status = 4;
  if (status != 0) {
    if (status < static_cast<int>(std::size(StatusTexts))) throw Exception(StatusTexts[status]);
    throw Exception("The update service answered the unknown status " + std::to_string(status));
  }
  if (items.size() < 2) throw ERangeError("List index out of bounds (1)");
  return Latin1(TrimNarrow(items[1].size() > 2 ? std::string_view(items[1]).substr(2) : std::string_view()));
}

WideString TVersionChecker::GetLatestVersion(const WideString& productName, const WideString& productEdition,
                                             const WideString& productVersion) {
  std::string address = Utf16ToUtf8(UpdateAddress());
  if (address.empty()) throw Exception("No update address is set");
  while (!address.empty() && address.back() == '/') address.pop_back();
  const THvUrlParts parts = THvSecureConnection::ParseURL(address);
  const bool https = SameTextNarrow(parts.Scheme, "https:");
  if (!https && !(SameTextNarrow(parts.Scheme, "http:") && IsLoopbackHost(parts.Host)))
    throw Exception("The update address must be an https address");
  const std::string edition = PercentEncode(Utf16ToUtf8(productEdition));
  TKdSSLIOHandler tls;  // https: the service's certificate is checked (outlives the request's connection)
  TKdHttpWebRequest request(address + "/FileUpdateHandler.axd?op=0&product=" + PercentEncode(Utf16ToUtf8(productName)) +
                            "&edition=" + edition + "&userversion=" + PercentEncode(Utf16ToUtf8(productVersion)) +
                            "&cdata=" + edition);
  request.CachePolicy = THvRequestCacheLevel::clReload;
  request.UserAgent = "TarnellSetup";
  request.IOHandler = &tls;
  // Asking for one byte above the limit tells a reply of exactly MaxReplySize, which passes, from
  // a longer one, without reading the rest.
  const std::string reply = request.GetResponse()->ReadAsString(MaxReplySize + 1);
  if (reply.size() > MaxReplySize) throw Exception("The update service's reply is too long");
  return ParseReply(reply);
}

void TVersionCheckerThread::Start() {
  // The worker uses this object's fields through `this`; the destructor waits for it, so they
  // outlive the run. Call WaitFor before starting again, since assigning to a joinable std::thread
  // ends the process.
  FThread = StartCleanThread([this] {
    try {
      SetLatestVersion(TVersionChecker::GetLatestVersion(FProductName, FProductEdition, FProductVersion));
    } catch (...) {
      return;  // quietly: the About page shows no new version
    }
    // Runs on the worker thread, so a handler that touches widgets must pass the work to the UI
    // thread.
    if (FUpdateVersionMethod) FUpdateVersionMethod();
  });
}

void TVersionCheckerThread::WaitFor() {
  // The test makes the call harmless before Start and when repeated. The handler must not call it,
  // as a thread cannot join itself.
  if (FThread.joinable()) FThread.join();
}

}  // namespace tarnell
