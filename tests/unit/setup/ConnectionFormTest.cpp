#include "setup/ConnectionForm.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "core/KdStrings.h"
#include "odbc/ODBCConnectionString.h"
#include "setup/ConfigDSN.h"
#include "setup/SetupQt.h"
#include "setup/WebLinks.h"

namespace tarnell {
namespace {

// Desktop services that record what the dialog asks of them.
class TRecordingUI : public TUIServices {
 public:
  // Plays the user while a form is modal. A test that needs to act on the form assigns its own
  // function; otherwise the dialog counts as cancelled.
  std::function<TModalResult(TForm&)> OnModal = [](TForm&) { return TModalResult::Cancel; };
  std::vector<WideString> Messages;
  WideString Clipboard;

  // Runs OnShow first, so the form has its opening state when the scripted user gets it. There is
  // no event loop: the call returns as soon as OnModal does.
  TModalResult ShowModal(TForm& form) override {
    if (form.OnShow) form.OnShow();
    return OnModal(form);
  }
  void MessageBox(TForm*, const WideString& text, const WideString&, TMessageKind) override { Messages.push_back(text); }
  // Records the question and answers no, so an action that needs consent doesn't go ahead
  // unnoticed.
  bool Confirm(TForm*, const WideString& text, const WideString&) override {
    Messages.push_back(text);
    return false;
  }
  void SetClipboardText(const WideString& text) override { Clipboard = text; }
};

// The product-neutral dialog over the ODBC builder alone.
class TTestBaseForm : public TfmConnectionForm {
 protected:
  TConnectionStringBuilderClass ConnectionStringBuilderClass() const override {
    return CreateBuilder<TODBCConnectionStringBuilder>;
  }
  // The plain enumerator is enough here, as no test of this form opens the server list.
  TServerEnumeratorClass ServerEnumeratorClass() const override {
    return [] { return std::make_unique<TKdServerEnumerator>(); };
  }
};

class ConnectionForm : public ::testing::Test {
 protected:
  // The services are registered by pointer. TearDown withdraws them while FUI still exists, since
  // a fixture's members are destroyed only after it.
  void SetUp() override { SetUIServices(&FUI); }
  void TearDown() override { SetUIServices(nullptr); }

  // A connection string's pairs, by upper-cased key.
  static std::map<WideString, WideString> Pairs(TConnectionStringBuilder& builder, const WideString& text) {
    std::map<WideString, WideString> pairs;
    const auto list = builder.Parse(text, false);
    // A key that occurs twice keeps its last value.
    for (int i = 0; i < list->Count(); ++i) pairs[AsciiUpperCase(list->GetKey(i))] = list->GetValue(i);
    return pairs;
  }

