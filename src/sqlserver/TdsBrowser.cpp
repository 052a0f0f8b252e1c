/*
 * Finds the TCP port of a named instance by sending a one-byte datagram and reading the text that
 * comes back. GetInstancePort owns the socket and the retry loop and hands the first usable reply
 * to InstancePortFromBrowserReply, which cuts it into records and picks fields by position. Zero
 * means that no port was found, while a bad port field in the matching record raises
 * EConvertError.
 */
#include "sqlserver/TdsBrowser.h"

#include <charconv>
#include <vector>

#include "net/KdVioUdp.h"

namespace tarnell {

namespace {

constexpr int BrowserAttempts = 16;
constexpr int BrowserTimeoutSeconds = 1;
constexpr int ReplyBufferSize = 8192;
constexpr std::string_view RecordStart = "ServerName";

bool SameTextIgnoringCase(std::string_view ascii, const WideString& wide) {
  if (ascii.size() != wide.size()) return false;
  for (size_t i = 0; i < ascii.size(); ++i) {
    const auto byte = static_cast<unsigned char>(ascii[i]);
    char16_t a = byte < 0x80 ? byte : u'?';  // the reply is read as ASCII
    char16_t b = wide[i];
    if (a >= u'a' && a <= u'z') a -= 32;
    if (b >= u'a' && b <= u'z') b -= 32;
    if (a != b) return false;
  }
  return true;
}

// Empty fields are kept, because the caller addresses fields by position: "a;;b" gives "a", "" and
// "b". The views point into the caller's text.
std::vector<std::string_view> SplitFields(std::string_view record) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t end = record.find(';', start);
    fields.push_back(record.substr(start, end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

int ParsePort(std::string_view text) {
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character it can't use, so the end is compared too: "1433x" is
  // refused, not read as 1433.
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  // A port outside 16 bits would silently become another port.
  if (port < 0 || port > 65535) throw EConvertError("'" + std::string(text) + "' is not a valid port number");
  return port;
}

WideString LookupHost(const WideString& host) {
  if (SameTextIgnoringCase("(local)", host)) return u"localhost";
  return host;
}

}  // namespace

int InstancePortFromBrowserReply(std::string_view text, const WideString& instance) {
  size_t start = text.find(RecordStart);
  while (start != std::string_view::npos) {
    const size_t next = text.find(RecordStart, start + RecordStart.size());
    std::string_view record = next == std::string_view::npos ? text.substr(start) : text.substr(start, next - start);
    if (next == std::string_view::npos) record.remove_suffix(1);  // the last record's final ";"
    const auto fields = SplitFields(record);
    // Names and values alternate. In
    // "ServerName;H;InstanceName;I;IsClustered;No;Version;V;tcp;1433" field 3 is the instance,
    // field 8 the protocol name and field 9 its port.
    if (fields.size() >= 10 && SameTextIgnoringCase(fields[8], u"TCP") && SameTextIgnoringCase(fields[3], instance))
      return ParsePort(fields[9]);
    start = next;
  }
  return 0;
}

int GetInstancePort(const WideString& host, const WideString& instance, TIPVersion ipVersion, int browserPort) {
  const WideString instanceName = instance.empty() ? WideString(DefaultInstanceName) : instance;
  TKdVioUdp vio(LookupHost(host), browserPort, ipVersion);
  vio.CreateSocket();
  vio.SetReceiveTimeout(BrowserTimeoutSeconds);

  const uint8_t request = 0x03;
  std::vector<uint8_t> reply(ReplyBufferSize);
  // Only a datagram from another host or one without a record leads to another attempt, which
  // sends the request again. Silence ends the lookup at once.
  for (int attempt = 0; attempt < BrowserAttempts; ++attempt) {
    if (vio.Write(&request, 0, 1) != 1) return 0;
    bool fromHost = false;
    const int n = vio.ReadFromHost(reply.data(), 0, fromHost, ReplyBufferSize);
    if (n <= 0) return 0;  // silence or a failed read
    // Reply: 0x05, a 2-byte length, then ASCII text.
    const std::string_view text = n > 3 ? std::string_view(reinterpret_cast<const char*>(reply.data()) + 3,
                                                           static_cast<size_t>(n - 3))
                                        : std::string_view();
    if (!fromHost || text.find(RecordStart) == std::string_view::npos) continue;
    return InstancePortFromBrowserReply(text, instanceName);
  }
  return 0;
}

}  // namespace tarnell
