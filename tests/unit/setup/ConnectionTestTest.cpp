#include "setup/ConnectionTest.h"

#include <gtest/gtest.h>
#include <dlfcn.h>

#include "core/KdStrings.h"

namespace tarnell {
namespace {

int OpenHandles(const char* library) {
  void* fake = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (fake == nullptr) return -1;  // unloaded again: nothing can be open
  auto open = reinterpret_cast<int (*)()>(dlsym(fake, "FakeOpenHandles"));
  const int count = open();
  dlclose(fake);
  return count;
}

TEST(ConnectionTest, FailuresNameTheirCause) {
  struct Case {
    const char* Library;
    const char16_t* Message;
  };
  const Case cases[] = {
      {"/nonexistent/libodbc.so.2", u"Can not load /nonexistent/libodbc.so.2 library"},
      {TARNELL_FAKE_DM_NO_DIAG, u"API method SQLGetDiagRec is not linked"},
      {TARNELL_FAKE_DM_NO_CONNECT_ATTR, u"API method SQLSetConnectAttrW is not linked"},
  };
  for (const Case& c : cases) {
    const TConnectionTestResult result = TestConnectionThroughDriverManager(u"DRIVER=Tarnell", c.Library);
    EXPECT_FALSE(result.Succeeded) << c.Library;
    EXPECT_EQ(result.Message, c.Message) << Utf16ToUtf8(result.Message);
  }
  // The handles made before the missing function was needed were freed again
  // (the library is unloaded after the test, so it counts from zero when loaded).
  void* keep = dlopen(TARNELL_FAKE_DM_NO_CONNECT_ATTR, RTLD_NOW);
  TestConnectionThroughDriverManager(u"DRIVER=Tarnell", TARNELL_FAKE_DM_NO_CONNECT_ATTR);
  EXPECT_EQ(OpenHandles(TARNELL_FAKE_DM_NO_CONNECT_ATTR), 0);
  dlclose(keep);
}

}  // namespace
}  // namespace tarnell
