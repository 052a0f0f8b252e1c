/*
 * Builds the data source dialog and carries its settings between the controls and a connection
 * string. Binding tables pair parameter codes with controls, and the connection string builder
 * reads and writes the dialog through the two callbacks Initialize gives it. Saving, testing and
 * showing the string share one read path; the flags FIsTestConnection and FMaskSecrets decide what
 * is left out or starred. The SQL Server form adds its own controls and table and hands the codes
 * it does not handle to the base form. Initialize has to follow construction, since the builder is
 * chosen by the derived class.
 */
#include "setup/ConnectionForm.h"

#include <cstdlib>
#include <vector>

#include "core/KdExceptions.h"
#include "core/KdProps.h"
#include "core/KdStrings.h"
#include "odbc/ODBCConnectionString.h"
#include "odbc/ODBCSQLServerConnectionString.h"
#include "setup/WebLinks.h"
#include "sqlserver/MSProps.h"

namespace tarnell {

// Also the driver name a test connection asks for when SetDriverName was given none, so a change
// here reaches further than the captions.
const WideString TSetupProduct::ProductName = u"Norvane ODBC Driver for SQL Server";
// UpdateVersion compares this with the latest version through VersionToInt, so it has to stay a
// text that method can turn into a number.
const WideString TSetupProduct::ProductVersion = u"2.4.9";
// Joined to the web host with a slash for the shown link and for the download page, so it carries
// no slash at either end.
const WideString TSetupProduct::ProductUrlPath = u"odbc/sqlserver";

namespace {

// A link under the pointer: red 255, green 128, blue 64 (0x00BBGGRR).
constexpr uint32_t kLinkHoverColor = 4227327;

// A variable that is set but empty counts as unset and gives the fallback.
WideString Setting(const char* variable, WideStringView fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? Utf8ToUtf16(value) : WideString(fallback);
}

// The value of a digits-only box, or `fallback` when it holds no number.
int32_t IntegerOf(const WideString& text, int32_t fallback) {
  // Nine digits at most keep the sum inside int32_t: 999999999 fits, while 9999999999 would
  // overflow. Leading zeros count towards the nine.
  if (text.empty() || text.size() > 9) return fallback;
  int32_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return fallback;
    value = value * 10 + (c - u'0');
  }
  return value;
}

// How a parameter code reaches its control.
enum class TBind : uint8_t { Text, Boolean, Integer, Index };
// Control must name a control of the class Kind calls for: a check box for Boolean, a combo box
// for Index, an edit or combo box for the other two. ReadBound and WriteBound ask the form for
// exactly that class.
struct TBinding {
  int Code;
  const char16_t* Control;
  TBind Kind;
  int32_t Fallback;  // Integer: the value of a box that holds no number
};

// Secrets other than the login's password: stored only with "Save Password".
bool IsSavedSecret(int code) { return IsSecretProp(code) && code != propPassword; }

// A secret as the password boxes show it: one '*' per character.
Variant Masked(const Variant& secret) { return Variant(WideString(secret.AsString().size(), u'*')); }

// The login password, the data source name and the driver have no row, because
// GetConnectionStringParam and SetConnectionStringParam handle them before they search this table.
const TBinding kBaseBindings[] = {
    {propUsername, u"edUsername", TBind::Text, 0},
    {propServer, u"edServer", TBind::Text, 0},
    {propHttpEnabled, u"cbUseHttp", TBind::Boolean, 0},
    {propHttpUrl, u"edHttpUrl", TBind::Text, 0},
    {propHttpUsername, u"edHttpUserName", TBind::Text, 0},
    {propHttpPassword, u"edHttpPassword", TBind::Text, 0},
    {propHttpTrustServerCertificate, u"cbHttpTrustServerCertificate", TBind::Boolean, 0},
    {propProxyHostname, u"edProxyHostName", TBind::Text, 0},
    {propProxyPort, u"edProxyPort", TBind::Integer, 0},
    {propProxyUsername, u"edProxyUserName", TBind::Text, 0},
    {propProxyPassword, u"edProxyPassword", TBind::Text, 0},
    {propSSLEnabled, u"cbUseSSL", TBind::Boolean, 0},
    {propSSLCA, u"edCACert", TBind::Text, 0},
    {propSSLCert, u"edCert", TBind::Text, 0},
    {propSSLKey, u"edKey", TBind::Text, 0},
    {propSSLIgnoreServerCertificateValidity, u"cbSSLIgnoreServerCertificateValidity", TBind::Boolean, 0},
    {propSSLIgnoreServerCertificateConstraints, u"cbSSLIgnoreServerCertificateConstraints", TBind::Boolean, 0},
    {propSSLTrustServerCertificate, u"cbSSLTrustServerCertificate", TBind::Boolean, 0},
    {propSSHEnabled, u"cbUseSSH", TBind::Boolean, 0},
    {propSSHHostname, u"edSSHHostName", TBind::Text, 0},
    {propSSHPort, u"edSSHPort", TBind::Integer, 22},
    {propSSHUsername, u"edSSHUserName", TBind::Text, 0},
    {propSSHPassword, u"edSSHPassword", TBind::Text, 0},
    {propSSHClientKey, u"edSSHClientKey", TBind::Text, 0},
    {propSSHServerKey, u"edSSHServerKey", TBind::Text, 0},
    {propSSHPath, u"edStoragePath", TBind::Text, 0},
    {propODBCDescription, u"edDSNDescription", TBind::Text, 0},
    {propODBCAllowNullStringsInMetadata, u"cbAllowNullStringsInMetadata", TBind::Boolean, 0},
    {propODBCEmptyStringsAsNullInMetadata, u"cbEmptyStringsAsNullInMetadata", TBind::Boolean, 0},
    {propODBCRegionalNumberSettings, u"cbRegionalNumberSettings", TBind::Boolean, 0},
    {propODBCRegionalDateTimeSettings, u"cbRegionalDateTimeSettings", TBind::Boolean, 0},
};

// Searched before the base table. The application intent is written through its row but read by a
// case of its own, which gives a uint8_t instead of an int32_t. Authentication has no row because
// a pair of radio buttons holds it.
const TBinding kSQLServerBindings[] = {
    {propConnectionTimeout, u"edConnectionTimeout", TBind::Integer, 15},
    {propDatabase, u"edDatabase", TBind::Text, 0},
    {propPort, u"edPort", TBind::Integer, 1433},
    {propIPVersion, u"cbIPVersion", TBind::Index, 0},
    {propEncrypt, u"cbEncrypt", TBind::Boolean, 0},
    {propPacketSize, u"edPacketSize", TBind::Integer, 4096},
    {propApplicationName, u"edApplicationName", TBind::Text, 0},
    {propAutoTranslate, u"cbAutoTranslate", TBind::Boolean, 0},
    {propMultipleActiveResultSets, u"cbMultipleActiveResultSets", TBind::Boolean, 0},
    {propMultipleConnections, u"cbMultipleConnections", TBind::Boolean, 0},
    {propTrustServerCertificate, u"cbTrustServerCertificate", TBind::Boolean, 0},
    {propApplicationIntent, u"cbApplicationIntent", TBind::Index, 0},
    {propODBCStringTypes, u"cbStringTypes", TBind::Index, 0},
};

// The table's size is deduced, so both tables share this search. The first row with the code wins;
// null means the table has no control for it.
template <size_t N>
const TBinding* FindBinding(const TBinding (&table)[N], int code) {
  for (const TBinding& b : table)
    if (b.Code == code) return &b;
  return nullptr;
}

// The text of an edit box or of an editable combo box.
WideString TextOf(TControl& form, const char16_t* name) {
  // The class of the control decides, not its prefix: edServer is a combo box although it is named
  // like an edit.
  if (auto* combo = dynamic_cast<TComboBox*>(form.Find(name))) return combo->Text();
  return form.Get<TEdit>(name).Text();
}

void SetTextOf(TControl& form, const char16_t* name, WideString text) {
  if (auto* combo = dynamic_cast<TComboBox*>(form.Find(name))) return combo->SetText(std::move(text));
  form.Get<TEdit>(name).SetText(std::move(text));
}

// Index is the one kind that leaves the switch and is read by the last line, so every path returns
// a value.
Variant ReadBound(TControl& form, const TBinding& b) {
  switch (b.Kind) {
    case TBind::Text: return Variant(TextOf(form, b.Control));
    case TBind::Boolean: return Variant(form.Get<TCheckBox>(b.Control).Checked());
    // A digits-only box can still be empty. Its row's fallback then goes into the string: an empty
    // edPort reads as 1433, an empty edSSHPort as 22.
    case TBind::Integer: return Variant(IntegerOf(TextOf(form, b.Control), b.Fallback));
    case TBind::Index: break;
  }
  return Variant(int32_t{form.Get<TComboBox>(b.Control).ItemIndex()});
}

void WriteBound(TControl& form, const TBinding& b, const Variant& value) {
  switch (b.Kind) {
    case TBind::Text:
    case TBind::Integer: SetTextOf(form, b.Control, value.AsString()); return;
    case TBind::Boolean: form.Get<TCheckBox>(b.Control).SetChecked(value.AsBoolean()); return;
    case TBind::Index: break;
  }
  // A negative index selects the first item, so -1 shows IPv4 in cbIPVersion instead of leaving
  // the box without a choice.
  const int index = value.AsInteger();
  form.Get<TComboBox>(b.Control).SetItemIndex(index < 0 ? 0 : index);
}

// Reached when the builder asks for a code that has neither a row nor a case of its own, so a new
// parameter needs one of them first. Being noreturn, it lets the callers use their binding after
// the null test.
[[noreturn]] void UnknownCode(int code) {
  RaiseAssertion("The connection dialog has no control for parameter code " + std::to_string(code), __FILE__,
                 __LINE__);
}

// A caption and its input on one row.
template <class T, class... A>
T& LabelledAfter(TControl& parent, WideStringView after, const char16_t* name, const char16_t* caption, A&&... args) {
  // Skipping two characters replaces the prefix, so edPort gets the label lbPort; a name needs at
  // least those two. The input is anchored to the new label and not to the control before it,
  // which keeps the pair together and in order.
  const WideString label = WideString(u"lb") + (name + 2);
  parent.AddAfter<TLabel>(after, label, caption);
  return parent.AddAfter<T>(label, name, std::forward<A>(args)...);
}

template <class T, class... A>
T& Labelled(TControl& parent, const char16_t* name, const char16_t* caption, A&&... args) {
  // The same label naming as in LabelledAfter, but the pair goes to the end of the parent:
  // cbIPVersion gets lbIPVersion.
  parent.Add<TLabel>(WideString(u"lb") + (name + 2), caption);
  return parent.Add<T>(name, std::forward<A>(args)...);
}

// Hands back the box it was given, so it can be wrapped around the Labelled call that makes the
// box.
TEdit& DigitsEdit(TEdit& edit) {
  edit.DigitsOnly = true;
  return edit;
}

TEdit& MaskedEdit(TEdit& edit) {
  edit.Masked = true;
  return edit;
}

}  // namespace

