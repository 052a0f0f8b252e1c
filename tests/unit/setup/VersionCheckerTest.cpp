// The About page's update check: version arithmetic, the service's reply
// forms, and the dialog against a loopback service with canned replies.
#include "setup/VersionChecker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "setup/ConnectionForm.h"
#include "unit/net/LoopbackServer.h"

namespace tarnell {

// Shows no window: a dialog's OnShow runs (its update check starts) and it is cancelled.
class THeadlessUI : public TUIServices {
 public:
  // Returns at once, while the check started by OnShow may still be running; callers must wait for
  // it before looking at the form.
  TModalResult ShowModal(TForm& form) override {
    if (form.OnShow) form.OnShow();
    return TModalResult::Cancel;
  }
  void MessageBox(TForm*, const WideString&, const WideString&, TMessageKind) override {}
  bool Confirm(TForm*, const WideString&, const WideString&) override { return false; }
  void SetClipboardText(const WideString&) override {}
};

namespace {

// A loopback update service answering every request with `body`, recording the request line.
class UpdateService {
 public:
  explicit UpdateService(std::string body)
      : FBody(std::move(body)), FServer([this](int fd) {
          const std::string head = test::ReadHeadFd(fd);
          {
            // The request line is stored before the reply is written, so a client that has its
            // answer can already read it through Request(). The lock is released before the write.
            std::lock_guard guard(FLock);
            FRequest = head.substr(0, head.find("\r\n"));
          }
          test::WriteAllFd(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(FBody.size()) + "\r\n\r\n" + FBody);
        }) {
    ::setenv("TARNELL_SETUP_UPDATE_URL", ("http://127.0.0.1:" + std::to_string(FServer.Port())).c_str(), 1);
  }
  // Clears the address whichever service set it, so two services must not overlap: the older one's
  // destructor would wipe the newer one's address.
  ~UpdateService() { ::unsetenv("TARNELL_SETUP_UPDATE_URL"); }
  std::string Request() {
    std::lock_guard guard(FLock);
    return FRequest;
  }
  int Accepted() const { return FServer.Accepted(); }

 private:
  std::string FBody;
  std::mutex FLock;
  std::string FRequest;
  // Declared last so that it is built after, and destroyed before, the body, lock and request line
  // its handler uses.
  test::LoopbackServer FServer;
};

WideString Check() { return TVersionChecker::GetLatestVersion(u"odbc/sqlserver", u"Pro & Co", u"2.4.9"); }

// Turns the outcome into text, so a call that unexpectedly succeeds shows up as "no failure" in
// the comparison.
std::string Failure(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

}  // namespace

TEST(VersionChecker, VersionToInt) {
  struct Case {
    const char16_t* version;
    int32_t value;
  } cases[] = {{u"2.4.9", 2040900}, {u"2.4.10.3", 2041003}, {u"3.0", 3000000}, {u"", 0},
               {u"2.4", 2040000},   {u"2.4.9beta", 2040900}, {u" 2.-1", 1990000}, {u"1.2.3.4.5", 1020304}};
  for (const Case& c : cases) EXPECT_EQ(TVersionChecker::VersionToInt(c.version), c.value) << Utf16ToUtf8(c.version);
}

TEST(VersionChecker, ReplyForms) {
  EXPECT_EQ(TVersionChecker::ParseReply("st0;vr 2.5.0 \r\n"), u"2.5.0");
  EXPECT_EQ(TVersionChecker::ParseReply("st0\n\nvr"), u"");
  // A semicolon inside quotes does not split the reply, and the quotes stay in the result.
  EXPECT_EQ(TVersionChecker::ParseReply("st0;vr'2;6'"), u"'2;6'");
  struct Case {
    const char* reply;
    // The status is judged before the version is looked for: "st1" alone reports its own message,
    // and only a good status without a second part reaches the index error.
    const char* message;
  } failures[] = {{"st2;vr1.0", "Invalid login or password."},
                  {"st1", "Cannot find a new installation file."},
                  {"stx;vr1.0", "Invalid URL was generated."},
                  {"", "Invalid URL was generated."},
                  {"st9;vr1.0", "The update service answered the unknown status 9"},
                  {"st0", "List index out of bounds (1)"}};
  for (const Case& c : failures)
    EXPECT_EQ(Failure([&] { TVersionChecker::ParseReply(c.reply); }), c.message) << c.reply;
}

// The request carries every value percent-encoded; no address, no request.
TEST(VersionChecker, RequestAndAddressRules) {
  ::unsetenv("TARNELL_SETUP_UPDATE_URL");
  EXPECT_EQ(Failure([] { Check(); }), "No update address is set");
  ::setenv("TARNELL_SETUP_UPDATE_URL", "http://updates.example", 1);
  EXPECT_EQ(Failure([] { Check(); }), "The update address must be an https address");
  {
    // The inner scope ends this service before the next one sets its address.
    UpdateService service("st0;vr2.5.0");
    EXPECT_EQ(Check(), u"2.5.0");
    // The slash, spaces and ampersand must arrive encoded; a raw "&" would end the edition value
    // early. The edition is sent twice, the second time as cdata.
    EXPECT_EQ(service.Request(),
              "GET /FileUpdateHandler.axd?op=0&product=odbc%2Fsqlserver&edition=Pro%20%26%20Co&userversion=2.4.9"
              "&cdata=Pro%20%26%20Co HTTP/1.1");
  }
  // One byte over the limit, the smallest reply that must be refused.
  UpdateService huge(std::string(TVersionChecker::MaxReplySize + 1, 'x'));
  EXPECT_EQ(Failure([] { Check(); }), "The update service's reply is too long");
}

class UpdateCheckDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    SetUIServices(&FUI);
    // The latest version outlives a dialog, so each test starts with none known.
    SetLatestVersion(u"");
  }
  // The global pointer is taken back before FUI is destroyed with the fixture.
  void TearDown() override { SetUIServices(nullptr); }

