// The server list of the dialog's "Server" box: SQL Server instances from the
// client aliases and local instances of the registry stand-in, and from a SQL
// Server Browser broadcast on the local network (UDP 1434).
#pragma once

#include <memory>
#include <vector>

#include "core/KdTypes.h"
#include "core/KdVariant.h"

namespace tarnell {

class TKdServerEnumerator {
 public:
  TKdServerEnumerator() = default;
  TKdServerEnumerator(const TKdServerEnumerator&) = delete;
  TKdServerEnumerator& operator=(const TKdServerEnumerator&) = delete;
  virtual ~TKdServerEnumerator() = default;

  // No property is known here: an unknown code is a programming error.
  virtual bool SetProp(int prop, const Variant& value);
  virtual bool GetProp(int prop, Variant& value);
  virtual void GetServerList(std::vector<WideString>& list);
};

enum class TMSEnumeratorProvider : uint8_t { prAuto, prSQL, prNativeClient, prCompact, prDirect };

class TMSServerEnumerator : public TKdServerEnumerator {
 public:
  static constexpr int propProvider = 1028;

  // Where the Browser request goes: the broadcast address (an empty host) at
  // 1434 for users; tests aim it at a loopback responder.
  struct TBrowserTarget {
    WideString Host;
    int Port = 1434;
  };
  static TBrowserTarget& BrowserTarget();

  bool SetProp(int prop, const Variant& value) override;
  void GetServerList(std::vector<WideString>& list) override;

 private:
  void AddRegistryServers(std::vector<WideString>& list);
  void BroadcastServerQuery(std::vector<WideString>& list);

  TMSEnumeratorProvider FProvider = TMSEnumeratorProvider::prAuto;
};

// The instances of one Browser reply (its bytes after the 3-byte header) as
// entries "HOST" (default instance) or "HOST\INSTANCE", appended to `list`
// unless it holds them already (case ignored).
void AppendBrowserInstances(const std::string& text, std::vector<WideString>& list);

// Sorted without regard to case, entries equal in upper case kept once.
void RemoveDuplicateServers(std::vector<WideString>& list);

using TServerEnumeratorClass = std::unique_ptr<TKdServerEnumerator> (*)();

}  // namespace tarnell
