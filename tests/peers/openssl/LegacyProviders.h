// A test suite whose algorithms include ones OpenSSL keeps in its legacy
// provider (MD4, DES, Blowfish, CAST5, RC4): the legacy and default providers
// are loaded for the suite, and the legacy one is unloaded after it. The default
// one stays: once a provider has been loaded by name, libcrypto no longer falls
// back to its default provider on its own, so unloading it left the suites that
// run later in the process (the EC ones) without any EC algorithm.
#pragma once

#include <gtest/gtest.h>
#include <openssl/provider.h>

namespace tarnell::test {

class LegacyProviderSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
    if (default_ == nullptr) default_ = OSSL_PROVIDER_load(nullptr, "default");
    ASSERT_NE(legacy_, nullptr) << "OpenSSL's legacy provider is needed for MD4, DES, Blowfish, CAST5 and RC4";
  }
  static void TearDownTestSuite() {
    OSSL_PROVIDER_unload(legacy_);
    legacy_ = nullptr;
  }

 private:
  static inline OSSL_PROVIDER* legacy_ = nullptr;
  static inline OSSL_PROVIDER* default_ = nullptr;  // loaded once for the process
};

}  // namespace tarnell::test