// These settings are looked up at each call and not kept, so a caption shows the value of the
// moment InitForm set it, while the download link asks again when clicked.
WideString TSetupProduct::WebHost() { return Setting("TARNELL_SETUP_WEB_HOST", u"www.norvane.example"); }
WideString TSetupProduct::MailAddress() { return Setting("TARNELL_SETUP_MAIL", u"support@norvane.example"); }
WideString TSetupProduct::ProductEdition() { return Setting("TARNELL_SETUP_EDITION", u""); }

// ---- TfmConnectionForm ----

TfmConnectionForm::TfmConnectionForm() : TForm(u"fmConnectionForm", u"") { BuildPages(); }

// The flag is cleared first, so an update notice already posted to the UI finds it false and does
// not touch the form. The thread is then waited for, because its callback holds a pointer to this
// form.
TfmConnectionForm::~TfmConnectionForm() {
  *FAlive = false;
  WaitForUpdateCheck();
}

// Runs inside the constructor, before there is a connection string builder, so it only makes
// controls and sets handlers; captions and builder defaults follow in InitForm. The control names
// are the keys that the binding tables and Get look up, so a rename here has to be made there too.
void TfmConnectionForm::BuildPages() {
  auto& pages = Add<TPageControl>(u"pcMain");

  TTabSheet& general = pages.AddPage(u"tbsBasesettings", u"General");
  Labelled<TEdit>(general, u"edDSNName", u"Data Source Name").OnChange = [this] { UpdateControls(); };
  Labelled<TEdit>(general, u"edDSNDescription", u"Description");
  auto& server = Labelled<TComboBox>(general, u"edServer", u"Server", std::vector<WideString>{}, true);
  server.Sorted = true;
  // Built anew on every drop-down.
  server.OnDropDown = [this, &server] {
    // The servers are collected in a separate list and then replace the old items as a whole, so
    // repeated drop-downs do not pile up entries.
    std::vector<WideString> list;
    FillServerList(list);
    server.SetItems(std::move(list));
  };
  Labelled<TEdit>(general, u"edUsername", u"User ID");
  MaskedEdit(Labelled<TEdit>(general, u"edPassword", u"Password"));
  // This box governs more than the login password: the other secrets picked out by IsSavedSecret
  // are also left out of a saved data source while it is clear.
  general.Add<TCheckBox>(u"cbAllowSavePassword", u"Save Password");

  TTabSheet& advanced = pages.AddPage(u"tbsAdvancedSettings", u"Advanced settings");
  auto& meta = advanced.Add<TGroupBox>(u"gbMetaData", u"Meta Data");
  meta.Add<TCheckBox>(u"cbEmptyStringsAsNullInMetadata", u"Empty strings as NULL");
  meta.Add<TCheckBox>(u"cbAllowNullStringsInMetadata", u"Allow NULL strings");
  auto& regional = advanced.Add<TGroupBox>(u"gbRegional", u"Use Local Regional Settings when converting to string");
  regional.Add<TCheckBox>(u"cbRegionalNumberSettings", u"Numbers");
  regional.Add<TCheckBox>(u"cbRegionalDateTimeSettings", u"Dates and times");

  TTabSheet& secure = pages.AddPage(u"tbsSecureSettings", u"Secure settings");
  auto& securePages = secure.Add<TPageControl>(u"pcSecure");
  TTabSheet& ssl = securePages.AddPage(u"tsSSLOptions", u"SSL Options");
  ssl.Add<TCheckBox>(u"cbUseSSL", u"Use SSL");
  Labelled<TEdit>(ssl, u"edCACert", u"CA Certificate");
  Labelled<TEdit>(ssl, u"edCert", u"Certificate");
  Labelled<TEdit>(ssl, u"edKey", u"Key");
  ssl.Add<TCheckBox>(u"cbSSLIgnoreServerCertificateValidity", u"Ignore Server Certificate Validity", true);
  ssl.Add<TCheckBox>(u"cbSSLIgnoreServerCertificateConstraints", u"Ignore Server Certificate Constraints", true);
  ssl.Add<TCheckBox>(u"cbSSLTrustServerCertificate", u"Trust Server Certificate");
  for (const char16_t* name : {u"cbUseSSL", u"cbSSLIgnoreServerCertificateValidity",
                               u"cbSSLIgnoreServerCertificateConstraints", u"cbSSLTrustServerCertificate"}) {
    // The reference is taken anew in each round, so each handler holds its own check box and
    // UseSSHClick can undo the very one that was clicked.
    auto& box = ssl.Get<TCheckBox>(name);
    box.OnClick = [this, &box] { UseSSHClick(box); };
  }
  TTabSheet& ssh = securePages.AddPage(u"tsSSHOptions", u"SSH Options");
  auto& useSSH = ssh.Add<TCheckBox>(u"cbUseSSH", u"Use SSH");
  useSSH.OnClick = [this, &useSSH] { UseSSHClick(useSSH); };
  Labelled<TEdit>(ssh, u"edSSHHostName", u"Host name");
  // The starting text equals the fallback in the box's binding row, so emptying the box means the
  // same as never touching it. The proxy port, server port, timeout and packet size boxes follow
  // the same rule; change both places together.
  DigitsEdit(Labelled<TEdit>(ssh, u"edSSHPort", u"Port", u"22"));
  Labelled<TEdit>(ssh, u"edSSHUserName", u"User name");
  MaskedEdit(Labelled<TEdit>(ssh, u"edSSHPassword", u"Password"));
  Labelled<TEdit>(ssh, u"edSSHClientKey", u"Client private key");
  Labelled<TEdit>(ssh, u"edSSHServerKey", u"Server public key");
  Labelled<TEdit>(ssh, u"edStoragePath", u"Storage path ");
  TTabSheet& http = securePages.AddPage(u"tsHttpOptions", u"HTTP and HTTPS Options");
  http.Add<TCheckBox>(u"cbUseHttp", u"Use HTTP or HTTPS");
  http.Add<TCheckBox>(u"cbHttpTrustServerCertificate", u"Trust Server Certificate");
  Labelled<TEdit>(http, u"edHttpUrl", u"Url");
  Labelled<TEdit>(http, u"edHttpUserName", u"User name");
  MaskedEdit(Labelled<TEdit>(http, u"edHttpPassword", u"Password"));
  auto& proxy = http.Add<TGroupBox>(u"gbProxy", u"Proxy Options");
  Labelled<TEdit>(proxy, u"edProxyHostName", u"Host name");
  DigitsEdit(Labelled<TEdit>(proxy, u"edProxyPort", u"Port", u"0"));
  Labelled<TEdit>(proxy, u"edProxyUserName", u"User name");
  MaskedEdit(Labelled<TEdit>(proxy, u"edProxyPassword", u"Password"));

  TTabSheet& about = pages.AddPage(u"tbsAbout", u"About");
  about.Add<TLabel>(u"lbProductName").Bold = true;
  about.Add<TLabel>(u"lbVersion", u"Version:");
  about.Add<TLabel>(u"lbVersionNumber");
  about.Add<TLabel>(u"lbWeb", u"Web:");
  auto& url = about.Add<TLabel>(u"lbUrl");
  url.IsLink = true;
  // The address is taken from the caption at the click, since InitForm sets that caption only
  // after this handler is made.
  url.OnClick = [&url] { OpenUrl(u"http://" + url.Caption()); };
  about.Add<TLabel>(u"lbEMail", u"E-mail:");
  auto& mail = about.Add<TLabel>(u"lbMail");
  mail.IsLink = true;
  mail.OnClick = [&mail] { MailTo(mail.Caption()); };
  // Shown by the update check when a newer version exists.
  auto& available = about.Add<TLabel>(u"lbNewVersionAvailable", u"New version is available");
  available.Bold = true;
  available.Color = 0x0000FF;  // red
  about.Add<TLabel>(u"lbNewVersion", u"New version:");
  about.Add<TLabel>(u"lbNewVersionNumber");
  auto& download = about.Add<TLabel>(u"lbDownload", u"download");
  download.IsLink = true;
  download.OnClick = [] {
    OpenUrl(u"http://" + TSetupProduct::WebHost() + u"/" + TSetupProduct::ProductUrlPath + u"/download.html");
  };
  // UpdateVersion walks the same four names to show them; a label added to one list belongs in the
  // other.
  for (const char16_t* name : {u"lbNewVersionAvailable", u"lbNewVersion", u"lbNewVersionNumber", u"lbDownload"})
    about.Get<TLabel>(name).SetVisible(false);
  // A link turns orange under the pointer, blue again when clicked or when the pointer is over the page.
  std::vector<TLabel*> links{&url, &mail, &download};
  // The vector is copied into the handler because it is gone once BuildPages returns, while the
  // labels it points to stay with the form. Color 0 gives a link its usual look again.
  const auto allBlue = [links] {
    for (TLabel* link : links)
      if (link->Color != 0) link->SetColor(0);
  };
  about.OnMouseMove = allBlue;
  for (TLabel* link : links) {
    link->OnMouseMove = [link] {
      // Mouse moves arrive in quick succession, so the color is set only when it differs.
      if (link->Color != kLinkHoverColor) link->SetColor(kLinkHoverColor);
    };
    // The link's own handler is moved into a wrapper that first resets the colors and then calls
    // it. The loop must therefore come after all three handlers are set, or the wrapper would hold
    // an empty one.
    link->OnClick = [allBlue, click = std::move(link->OnClick)] {
      allBlue();
      click();
    };
  }

  auto& test = Add<TButton>(u"btTestConnection", u"Test Connection");
  test.OnClick = [this] { TestConnectionClick(); };
  auto& show = Add<TButton>(u"btShowConnectionString", u"...");
  show.SetHint(u"Show connection string");
  show.OnClick = [this] { ShowConnectionStringClick(); };
  // The button brings the Ok result with it, and OkClick takes that back when one of its checks
  // fails.
  auto& ok = Add<TButton>(u"btOk", u"OK", TModalResult::Ok);
  ok.Default = true;
  ok.OnClick = [this] { OkClick(); };
  Add<TButton>(u"btCancel", u"Cancel", TModalResult::Cancel).Cancel = true;
  OnShow = [this] { FormShow(); };
}

