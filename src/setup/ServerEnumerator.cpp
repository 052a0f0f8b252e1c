/*
 * Builds the server list from two sources: registry keys first, then the replies to a UDP request.
 * GetServerList clears the caller's list, both sources append to it, and a final sort drops
 * entries that differ just in case, so the order of the sources does not show in the result. The
 * request's destination is one static value for the process, so a change to it also reaches later
 * queries of other enumerators.
 */
#include "setup/ServerEnumerator.h"

#include <unistd.h>

#include <algorithm>

#include "core/KdCodePage.h"
#include "core/KdExceptions.h"
#include "core/KdStrings.h"
#include "core/MemUtils.h"
#include "net/KdVioUdp.h"
#include "platform/Registry.h"

namespace tarnell {

namespace {

constexpr const char16_t* ConnectToKey = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\MSSQLServer\\Client\\ConnectTo";
constexpr const char16_t* InstanceNamesKey =
    u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL";
constexpr int BroadcastPasses = 3;
// Must stay above 3: fields 1 and 3 of a record are read without a further check.
constexpr size_t MinRecordFields = 10;

bool Contains(const std::vector<WideString>& list, WideStringView entry) {
  return std::any_of(list.begin(), list.end(), [&](const WideString& item) { return SameTextAscii(item, entry); });
}

// The machine's name as NetBIOS keeps it: at most 15 characters, upper case.
WideString ComputerName() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  WideString name = AsciiUpperCase(Utf8ToUtf16(host));
  // The domain goes before the length is cut: "sqlserver-berlin-02.corp.local" ends as
  // "SQLSERVER-BERLI".
  if (const size_t dot = name.find(u'.'); dot != WideString::npos) name.resize(dot);
  if (name.size() > 15) name.resize(15);
  return name;
}

// Empty parts are kept, so "a;;b" gives three parts and an empty text gives one; positions in a
// record hold when a value is blank.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

bool TKdServerEnumerator::SetProp(int prop, const Variant&) {
  RaiseAssertion(std::to_string(prop), __FILE__, __LINE__);
}

bool TKdServerEnumerator::GetProp(int prop, Variant&) { RaiseAssertion(std::to_string(prop), __FILE__, __LINE__); }

void TKdServerEnumerator::GetServerList(std::vector<WideString>& list) { list.clear(); }

TMSServerEnumerator::TBrowserTarget& TMSServerEnumerator::BrowserTarget() {
  static TBrowserTarget target;
  return target;
}

bool TMSServerEnumerator::SetProp(int prop, const Variant& value) {
  if (prop != propProvider) return TKdServerEnumerator::SetProp(prop, value);
  FProvider = static_cast<TMSEnumeratorProvider>(value.AsInteger());
  return true;
}

void TMSServerEnumerator::GetServerList(std::vector<WideString>& list) {
  list.clear();
  if (FProvider == TMSEnumeratorProvider::prCompact) return;
  AddRegistryServers(list);
  BroadcastServerQuery(list);
  RemoveDuplicateServers(list);
}

void TMSServerEnumerator::AddRegistryServers(std::vector<WideString>& list) {
  TRegistryValues values;
  if (ReadRegistryKey(ConnectToKey, values)) {
    // An alias reads protocol,server[,port]: a value without a comma is none.
    std::vector<WideString> aliases;
    for (const auto& [name, value] : values)
      if (value.find(u',') != WideString::npos) aliases.push_back(name);
    std::sort(aliases.begin(), aliases.end());
    list.insert(list.end(), aliases.begin(), aliases.end());
  }
  if (ReadRegistryKey(InstanceNamesKey, values)) {
    const WideString computer = ComputerName();
    // The default instance is listed by the machine name alone; another, such as SQLEXPRESS on
    // PC1, becomes PC1\SQLEXPRESS.
    for (const auto& entry : values)
      list.push_back(AsciiUpperCase(entry.first) == u"MSSQLSERVER" ? computer : computer + u"\\" + entry.first);
  }
}

void TMSServerEnumerator::BroadcastServerQuery(std::vector<WideString>& list) {
  const TBrowserTarget& target = BrowserTarget();
  TKdVioUdp udp(target.Host, target.Port, TIPVersion::ivIPv4);
  udp.SetIsBroadcast(target.Host.empty());
  udp.CreateSocket();
  // The bounded wait lets the read loop below finish once no more servers answer.
  udp.SetReceiveTimeout(1);
  const uint8_t request = 0x03;
  std::vector<uint8_t> buffer(8192);
  // Datagrams can get lost, so the request is repeated; a server that answers again adds nothing,
  // as known entries are skipped.
  for (int pass = 0; pass < BroadcastPasses; ++pass) {
    if (udp.Write(&request, 0, 1) == 0) return;
    for (;;) {
      const int n = udp.Read(buffer.data(), 0, static_cast<int>(buffer.size()));
      // A reply needs at least one byte behind its 3-byte header; a shorter result ends this pass,
      // not the whole query.
      if (n < 4) break;
      AppendBrowserInstances(std::string(reinterpret_cast<const char*>(buffer.data()) + 3, static_cast<size_t>(n - 3)),
                             list);
    }
  }
}

void AppendBrowserInstances(const std::string& text, std::vector<WideString>& list) {
  const std::string& ansi = text;  // in the system's ANSI code page
  size_t start = ansi.find("ServerName");
  while (start != std::string::npos) {
    const size_t next = ansi.find("ServerName", start + 1);
    // The last record runs to the end of the text less its final character.
    const size_t end = next != std::string::npos ? next : (ansi.empty() ? 0 : ansi.size() - 1);
    // "ServerName;DB1;InstanceName;SALES;IsClustered;No;Version;15.0;tcp;1433;;" as the last
    // record loses its final ';' and splits into 11 fields; fields 1 and 3 give DB1\SALES.
    const std::vector<std::string> fields = Split(ansi.substr(start, end > start ? end - start : 0), ';');
    if (fields.size() >= MinRecordFields) {
      const WideString host = AsciiUpperCase(AnsiToWide(fields[1]));
      const WideString instance = AsciiUpperCase(AnsiToWide(fields[3]));
      const WideString entry = instance == u"MSSQLSERVER" ? host : host + u"\\" + instance;
      if (!Contains(list, entry)) list.push_back(entry);
    }
    start = next;
  }
}

void RemoveDuplicateServers(std::vector<WideString>& list) {
  std::sort(list.begin(), list.end(), [](const WideString& a, const WideString& b) { return CompareTextAscii(a, b) < 0; });
  // std::unique drops equal neighbours only, so the sort has to come first. Which spelling of a
  // name survives is left open, as std::sort is not stable.
  list.erase(std::unique(list.begin(), list.end(),
                         [](const WideString& a, const WideString& b) { return WideUpperCase(a) == WideUpperCase(b); }),
             list.end());
}

}  // namespace tarnell