  // Shows a dialog, waits for its check; whether the new-version labels show.
  static bool ShowsNewVersion(WideString* number = nullptr) {
    auto form = TfmConnectionForm::Create<TfmSQLServerConnectionForm>();
    form->ShowModal();
    form->WaitForUpdateCheck();
    if (number) *number = form->Get<TLabel>(u"lbNewVersionNumber").Caption();
    // True needs all four labels visible; a single hidden one gives false.
    bool all = true;
    for (const char16_t* name : {u"lbNewVersionAvailable", u"lbNewVersion", u"lbNewVersionNumber", u"lbDownload"})
      all = all && form->Get<TLabel>(name).Visible();
    return all;
  }

  THeadlessUI FUI;
};

TEST_F(UpdateCheckDialog, NewerVersionShowsTheLabels) {
  UpdateService service("st0;vr2.5.0");
  WideString number;
  EXPECT_TRUE(ShowsNewVersion(&number));
  EXPECT_EQ(number, u"2.5.0");
  EXPECT_EQ(LatestVersion(), u"2.5.0");
}

TEST_F(UpdateCheckDialog, SameVersionOrFailureShowsNothing) {
  // In turn: a version that is not newer, a failing status beside a higher number, an empty reply,
  // and a good status with an empty version.
  for (const char* reply : {"st0;vr2.4.9", "st2;vr3.0", "", "st0;vr"}) {
    SetLatestVersion(u"");
    UpdateService service(reply);
    EXPECT_FALSE(ShowsNewVersion()) << reply;
    // Exactly one connection shows that the check did run and the labels stayed hidden because of
    // the reply.
    EXPECT_EQ(service.Accepted(), 1);
  }
}

// Without an address no request is made; a remove request never asks.
TEST_F(UpdateCheckDialog, NoAddressNoRequest) {
  ::unsetenv("TARNELL_SETUP_UPDATE_URL");
  EXPECT_FALSE(ShowsNewVersion());
  UpdateService service("st0;vr9.0");
  // An address is set and offers a higher version, so a count of zero can only come from the form
  // never being shown.
  auto form = TfmConnectionForm::Create<TfmSQLServerConnectionForm>();  // as for ODBC_REMOVE_DSN: never shown
  form.reset();
  EXPECT_EQ(service.Accepted(), 0);
}

}  // namespace tarnell