void TfmConnectionForm::Initialize() {
  // The first call gets the derived class's factory and the second makes the builder. Both
  // callbacks hold this form, so the builder must not outlive it. It has to exist before InitForm,
  // because LoadDefaults asks it for parameters.
  FConnectionStringBuilder = ConnectionStringBuilderClass()(
      [this](int code) { return GetConnectionStringParam(code); },
      [this](int code, const Variant& value) { SetConnectionStringParam(code, value); });
  InitForm();
}

void TfmConnectionForm::InitForm() {
  LoadDefaults();
  Get<TTabSheet>(u"tbsSecureSettings").SetVisible(UseSecureSettings());
  SetCaption(TSetupProduct::ProductName + u" Configuration");
  Get<TLabel>(u"lbProductName").SetCaption(TSetupProduct::ProductName);
  Get<TLabel>(u"lbVersionNumber").SetCaption(TSetupProduct::ProductVersion);
  Get<TLabel>(u"lbUrl").SetCaption(TSetupProduct::WebHost() + u"/" + TSetupProduct::ProductUrlPath);
  Get<TLabel>(u"lbMail").SetCaption(TSetupProduct::MailAddress());
}

void TfmConnectionForm::LoadDefaults() {
  // Each code listed here needs a row in kBaseBindings, because the result of FindBinding is used
  // below without a null test.
  for (int code : {propODBCAllowNullStringsInMetadata, propODBCEmptyStringsAsNullInMetadata,
                   propODBCRegionalNumberSettings, propODBCRegionalDateTimeSettings}) {
    // A parameter the builder does not have, or whose default is not a boolean, leaves its box as
    // BuildPages made it.
    const TConnectionStringParam* param = FConnectionStringBuilder->FindParamByCode(code);
    if (param != nullptr && param->DefaultValue().Type() == varBoolean)
      WriteBound(*this, *FindBinding(kBaseBindings, code), param->DefaultValue());
  }
}