  TRecordingUI FUI;
};

// Loads a long connection string into the controls and builds it again from them. Values equal to
// their default are left out of the built string, so a keyword added here needs a value other than
// its default to come back.
TEST_F(ConnectionForm, EveryKeywordRoundTripsThroughTheControls) {
  auto form = TfmConnectionForm::Create<TfmSQLServerConnectionForm>();
  const WideString text =
      u"DSN=Sales;Description=The sales data;Data Source=dbhost;Port=1500;Initial Catalog=sales;"
      u"User ID=alice;Password=p@ss;Authentication=Windows;Connection Timeout=30;IP Version=ivIPv6;"
      u"Application Intent=aiReadOnly;Packet Size=8192;Application Name=reports;Auto Translate=False;"
      u"MultipleConnections=False;MultipleActiveResultSets=True;Trust Server Certificate=True;"
      u"Use Encryption for Data=True;String Types=Unicode;AllowNullStringsInMetadata=False;"
      u"EmptyStringsAsNullInMetadata=True;RegionalNumberSettings=True;RegionalDateTimeSettings=True;"
      u"Use SSH=True;SSH Host name=gate;SSH Port=2222;SSH User Name=tunnel;SSH Password=ssh-secret;"
      u"SSH Client Key=/keys/id;SSH Server Key=/keys/host;SSH Storage Path=/var/keys;"
      u"Use Http=True;Http Url=https://web/tunnel.php;Http User Name=web;Http Password=http-secret;"
      u"Http Trust Server Certificate=True;Proxy Host Name=proxy;Proxy Port=3128;Proxy User Name=pu;"
      u"Proxy Password=proxy-secret";
  form->SetConnectionString(text);
  // The data source name is held apart from the other settings and read through its own method.
  EXPECT_EQ(form->DSNName(), u"Sales");
  // A string that brings passwords with it turns the box on; otherwise they would be missing from
  // the comparison below.
  EXPECT_TRUE(form->Get<TCheckBox>(u"cbAllowSavePassword").Checked());
  EXPECT_TRUE(form->Get<TRadioButton>(u"rbAuthWindows").Checked());
  // The list position stands for the keyword's value, so reordering the items of this box would
  // change what is stored.
  EXPECT_EQ(form->Get<TComboBox>(u"cbStringTypes").ItemIndex(), 2);
  auto& builder = form->ConnectionStringBuilder();
  EXPECT_EQ(Pairs(builder, builder.ConnectionString()), Pairs(builder, text));
}

TEST_F(ConnectionForm, PasswordsAreStoredOnlyWithSavePassword) {
  auto form = TfmConnectionForm::Create<TfmSQLServerConnectionForm>();
  // Four different passwords of different origin, so that one stored under another's key would be
  // noticed.
  form->SetConnectionString(u"DSN=s;User ID=alice;Password=p;SSH Password=s2;Http Password=h;Proxy Password=x");
  // Click toggles the box, and loading the passwords had checked it.
  form->Get<TCheckBox>(u"cbAllowSavePassword").Click();  // unchecked now
  auto& builder = form->ConnectionStringBuilder();
  const auto stored = Pairs(builder, builder.ConnectionString());
  for (const char16_t* secret : {u"PASSWORD", u"SSH PASSWORD", u"HTTP PASSWORD", u"PROXY PASSWORD"})
    EXPECT_EQ(stored.count(secret), 0u) << Utf16ToUtf8(secret);
  // Only the secrets are left out; the login name stays.
  EXPECT_EQ(stored.at(u"USER ID"), u"alice");
  // "..." still holds the passwords, masked: the test form names the driver and leaves the DSN out.
  TForm& shown = form->ShowConnectionStringForm();
  const auto pairs = Pairs(builder, shown.Get<TEdit>(u"edConnectionString").Text());
  EXPECT_EQ(pairs.at(u"DRIVER"), TSetupProduct::ProductName);
  EXPECT_EQ(pairs.at(u"USER ID"), u"alice");
  // With a driver named, the string has to work without a stored data source, so the name is
  // absent.
  EXPECT_EQ(pairs.count(u"DSN"), 0u);
  const std::map<WideString, WideString> secrets = {
      {u"PASSWORD", u"p"}, {u"SSH PASSWORD", u"s2"}, {u"HTTP PASSWORD", u"h"}, {u"PROXY PASSWORD", u"x"}};
  // One star for each character: "s2" is shown as "**".
  for (const auto& [key, value] : secrets) EXPECT_EQ(pairs.at(key), WideString(value.size(), u'*')) << Utf16ToUtf8(key);
  // Copying is the explicit action that gives the real text.
  shown.Get<TButton>(u"btCopy").Click();
  auto copied = Pairs(builder, FUI.Clipboard);
  for (const auto& [key, value] : secrets) EXPECT_EQ(copied.at(key), value) << Utf16ToUtf8(key);
  // Masks the copied passwords in the same way and compares everything, which proves that the
  // shown and the copied text differ in nothing but the passwords.
  for (const auto& [key, value] : secrets) copied[key] = WideString(value.size(), u'*');
  EXPECT_EQ(copied, pairs);
}

// Checks an untouched dialog: its settings all equal their defaults, so nothing is stored at all.
TEST_F(ConnectionForm, DefaultsAreNotStoredAndANewDialogShowsTheDriverAlone) {
  auto form = TfmConnectionForm::Create<TfmSQLServerConnectionForm>();
  form->Get<TEdit>(u"edPort").SetText(u"");  // no number: the default port
  EXPECT_EQ(form->ConnectionStringBuilder().ConnectionString(), u"");
  const WideString shown = form->ShowConnectionStringForm().Get<TEdit>(u"edConnectionString").Text();
  // The single pair is the driver, which the shown string names even when there is nothing else to
  // say.
  EXPECT_EQ(Pairs(form->ConnectionStringBuilder(), shown).size(), 1u) << Utf16ToUtf8(shown);
  // These two defaults are opposite, so an unchecked box doesn't always mean a value left out:
  // here it is the checked one.
  EXPECT_TRUE(form->Get<TCheckBox>(u"cbAllowNullStringsInMetadata").Checked());
  EXPECT_FALSE(form->Get<TCheckBox>(u"cbEmptyStringsAsNullInMetadata").Checked());
}

TEST_F(ConnectionForm, OkNeedsADataSourceNameAndWindowsAuthenticationTakesTheLogin) {
  auto form = TfmConnectionForm::Create<TfmSQLServerConnectionForm>();
  // No DSN is given, so the dialog opens with OK disabled.
  form->SetConnectionString(u"Authentication=Windows;User ID=kept");
  // Runs inside ShowModal below, after the form's OnShow, and works through the dialog as a user
  // would.
  FUI.OnModal = [](TForm& f) {
    auto& ok = f.Get<TButton>(u"btOk");
    EXPECT_FALSE(ok.Enabled());
    // Blanks alone don't count as a name.
    f.Get<TEdit>(u"edDSNName").SetText(u"   ");
    EXPECT_FALSE(ok.Enabled());
    f.Get<TEdit>(u"edDSNName").SetText(u"x");
    EXPECT_TRUE(ok.Enabled());
    // A Windows login on this platform needs DOMAIN\\user and its password (or the credential file).
    for (const char16_t* name : {u"edUsername", u"edPassword", u"cbAllowSavePassword"})
      EXPECT_TRUE(f.Get<TControl>(name).Enabled()) << Utf16ToUtf8(name);
    EXPECT_NE(f.Get<TControl>(u"edUsername").Hint().find(u"DOMAIN\\user"), WideString::npos);
    EXPECT_NE(f.Get<TControl>(u"edPassword").Hint().find(u"NTLM_USER_FILE"), WideString::npos);
    f.Get<TEdit>(u"edUsername").SetText(u"CORP\\kept");
    f.Get<TEdit>(u"edPassword").SetText(u"windows-secret");
    // Clicks only when the box is unchecked, since a click on a checked one would turn it off and
    // drop the password from the result.
    if (!f.Get<TCheckBox>(u"cbAllowSavePassword").Checked()) f.Get<TCheckBox>(u"cbAllowSavePassword").Click();
    // Changes to server authentication and back. The hint follows the choice, while the login and
    // password typed before must survive both changes, as the pairs after the dialog confirm.
    f.Get<TRadioButton>(u"rbAuthServer").Click();
    EXPECT_TRUE(f.Get<TControl>(u"edUsername").Enabled());
    EXPECT_EQ(f.Get<TControl>(u"edUsername").Hint(), u"The SQL Server login ID");
    EXPECT_FALSE(f.Get<TRadioButton>(u"rbAuthWindows").Checked());
    f.Get<TRadioButton>(u"rbAuthWindows").Click();
    return TModalResult::Ok;
  };
  EXPECT_EQ(form->ShowModal(), TModalResult::Ok);
  const auto pairs = Pairs(form->ConnectionStringBuilder(), form->ConnectionStringBuilder().ConnectionString());
  // The edited login has replaced the "kept" that was loaded at the start.
  EXPECT_EQ(pairs.at(u"USER ID"), u"CORP\\kept");
  EXPECT_EQ(pairs.at(u"PASSWORD"), u"windows-secret");
}

TEST_F(ConnectionForm, AnInvalidNameKeepsTheDialogOpen) {
  auto form = TfmConnectionForm::Create<TfmSQLServerConnectionForm>();
  // Brackets are not allowed in a data source name. The name isn't blank, so OK is enabled and the
  // refusal happens only on the click.
  form->Get<TEdit>(u"edDSNName").SetText(u"bad[name]");
  form->Get<TButton>(u"btOk").Click();
  // No result means that a modal dialog stays open, so the user can correct the name.
  EXPECT_EQ(form->ModalResult(), TModalResult::None);
  ASSERT_EQ(FUI.Messages.size(), 1u);
  EXPECT_EQ(FUI.Messages[0], u"Invalid character in data source name or the data source name is too long.");
  // After the correction the same form accepts OK; the failed attempt leaves nothing behind that
  // blocks it.
  form->Get<TEdit>(u"edDSNName").SetText(u"good");
  form->Get<TButton>(u"btOk").Click();
  EXPECT_EQ(form->ModalResult(), TModalResult::Ok);
}

TEST_F(ConnectionForm, SshAndSslTogetherAreRefused) {
  auto form = TfmConnectionForm::Create<TTestBaseForm>();
  // The page is hidden in this dialog, but its controls exist and can still be clicked by code.
  EXPECT_FALSE(form->Get<TTabSheet>(u"tbsSecureSettings").Visible());
  // The order matters: the box clicked second is the one that is turned back, and the first choice
  // stays.
  form->Get<TCheckBox>(u"cbUseSSL").Click();
  form->Get<TCheckBox>(u"cbUseSSH").Click();
  EXPECT_FALSE(form->Get<TCheckBox>(u"cbUseSSH").Checked());
  EXPECT_TRUE(form->Get<TCheckBox>(u"cbUseSSL").Checked());
  // A single message also shows that turning the box back doesn't set off the check again.
  ASSERT_EQ(FUI.Messages.size(), 1u);
  EXPECT_EQ(FUI.Messages[0], u"You can not use SSH and SSL protocols simultaneously.");
  // The SQL Server dialog shows the secure settings, but not the SSL page.
  auto sql = TfmConnectionForm::Create<TfmSQLServerConnectionForm>();
  EXPECT_TRUE(sql->Get<TTabSheet>(u"tbsSecureSettings").Visible());
  EXPECT_FALSE(sql->Get<TTabSheet>(u"tsSSLOptions").Visible());
}

// Only a prefix "DSN=" in capitals is cut off. Any other text is taken whole as the name, so
// "dsn=Sales" stays as it is, and a null pointer gives an empty name.
TEST(ConfigDSN, DataSourceNameFromTheAttributes) {
  EXPECT_EQ(GetDSNFromAttributes(u"DSN=Sales"), u"Sales");
  EXPECT_EQ(GetDSNFromAttributes(u"Sales"), u"Sales");
  EXPECT_EQ(GetDSNFromAttributes(u"dsn=Sales"), u"dsn=Sales");
  EXPECT_EQ(GetDSNFromAttributes(u"DSN="), u"");
  EXPECT_EQ(GetDSNFromAttributes(nullptr), u"");
}

// Every page of both dialogs drawn offscreen: each picture has content, and
// the pages hold their captions.
TEST(ConnectionFormScreens, EveryPageRenders) {
  const char* dir = std::getenv("TARNELL_SCREENSHOT_DIR");
  // The variable lets someone keep the pictures in a directory of their choice; without it they go
  // to the temporary directory.
  const std::string out = dir != nullptr ? dir : (std::filesystem::temp_directory_path() / "tarnell-screens").string();
  // Does nothing when the directory is already there, so repeated runs can share it.
  std::filesystem::create_directories(out);
  TQtUIServices ui;  // makes the application object
  auto sql = TfmConnectionForm::Create<TfmSQLServerConnectionForm>();
  auto base = TfmConnectionForm::Create<TTestBaseForm>();
  base->SetCaption(u"Base dialog");
  // A directory of its own keeps the pictures of the two dialogs apart.
  std::filesystem::create_directories(out + "/base");
  auto files = RenderFormPages(*sql, out);
  EXPECT_EQ(files.size(), 5u);  // General, Advanced settings, SSH, HTTP, About
  const auto baseFiles = RenderFormPages(*base, out + "/base");
  EXPECT_EQ(baseFiles.size(), 3u);  // no secure settings
  files.insert(files.end(), baseFiles.begin(), baseFiles.end());
  for (const auto& file : files) {
    QImage image(QString::fromStdString(file));
    // Stops here when a file can't be read, as an image without pixels would only be reported as
    // blank.
    ASSERT_FALSE(image.isNull()) << file;
    std::set<QRgb> colours;
    // Looks at every fourth pixel in both directions, one in sixteen, which is enough to tell
    // drawn text and controls from an empty page. At least four different colours are required.
    for (int y = 0; y < image.height(); y += 4)
      for (int x = 0; x < image.width(); x += 4) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 3u) << file << " looks blank";
  }
  EXPECT_EQ(sql->Get<TLabel>(u"lbPort").Caption(), u"Port");
  EXPECT_EQ(sql->Get<TLabel>(u"lbProductName").Caption(), TSetupProduct::ProductName);
}

}  // namespace
}  // namespace tarnell

