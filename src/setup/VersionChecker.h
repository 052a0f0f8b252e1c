// The update check of the About page: asks the maker's update service which
// version of the driver is the latest, on a worker thread, and hands the
// answer to the dialog. The service's address is a setting that is empty by
// default: until someone sets it no request is made. It must be an https
// address (plain http is accepted for loopback hosts only, where tests run
// their services); values are percent-encoded and the reply is read up to a
// few kilobytes.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/KdStrings.h"

namespace tarnell {

class TVersionChecker {
 public:
  // The reply's longest accepted length.
  static constexpr size_t MaxReplySize = 4096;

  // The latest version the service names; raises on any failure (no address
  // set, an address that is not https, a network failure, a status the reply
  // reports, a malformed reply).
  static WideString GetLatestVersion(const WideString& productName, const WideString& productEdition,
                                     const WideString& productVersion);
  // "2.4.9" -> 2040900: four parts weighted 1000000, 10000, 100 and 1.
  static int32_t VersionToInt(const WideString& version);
  // The version a reply names; raises the reply's status text.
  static WideString ParseReply(const std::string& reply);

  // The service's address: TARNELL_SETUP_UPDATE_URL, empty by default.
  static WideString UpdateAddress();
};

// The version the last successful check returned; empty until then.
WideString LatestVersion();
void SetLatestVersion(const WideString& value);

// Runs one check and hands the handler on when it succeeded; any failure
// ends it quietly. Created suspended; the dialog starts it and, at its end,
// waits for it.
class TVersionCheckerThread {
 public:
  using THandler = std::function<void()>;
  TVersionCheckerThread(WideString productName, WideString productEdition, WideString productVersion,
                        THandler updateVersionMethod)
      : FProductName(std::move(productName)),
        FProductEdition(std::move(productEdition)),
        FProductVersion(std::move(productVersion)),
        FUpdateVersionMethod(std::move(updateVersionMethod)) {}
  ~TVersionCheckerThread() { WaitFor(); }
  TVersionCheckerThread(const TVersionCheckerThread&) = delete;
  TVersionCheckerThread& operator=(const TVersionCheckerThread&) = delete;

  void Start();
  void WaitFor();

 private:
  WideString FProductName, FProductEdition, FProductVersion;
  THandler FUpdateVersionMethod;
  std::thread FThread;
};

}  // namespace tarnell