void TfmConnectionForm::FormShow() {
  FIsTestConnection = false;
  // The name may have been filled in before the dialog was shown, so the OK button is brought in
  // line with it here.
  UpdateControls();
  // Only a shown dialog asks (a remove request never shows one), and only
  // when an update address is set.
  if (!FVersionChecker && !TVersionChecker::UpdateAddress().empty()) {
    // The checker is kept once made, so showing the form again starts no second check.
    FVersionChecker = std::make_unique<TVersionCheckerThread>(
        TSetupProduct::ProductUrlPath, TSetupProduct::ProductEdition(), TSetupProduct::ProductVersion,
        [this, alive = FAlive] {
          // This callback leaves the controls alone and posts the work to the UI instead. The
          // posted step carries its own copy of the FAlive pointer and tests it when it runs, as
          // the form may be gone by then. Without UI services the result is dropped.
          if (TUIServices* ui = UIServices())
            ui->Post([this, alive] {
              if (*alive) UpdateVersion();
            });
        });
    // Making and starting are separate steps, so FVersionChecker is already set when the thread's
    // callback can first run.
    FVersionChecker->Start();
  }
}

void TfmConnectionForm::WaitForUpdateCheck() {
  // Blocks until the thread has ended; returns at once when no check was started.
  if (FVersionChecker) FVersionChecker->WaitFor();
}