namespace tarnell {
namespace {

// Checks the exact arguments handed to the opener program, recorded in place of starting it.
TEST(WebLinks, AddressesGetTheirSchemeAndOpenWithoutAShell) {
  std::vector<std::vector<std::string>> started;
  // The recorder refers to the local vector, so the starter is reset before the vector goes out of
  // scope.
  SetProgramStarter([&](const std::vector<std::string>& argv) { started.push_back(argv); });
  OpenUrl(u"www.Example.org/x");
  OpenUrl(u"WWW.example.org");
  OpenUrl(u"example.org/a b;rm -rf ~");
  OpenUrl(u"  https://example.org");
  MailTo(u"someone@example.org");
  SetProgramStarter(nullptr);
  const std::vector<std::vector<std::string>> expected = {
      {"xdg-open", "www.Example.org/x"},
      {"xdg-open", "WWW.example.org"},
      {"xdg-open", "http://example.org/a b;rm -rf ~"},  // one argument, no shell to read it
      {"xdg-open", "  https://example.org"},
      {"xdg-open", "mailto:someone@example.org"},
  };
  EXPECT_EQ(started, expected);
}

TEST(WebLinks, TheAboutPageLinksOpenTheirAddresses) {
  std::vector<std::vector<std::string>> started;
  SetProgramStarter([&](const std::vector<std::string>& argv) { started.push_back(argv); });
  auto form = TfmConnectionForm::Create<TfmSQLServerConnectionForm>();
  // Calls each handler directly, so the records come in the order of this list.
  for (const char16_t* link : {u"lbUrl", u"lbMail", u"lbDownload"}) form->Get<TLabel>(link).OnClick();
  SetProgramStarter(nullptr);
  // Has to hold before the records are indexed below.
  ASSERT_EQ(started.size(), 3u);
  // Element 0 is the program, element 1 the address.
  EXPECT_EQ(started[0][1], "http://" + Utf16ToUtf8(TSetupProduct::WebHost()) + "/odbc/sqlserver");
  EXPECT_EQ(started[1][1], "mailto:" + Utf16ToUtf8(TSetupProduct::MailAddress()));
  EXPECT_EQ(started[2][1], "http://" + Utf16ToUtf8(TSetupProduct::WebHost()) + "/odbc/sqlserver/download.html");
}

// A link turns orange while the pointer moves over it and blue again when it
// is clicked or when the pointer moves over the page itself.
TEST(WebLinks, ALinkUnderThePointerIsOrange) {
  std::vector<std::vector<std::string>> started;
  // Needed because the test also clicks a link, which would otherwise start a real program.
  SetProgramStarter([&](const std::vector<std::string>& argv) { started.push_back(argv); });
  auto form = TfmConnectionForm::Create<TfmSQLServerConnectionForm>();
  constexpr uint32_t kOrange = 4227327, kBlue = 0;
  TControl& page = *form->Find(u"tbsAbout");
  // Reads the three colours anew at each call, in the order address, mail, download.
  const auto colors = [&form] {
    std::vector<uint32_t> out;
    for (const char16_t* link : {u"lbUrl", u"lbMail", u"lbDownload"}) out.push_back(form->Get<TLabel>(link).Color);
    return out;
  };
  form->Get<TLabel>(u"lbUrl").OnMouseMove();
  form->Get<TLabel>(u"lbMail").OnMouseMove();
  // Moving on to the second link doesn't reset the first, so both are orange until the pointer
  // reaches the page.
  EXPECT_EQ(colors(), (std::vector<uint32_t>{kOrange, kOrange, kBlue}));
  page.OnMouseMove();
  EXPECT_EQ(colors(), (std::vector<uint32_t>{kBlue, kBlue, kBlue}));
  form->Get<TLabel>(u"lbDownload").OnMouseMove();
  // The click alone resets the colour; no move over the page comes between.
  form->Get<TLabel>(u"lbDownload").OnClick();
  EXPECT_EQ(colors(), (std::vector<uint32_t>{kBlue, kBlue, kBlue}));
  EXPECT_EQ(started.size(), 1u) << "the click still opens the page";
  SetProgramStarter(nullptr);
}

// Every drop-down asks the enumerator again and replaces the items.
class TCountingEnumerator : public TKdServerEnumerator {
 public:
  // Shared by all enumerators of this type, so the count goes on even if each drop-down creates a
  // new one.
  static inline int Calls = 0;
  // Counts up before building the name, so the first call gives "S1" and the second "S2". The
  // number shows which call a list came from.
  void GetServerList(std::vector<WideString>& list) override { list = {u"S" + Utf8ToUtf16(std::to_string(++Calls))}; }
};

// The plain dialog with the counting enumerator in place of the real one.
class TListingForm : public TfmConnectionForm {
 protected:
  TConnectionStringBuilderClass ConnectionStringBuilderClass() const override {
    return CreateBuilder<TODBCConnectionStringBuilder>;
  }
  TServerEnumeratorClass ServerEnumeratorClass() const override {
    // The explicit conversion makes the lambda return a pointer to the base type, which is what
    // the factory type of this method is declared for.
    return [] { return std::unique_ptr<TKdServerEnumerator>(std::make_unique<TCountingEnumerator>()); };
  }
};

TEST(ServerBox, EveryDropDownReplacesTheList) {
  auto form = TfmConnectionForm::Create<TListingForm>();
  auto& box = form->Get<TComboBox>(u"edServer");
  box.OnDropDown();
  box.OnDropDown();
  // "S2" alone shows three things: the second drop-down asked again, its answer replaced "S1"
  // instead of joining it, and creating the form had not asked before. The count is never reset,
  // so another test using this enumerator would shift the number.
  EXPECT_EQ(box.Items(), std::vector<WideString>{u"S2"});
}

}  // namespace
}  // namespace tarnell