void TfmConnectionForm::UpdateVersion() {
  // No answer, or a version that is not above ProductVersion, leaves the four labels hidden.
  const WideString latest = LatestVersion();
  if (latest.empty() ||
      TVersionChecker::VersionToInt(TSetupProduct::ProductVersion) >= TVersionChecker::VersionToInt(latest))
    return;
  Get<TLabel>(u"lbNewVersionNumber").SetCaption(latest);
  for (const char16_t* name : {u"lbNewVersionAvailable", u"lbNewVersion", u"lbNewVersionNumber", u"lbDownload"})
    Get<TLabel>(name).SetVisible(true);
}

// The enumerator is a temporary that lives just for this one call, so nothing is kept between two
// drop-downs.
void TfmConnectionForm::FillServerList(std::vector<WideString>& list) { ServerEnumeratorClass()()->GetServerList(list); }

// A name made of blanks alone keeps OK disabled. The other rules for a name are checked in
// OkClick.
void TfmConnectionForm::UpdateControls() { Get<TButton>(u"btOk").SetEnabled(!Trim(DSNName()).empty()); }

// Called by the builder while it puts a string together. Saving gives the data source name and an
// empty driver; a test gives the driver and an empty data source name, so it tries the settings on
// screen and not a stored section. FMaskSecrets changes only how secrets look, not which of them
// are present.
Variant TfmConnectionForm::GetConnectionStringParam(int code) {
  const bool saving = !FIsTestConnection;
  const bool savePassword = Get<TCheckBox>(u"cbAllowSavePassword").Checked();
  switch (code) {
    case propPassword: {
      // With "Save Password" clear, a typed "abc" is saved as an empty text, yet a test still
      // sends "abc". Shown on screen it becomes "***".
      const Variant password(saving && !savePassword ? WideString() : Get<TEdit>(u"edPassword").Text());
      return FMaskSecrets ? Masked(password) : password;
    }
    case propODBCDriver:
      return Variant(saving ? WideString() : FDriverName.empty() ? TSetupProduct::ProductName : FDriverName);
    case propODBCDSN: return Variant(saving ? DSNName() : WideString());
    // The dialog has no controls for these codes; without this answer they would end in
    // UnknownCode.
    case propODBCFileDSN:
    case propODBCSaveFile: return Variant(WideString());
    default: break;
  }
  const TBinding* b = FindBinding(kBaseBindings, code);
  if (b == nullptr) UnknownCode(code);
  // Values that are not secret leave here, neither withheld nor masked.
  if (!IsSavedSecret(code)) return ReadBound(*this, *b);
  // Every secret is stored only when passwords may be saved.
  if (saving && !savePassword) return Variant(WideString());
  const Variant secret = ReadBound(*this, *b);
  return FMaskSecrets ? Masked(secret) : secret;
}

// The names are those of the four masked boxes. A new password box has to be added, or its text
// would reach the file without the question of ConfirmSecretsFile.
bool TfmConnectionForm::SavesSecrets() {
  if (!Get<TCheckBox>(u"cbAllowSavePassword").Checked()) return false;
  for (const char16_t* name : {u"edPassword", u"edSSHPassword", u"edHttpPassword", u"edProxyPassword"})
    if (!Get<TEdit>(name).Text().empty()) return true;
  return false;
}

void TfmConnectionForm::SetConnectionStringParam(int code, const Variant& value) {
  switch (code) {
    case propPassword:
      Get<TEdit>(u"edPassword").SetText(value.AsString());
      // The check box follows the stored password: "abc" checks it, an empty text clears it.
      Get<TCheckBox>(u"cbAllowSavePassword").SetChecked(!value.AsString().empty());
      return;
    case propODBCDSN: Get<TEdit>(u"edDSNName").SetText(value.AsString()); return;
    // Accepted and dropped: a string may carry these, but the dialog gets its driver through
    // SetDriverName and shows none of the others.
    case propODBCDriver:
    case propODBCFileDSN:
    case propODBCSaveFile:
    case propODBCConnectionString: return;
    default: break;
  }
  const TBinding* b = FindBinding(kBaseBindings, code);
  if (b == nullptr) UnknownCode(code);
  WriteBound(*this, *b, value);
  // A stored secret was saved with "Save Password": keep it saved.
  if (IsSavedSecret(code) && !value.AsString().empty()) Get<TCheckBox>(u"cbAllowSavePassword").SetChecked(true);
}

// Checks the form of the name, then whether it is taken, then whether the file may hold secrets.
// That last step comes at the end because it may prepare the file and question the user, which a
// refused name should not cause. A result of None cancels the button's Ok, so the dialog stays
// open and RunRequest does not get to write.
void TfmConnectionForm::OkClick() {
  FIsTestConnection = false;
  if (!FDSN.CheckDSN(DSNName())) {
    if (TUIServices* ui = UIServices())
      ui->MessageBox(nullptr, u"Invalid character in data source name or the data source name is too long.",
                     TSetupProduct::ProductName, TMessageKind::Warning);
    SetModalResult(TModalResult::None);
    return;
  }
  if (!NameIsFree()) {
    SetModalResult(TModalResult::None);
    return;
  }
  // Declined: the dialog stays open, so "Save Password" can be cleared.
  if (!ConfirmSecretsFile()) SetModalResult(TModalResult::None);
}

bool TfmConnectionForm::NameIsFree() {
  // With no file set, or none on disk yet, there is no section that OK could replace.
  if (!FDataSourceFile || !FDataSourceFile->Exists()) return true;
  const std::optional<TODBCDSN::TStoredDSN> other = FDSN.FindDSN(DSNName());
  // Meeting the section the dialog was opened for is no clash: one opened as "Sales" may be
  // retyped as "SALES". When adding, FConfiguredName is empty, so a section found under the name
  // always counts as taken.
  if (!other || (!FConfiguredName.empty() && AsciiUpperCase(other->Name) == AsciiUpperCase(FConfiguredName)))
    return true;
  if (TUIServices* ui = UIServices()) {
    const WideString driver =
        other->Driver.empty() ? WideString(u"naming no driver") : u"of the driver '" + other->Driver + u"'";
    ui->MessageBox(this,
                   u"A data source named '" + other->Name + u"' exists in " + W(FDataSourceFile->Path()) + u", " +
                       driver +
                       u": OK would replace it and lose its settings. Choose another name, or configure that "
                       u"data source itself.",
                   TSetupProduct::ProductName, TMessageKind::Warning);
  }
  // The name is refused even when there are no UI services to say why.
  return false;
}

bool TfmConnectionForm::ConfirmSecretsFile() {
  if (!FDataSourceFile || !SavesSecrets()) return true;
  // The text returned is the question to put to the user; an empty one means there is nothing to
  // ask.
  const WideString exposure = FDataSourceFile->PrepareForSecrets();
  if (exposure.empty()) return true;
  TUIServices* ui = UIServices();
  // With nobody to ask, the answer is no, so secrets are not written unconfirmed.
  return ui != nullptr && ui->Confirm(this, exposure, TSetupProduct::ProductName);
}

void TfmConnectionForm::UseSSHClick(TCheckBox& clicked) {
  // Nothing happens unless both boxes are checked. The box just clicked is the one cleared, so the
  // earlier choice stands: with SSH on, a click on "Use SSL" clears SSL again.
  if (!Get<TCheckBox>(u"cbUseSSH").Checked() || !Get<TCheckBox>(u"cbUseSSL").Checked()) return;
  clicked.SetChecked(false);
  if (TUIServices* ui = UIServices())
    ui->MessageBox(this, u"You can not use SSH and SSL protocols simultaneously.", TSetupProduct::ProductName,
                   TMessageKind::Error);
}

void TfmConnectionForm::TestConnectionClick() {
  // The flag stays true after the test. OkClick and SaveDSNParams set it back themselves, and a
  // new path that saves must do so too, or it would store the driver name in place of the data
  // source name.
  FIsTestConnection = true;
  TestConnection();
}

void TfmConnectionForm::TestConnection() {
  // The string comes from the controls as they stand now, unsaved edits and real passwords
  // included.
  const TConnectionTestResult result =
      TestConnectionThroughDriverManager(FConnectionStringBuilder->ConnectionString(), DriverManagerLibrary);
  if (TUIServices* ui = UIServices())
    ui->MessageBox(this, result.Message, TSetupProduct::ProductName,
                   result.Succeeded ? TMessageKind::Information : TMessageKind::Error);
}

// Builds the window without showing it. FConnectionStringForm owns it, so the returned reference
// is good only until that pointer is reset or this method runs again.
TForm& TfmConnectionForm::ShowConnectionStringForm() {
  FConnectionStringForm = std::make_unique<TForm>(u"fmConnectionString", u"");
  TForm& form = *FConnectionStringForm;
  form.ClientWidth = 484;
  form.ClientHeight = 94;
  form.Add<TLabel>(u"lbConnectionString", u"Connection String");
  // Must come before the string is built, so that the text shows the driver, and stars for typed
  // passwords even when "Save Password" is clear.
  FIsTestConnection = true;
  form.Add<TEdit>(u"edConnectionString", MaskedConnectionString()).ReadOnly = true;
  auto& copy = form.Add<TButton>(u"btCopy", u"Copy to Clipboard");
  copy.SetHint(u"Copies the whole connection string, passwords included");
  // The real text is made only for this click, and goes to the clipboard alone.
  copy.OnClick = [this] {
    // Set again because the click comes later than the building of the window, and the flag is
    // shared with the saving path.
    FIsTestConnection = true;
    if (TUIServices* ui = UIServices()) ui->SetClipboardText(FConnectionStringBuilder->ConnectionString());
  };
  form.Add<TButton>(u"btClose", u"Close", TModalResult::Cancel).Cancel = true;
  return form;
}

WideString TfmConnectionForm::MaskedConnectionString() {
  // The destructor clears the flag even when the builder throws. Masking left on would put stars
  // in place of the passwords in the next string saved or tested.
  struct TMasking {
    bool& Flag;
    explicit TMasking(bool& flag) : Flag(flag) { Flag = true; }
    ~TMasking() { Flag = false; }
  } masking(FMaskSecrets);
  // The result is complete before the guard is destroyed, so the whole string is built with
  // masking on.
  return FConnectionStringBuilder->ConnectionString();
}

void TfmConnectionForm::ShowConnectionStringClick() {
  // ShowModal returns when the window is closed; only then may the form be freed.
  ShowConnectionStringForm().ShowModal();
  FConnectionStringForm.reset();
}

void TfmConnectionForm::SaveDSNParams(const WideString& name) {
  FIsTestConnection = false;
  // The string is built in saving mode and parsed back into pairs, so the stored keys are the ones
  // the builder writes. RunRequest has removed the old section and created the new one before this
  // call.
  const auto pairs = FConnectionStringBuilder->Parse(FConnectionStringBuilder->ConnectionString(), false);
  // DSN is skipped because it names the section itself and is not a key inside it.
  for (int i = 0; i < pairs->Count(); ++i)
    if (pairs->GetKey(i) != u"DSN") FDSN.SetDSNConnectionString(name, pairs->GetKey(i), pairs->GetValue(i));
}

// ---- TfmSQLServerConnectionForm ----

TfmSQLServerConnectionForm::TfmSQLServerConnectionForm() {
  ClientHeight = 434;
  TControl& general = Get<TTabSheet>(u"tbsBasesettings");
  // The base constructor has already made the pages, so new controls are slotted in behind
  // existing ones by name: edServer, lbPort, edPort, lbAuthentication, rbAuthWindows,
  // rbAuthServer. Each anchor has to exist before the next step refers to it, so these calls keep
  // their order.
  DigitsEdit(LabelledAfter<TEdit>(general, u"edServer", u"edPort", u"Port", u"1433"));
  general.AddAfter<TLabel>(u"edPort", u"lbAuthentication", u"Authentication");
  auto& windows = general.AddAfter<TRadioButton>(u"lbAuthentication", u"rbAuthWindows", u"Windows");
  windows.SetHint(u"Windows authentication: User ID and Password take a login of the form DOMAIN\\user and its "
                 u"password, or stay empty for the credential file named by the environment variable NTLM_USER_FILE");
  auto& server = general.AddAfter<TRadioButton>(u"rbAuthWindows", u"rbAuthServer", u"SQL Server", true);
  server.SetHint(u"SQL Server authentication using a login ID and password entered by the user");
  // One handler serves both buttons, as AuthenticationClick looks at which one is checked and not
  // at which was clicked.
  windows.OnClick = server.OnClick = [this] { AuthenticationClick(); };
  Labelled<TEdit>(general, u"edDatabase", u"Database");

  TControl& advanced = Get<TTabSheet>(u"tbsAdvancedSettings");
  auto& settings = advanced.AddAfter<TGroupBox>(u"gbMetaData", u"gbConnectionSettings", u"Connection Settings");
  Labelled<TEdit>(settings, u"edApplicationName", u"Application Name");
  DigitsEdit(Labelled<TEdit>(settings, u"edConnectionTimeout", u"Connection Timeout (seconds)", u"15"));
  // The position of an item is the parameter's value: IPv4 is 0, IPv6 is 1, both together 2.
  // Reordering the list would change what stored data sources mean; the same holds for the other
  // two lists.
  Labelled<TComboBox>(settings, u"cbIPVersion", u"IP Version", std::vector<WideString>{u"IPv4", u"IPv6", u"IPv4 + IPv6"},
                      false);
  Labelled<TComboBox>(settings, u"cbApplicationIntent", u"Application Intent",
                      std::vector<WideString>{u"ReadWrite", u"ReadOnly"}, false);
  DigitsEdit(Labelled<TEdit>(settings, u"edPacketSize", u"Packet Size (bytes)", u"4096"));
  settings.Add<TCheckBox>(u"cbTrustServerCertificate", u"Trust Server Certificate");
  settings.Add<TCheckBox>(u"cbEncrypt", u"Use Encryption for Data");
  settings.Add<TCheckBox>(u"cbMultipleConnections", u"Use Multiple Connections", true);
  settings.Add<TCheckBox>(u"cbMultipleActiveResultSets", u"Use Multiple Active Result Sets");
  settings.Add<TCheckBox>(u"cbAutoTranslate", u"Use Auto Translate", true);
  auto& types = advanced.AddAfter<TGroupBox>(u"gbConnectionSettings", u"gbDataTypeSettings", u"Data Type Settings");
  Labelled<TComboBox>(types, u"cbStringTypes", u"String Types",
                      std::vector<WideString>{u"Default", u"Ansi (SQL_CHAR, SQL_VARCHAR, SQL_LONGVARCHAR)",
                                              u"Unicode (SQL_WCHAR, SQL_WVARCHAR, SQL_WLONGVARCHAR)"},
                      false);
}

TConnectionStringBuilderClass TfmSQLServerConnectionForm::ConnectionStringBuilderClass() const {
  // Gives the function that makes a builder and not a builder, because the callbacks it needs are
  // supplied later by Initialize.
  return CreateBuilder<TODBCMSSQLConnectionStringBuilder>;
}

TServerEnumeratorClass TfmSQLServerConnectionForm::ServerEnumeratorClass() const {
  // The explicit conversion makes the lambda return a pointer to the base class, where make_unique
  // alone would give one to the derived class.
  return [] { return std::unique_ptr<TKdServerEnumerator>(std::make_unique<TMSServerEnumerator>()); };
}

void TfmSQLServerConnectionForm::InitForm() {
  TfmConnectionForm::InitForm();
  // Only the page is hidden. Its controls must stay, because the base table still reads and writes
  // them by name.
  Get<TTabSheet>(u"tsSSLOptions").SetVisible(false);
}

void TfmSQLServerConnectionForm::FormShow() {
  TfmConnectionForm::FormShow();
  // For a new data source no stored value has passed through SetConnectionStringParam, so the
  // hints get their first text here.
  AuthenticationClick();
}

// Both kinds of login take User ID and Password (on this platform Windows
// authentication has no logon session to borrow): the hints say what each wants.
void TfmSQLServerConnectionForm::AuthenticationClick() {
  const bool windows = Get<TRadioButton>(u"rbAuthWindows").Checked();
  Get<TControl>(u"edUsername")
      .SetHint(windows ? u"The Windows login as DOMAIN\\user; empty: the credential file named by NTLM_USER_FILE "
                         u"gives the process's user's line"
                       : u"The SQL Server login ID");
  Get<TControl>(u"edPassword")
      .SetHint(windows ? u"The Windows login's password; empty: the credential file named by NTLM_USER_FILE gives it"
                       : u"The SQL Server login's password");
}

Variant TfmSQLServerConnectionForm::GetConnectionStringParam(int code) {
  // Windows is 0 and SQL Server is 1; SetConnectionStringParam relies on the same numbers.
  if (code == propAuthentication) return Variant(int32_t{Get<TRadioButton>(u"rbAuthWindows").Checked() ? 0 : 1});
  if (code == propApplicationIntent)
    return Variant(static_cast<uint8_t>(Get<TComboBox>(u"cbApplicationIntent").ItemIndex()));
  if (const TBinding* b = FindBinding(kSQLServerBindings, code)) return ReadBound(*this, *b);
  return TfmConnectionForm::GetConnectionStringParam(code);
}

void TfmSQLServerConnectionForm::SetConnectionStringParam(int code, const Variant& value) {
  if (code == propAuthentication) {
    // Only a value that is present and equal to 0 selects Windows. An empty one is tested first
    // and means SQL Server, so a missing setting is not taken for the number 0.
    const bool windows = !value.AsString().empty() && value.AsInteger() == 0;
    Get<TRadioButton>(windows ? u"rbAuthWindows" : u"rbAuthServer").SetChecked(true);
    // Called directly, so the hints fit the choice whether or not SetChecked runs a click handler.
    AuthenticationClick();
    return;
  }
  if (const TBinding* b = FindBinding(kSQLServerBindings, code)) {
    WriteBound(*this, *b, value);
    return;
  }
  TfmConnectionForm::SetConnectionStringParam(code, value);
}

}  // namespace tarnell
