// ConfigDSNW through unixODBC's installer API, as odbcinst's tools and data
// source editors call it: a private configuration registers the driver with
// its setup library, and the dialog is answered through its widgets.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <odbcinst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "TdsTestServer.h"

namespace {

namespace fs = std::filesystem;

std::u16string U(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SetupLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    FDir = fs::temp_directory_path() / ("tarnell-setup-" + std::to_string(getpid()));
    fs::remove_all(FDir);
    fs::create_directories(FDir);
    std::ofstream(FDir / "odbcinst.ini") << "[Tarnell]\nDriver = " << TARNELL_DRIVER_PATH << "\nSetup = "
                                         << TARNELL_SETUP_PATH << "\n";
    std::ofstream(FDir / "odbc.ini") << "";  // the system data sources
    setenv("ODBCSYSINI", FDir.c_str(), 1);
    setenv("ODBCINI", (FDir / "user-odbc.ini").c_str(), 1);  // made by the first user data source
  }
  void TearDown() override { fs::remove_all(FDir); }

  // SQLConfigDataSourceW with one attribute text; `window` null or a dummy.
  bool Config(WORD request, const std::string& attribute, bool window = true,
              std::function<void(QDialog&)> answer = nullptr) {
    if (answer) Answer(std::move(answer));
    std::u16string attributes = U(attribute);
    attributes.push_back(u'\0');
    const std::u16string driver = u"Tarnell";
    static int dummy;
    return SQLConfigDataSourceW(window ? reinterpret_cast<HWND>(&dummy) : nullptr, request,
                                reinterpret_cast<LPCWSTR>(driver.c_str()),
                                reinterpret_cast<LPCWSTR>(attributes.c_str())) != 0;
  }

  // Runs `answer` on the next modal window that `matches`, from inside its
  // modal loop. Deleting the timer answered gives up the wait.
  static QPointer<QTimer> WhenModal(std::function<bool(QWidget&)> matches, std::function<void(QWidget&)> answer) {
    auto* timer = new QTimer();
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, matches = std::move(matches), answer = std::move(answer)] {
      QWidget* window = QApplication::activeModalWidget();
      if (window == nullptr || !matches(*window)) return;
      timer->stop();
      timer->deleteLater();
      answer(*window);
    });
    timer->start();
    return timer;
  }
  static std::function<bool(QWidget&)> Named(const char* name) {
    return [name](QWidget& window) { return window.objectName() == name; };
  }
  // Runs `answer` on the dialog once it is shown.
  static void Answer(std::function<void(QDialog&)> answer) {
    WhenModal(Named("fmConnectionForm"), [answer = std::move(answer)](QWidget& w) { answer(static_cast<QDialog&>(w)); });
  }
  // The next message box: its text goes to `texts` and `button` closes it.
  static QPointer<QTimer> WhenMessageBox(std::vector<QString>& texts,
                                         QMessageBox::StandardButton button = QMessageBox::Ok) {
    return WhenModal([](QWidget& w) { return qobject_cast<QMessageBox*>(&w) != nullptr; },
              [&texts, button](QWidget& w) {
                auto& box = static_cast<QMessageBox&>(w);
                texts.push_back(box.text());
                ASSERT_NE(box.button(button), nullptr);
                box.button(button)->click();
              });
  }

  static void Type(QWidget& d, const char* name, const QString& text) {
    auto* edit = d.findChild<QLineEdit*>(name);
    ASSERT_NE(edit, nullptr) << name;
    edit->setText(text);
    emit edit->textEdited(text);
  }
  static void SetServer(QWidget& d, const QString& text) { d.findChild<QComboBox*>("edServer")->setEditText(text); }
  static QString Text(QWidget& d, const char* name) { return d.findChild<QLineEdit*>(name)->text(); }
  static void Click(QWidget& d, const char* name) {
    auto* button = d.findChild<QAbstractButton*>(name);
    ASSERT_NE(button, nullptr) << name;
    button->click();
  }
  // A data source with a login whose password is saved.
  static void FillWithSavedPassword(QDialog& d, const QString& name) {
    Type(d, "edDSNName", name);
    Type(d, "edUsername", "alice");
    Type(d, "edPassword", "s3cret;pw");
    Click(d, "cbAllowSavePassword");
  }
  static unsigned Mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // The installer's first error record: its code and text.
  static std::pair<DWORD, std::u16string> InstallerError() {
    DWORD code = 0;
    SQLWCHAR text[512] = {};
    WORD length = 0;
    if (!SQL_SUCCEEDED(SQLInstallerErrorW(1, &code, text, 512, &length))) return {0, u""};
    return {code, std::u16string(reinterpret_cast<const char16_t*>(text))};
  }

  // How a configure request through the 8-bit call ended: a dialog that opens shows the
  // data source's port and is answered by OK (`ok`) or Cancel; a message box is closed.
  struct TConfigured {
    BOOL Done = 0;
    DWORD Code = 0;  // the installer's first error
    std::string Message;
    std::vector<QString> Shown;  // the message boxes' texts
    QString Port = "<no dialog>";
  };
  static TConfigured Configure(WORD request, const char* attributes, bool ok) {
    TConfigured out;
    QPointer<QTimer> box = WhenMessageBox(out.Shown);
    QPointer<QTimer> dialog = WhenModal(Named("fmConnectionForm"), [&](QWidget& d) {
      out.Port = Text(d, "edPort");
      Click(d, ok ? "btOk" : "btCancel");
    });
    static int window;
    out.Done = SQLConfigDataSource(reinterpret_cast<HWND>(&window), request, "Tarnell", attributes);
    const auto [code, message] = InstallerError();
    delete box;
    delete dialog;
    out.Code = code;
    out.Message = std::string(message.begin(), message.end());
    return out;
  }

  // Refused before a dialog opened: the installer error and the one message box say `expected`.
  static void ExpectRefused(const TConfigured& outcome, const std::string& expected) {
    EXPECT_EQ(outcome.Port, "<no dialog>");
    EXPECT_EQ(outcome.Code, DWORD{ODBC_ERROR_REQUEST_FAILED});
    EXPECT_EQ(outcome.Message.substr(0, expected.size()), expected) << outcome.Message;
    ASSERT_EQ(outcome.Shown.size(), 1u);
    EXPECT_TRUE(outcome.Shown[0].toStdString().starts_with(expected)) << outcome.Shown[0].toStdString();
  }

  std::string UserIni() { return ReadFile(FDir / "user-odbc.ini"); }
  fs::path FDir;
};

TEST_F(SetupLibrary, WithoutAWindowOnlyRemoveRuns) {
  // Adding or configuring is refused with the installer's reason, so
  // SQLInstallerError tells the application why nothing was written.
  for (WORD request : {ODBC_ADD_DSN, ODBC_CONFIG_DSN}) {
    EXPECT_FALSE(Config(request, "DSN=Sales", false));
    const auto [code, text] = InstallerError();
    EXPECT_EQ(code, DWORD{ODBC_ERROR_INVALID_HWND}) << request;
    EXPECT_NE(text.find(u"window"), std::u16string::npos) << request;
  }
  EXPECT_FALSE(fs::exists(FDir / "user-odbc.ini"));
  std::ofstream(FDir / "user-odbc.ini") << "[Sales]\nDriver = Tarnell\nPort = 1500\n";
  EXPECT_TRUE(Config(ODBC_REMOVE_DSN, "DSN=", false));
  EXPECT_NE(UserIni().find("[Sales]"), std::string::npos);
  EXPECT_TRUE(Config(ODBC_REMOVE_DSN, "DSN=Sales", false));
  EXPECT_EQ(UserIni().find("[Sales]"), std::string::npos);
}

// SQLConfigDataSource, the 8-bit call: the names are the caller's text in its
// locale's character set (UTF-8 here), and one beyond ASCII is found as such.
TEST_F(SetupLibrary, TheEightBitCallTakesTheCallersText) {
  std::ofstream(FDir / "user-odbc.ini") << "[B\xc3\xbc" "cher]\nDriver = Tarnell\nPort = 1500\n"
                                        << "[Sales]\nDriver = Tarnell\n";
  static const char attributes[] = "DSN=B\xc3\xbc" "cher\0";
  EXPECT_TRUE(SQLConfigDataSource(nullptr, ODBC_REMOVE_DSN, "Tarnell", attributes));
  const std::string ini = UserIni();
  EXPECT_EQ(ini.find("cher]"), std::string::npos) << ini;
  EXPECT_NE(ini.find("[Sales]"), std::string::npos) << ini;
}

TEST_F(SetupLibrary, AddWritesTheChangedSettingsOnly) {
  ASSERT_TRUE(Config(ODBC_ADD_DSN, "", true, [](QDialog& d) {
    EXPECT_EQ(d.findChild<QLabel*>("lbDSNName")->text(), "Data Source Name");
    EXPECT_FALSE(d.findChild<QPushButton*>("btOk")->isEnabled());
    Type(d, "edDSNName", "Sales");
    EXPECT_TRUE(d.findChild<QPushButton*>("btOk")->isEnabled());
    SetServer(d, "dbhost");
    Type(d, "edPort", "1500");
    Type(d, "edUsername", "alice");
    Type(d, "edPassword", "not-saved");  // "Save Password" stays off
    Click(d, "cbEncrypt");
    Click(d, "btOk");
  }));
  const std::string ini = UserIni();
  EXPECT_NE(ini.find("[Sales]"), std::string::npos) << ini;
  for (const char* line : {"Driver", "Data Source", "Port", "User ID", "Use Encryption for Data"})
    EXPECT_NE(ini.find(line), std::string::npos) << line << "\n" << ini;
  EXPECT_NE(ini.find("1500"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("not-saved"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("Connection Timeout"), std::string::npos) << "defaults are not written\n" << ini;
  // The file the library made holds settings that may be secret: only its owner reads it.
  struct stat st {};
  ASSERT_EQ(stat((FDir / "user-odbc.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SetupLibrary, ConfigureShowsTheStoredKeysAndRenames) {
  std::ofstream(FDir / "user-odbc.ini")
      << "[Sales]\nDriver = Tarnell\nData Source = srv\nPort = 1500\nColour = blue\nPassword = kept\n";
  ASSERT_TRUE(Config(ODBC_CONFIG_DSN, "DSN=Sales", true, [](QDialog& d) {
    EXPECT_EQ(Text(d, "edDSNName"), "Sales");
    EXPECT_EQ(d.findChild<QComboBox*>("edServer")->currentText(), "srv");
    EXPECT_EQ(Text(d, "edPort"), "1500");
    EXPECT_TRUE(d.findChild<QCheckBox*>("cbAllowSavePassword")->isChecked());
    Type(d, "edDSNName", "Sales2");
    Click(d, "btOk");
  }));
  const std::string ini = UserIni();
  EXPECT_EQ(ini.find("[Sales]"), std::string::npos) << ini;
  EXPECT_NE(ini.find("[Sales2]"), std::string::npos) << ini;
  EXPECT_NE(ini.find("srv"), std::string::npos) << ini;
  EXPECT_NE(ini.find("kept"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("Colour"), std::string::npos) << "unknown keys are gone\n" << ini;
}

// The installer finds a name in another case; the section keeps the name it has.
TEST_F(SetupLibrary, ConfigureKeepsTheStoredName) {
  std::ofstream(FDir / "user-odbc.ini") << "[Sales]\nDriver = Tarnell\nPort = 1500\n\n[Other]\nDriver = OtherTds\n";
  ASSERT_TRUE(Config(ODBC_CONFIG_DSN, "DSN=sales", true, [](QDialog& d) {
    EXPECT_EQ(Text(d, "edDSNName"), "Sales");
    EXPECT_EQ(Text(d, "edPort"), "1500");
    Click(d, "btOk");
  }));
  const std::string ini = UserIni();
  EXPECT_NE(ini.find("[Sales]"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("[sales]"), std::string::npos) << ini;
  EXPECT_NE(ini.find("[Other]\nDriver"), std::string::npos) << ini;
}

// OK refuses a name that another data source of the file being written holds,
// of another driver or of this one, in any case: saving would replace that
// section with the dialog's and lose its keys. The refusal names the data
// source, its driver and the file; the dialog stays open, and both odbc.ini
// files stay as they were, byte for byte.
TEST_F(SetupLibrary, OkRefusesTheNameOfAnotherDataSource) {
  const std::string user =
      "[Sales]\nDriver = Tarnell\nData Source = srv\nPort = 1500\n\n"
      "[Other]\nDriver = FreeTDS\nServer = elsewhere\nTDS_Version = 7.4\n";
  const std::string system = "[Shared]\nDriver = FreeTDS\nServer = central\n";
  struct TCase {
    const char* What;
    WORD Request;
    const char* Attribute;
    const char* Typed;
    const char* Stored;  // the data source refused, as its file names it
    const char* Driver;
    const char* File;
  };
  const TCase cases[] = {
      {"add over another driver's", ODBC_ADD_DSN, "", "Other", "Other", "FreeTDS", "user-odbc.ini"},
      {"add over another of Tarnell's", ODBC_ADD_DSN, "", "SALES", "Sales", "Tarnell", "user-odbc.ini"},
      {"configure renamed to another driver's", ODBC_CONFIG_DSN, "DSN=Sales", "other", "Other", "FreeTDS",
       "user-odbc.ini"},
      {"system add over another driver's", ODBC_ADD_SYS_DSN, "", "Shared", "Shared", "FreeTDS", "odbc.ini"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::ofstream(FDir / "user-odbc.ini", std::ios::trunc) << user;
    std::ofstream(FDir / "odbc.ini", std::ios::trunc) << system;
    std::vector<QString> refusals;
    EXPECT_FALSE(Config(c.Request, c.Attribute, true, [&](QDialog& d) {
      Type(d, "edDSNName", c.Typed);
      SetServer(d, "replacement");
      WhenMessageBox(refusals);
      Click(d, "btOk");
      EXPECT_EQ(UserIni(), user);
      // Refused, the dialog stays open; then Cancel.
      if (d.isVisible()) Click(d, "btCancel");
    }));
    EXPECT_EQ(UserIni(), user);
    EXPECT_EQ(ReadFile(FDir / "odbc.ini"), system);
    EXPECT_EQ(refusals.size(), 1u);
    if (refusals.empty()) continue;
    const std::string refusal = refusals[0].toStdString();
    for (const std::string& part : {"'" + std::string(c.Stored) + "'", "'" + std::string(c.Driver) + "'",
                                    (FDir / c.File).string(), std::string("configure")})
      EXPECT_NE(refusal.find(part), std::string::npos) << part << "\n" << refusal;
  }
  // The same dialog then takes a name no data source holds.
  ASSERT_TRUE(Config(ODBC_CONFIG_DSN, "DSN=Sales", true, [&](QDialog& d) {
    std::vector<QString> refusals;
    Type(d, "edDSNName", "Other");
    WhenMessageBox(refusals);
    Click(d, "btOk");
    Type(d, "edDSNName", "Sales2");
    Click(d, "btOk");
  }));
  const std::string ini = UserIni();  // as the installer writes it back
  EXPECT_NE(ini.find("[Other]\nDriver=FreeTDS\nServer=elsewhere\nTDS_Version=7.4\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("[Sales2]"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("[Sales]"), std::string::npos) << ini;
}

// Configuring is for the driver's own data sources: one whose Driver names
// another driver, or none, is refused before the dialog opens (saving would
// write it back as Tarnell's, its own keys lost), with an installer error and
// a message box naming it, its driver and the file, and both odbc.ini files
// stay byte for byte. Tarnell's own, under its registration in any case,
// another registration of its library or the library's path, open the dialog.
TEST_F(SetupLibrary, ConfigureRefusesAnotherDriversDataSource) {
  const std::string freetds = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";
  std::ofstream(FDir / "odbcinst.ini", std::ios::app) << "[FreeTDS]\nDriver = " << freetds
                                                      << "\n[MyTarnell]\nDriver = " << TARNELL_DRIVER_PATH << "\n";
  const std::string user =
      "[Other]\nDriver = FreeTDS\nServer = elsewhere\nPort = 1433\nTDS_Version = 7.4\n\n"
      "[OtherByPath]\nDriver = " + freetds + "\nServer = elsewhere\n\n"
      "[Loose]\nServer = nowhere\n\n"
      "[Lower]\nDriver = tarnell\nPort = 1501\n\n"
      "[Mine]\nDriver = MyTarnell\nPort = 1502\n\n"
      "[ByPath]\nDriver = " TARNELL_DRIVER_PATH "\nPort = 1503\n";
  const std::string system = "[Shared]\nDriver = FreeTDS\nServer = central\n";
  const struct {
    const char* Attributes;  // the 8-bit call's list: "DSN=..." and the list's end
    WORD Request;
    const char* Refusal;  // what the refusal names after the data source's name; empty: served
    const char* File;
    const char* Port;  // the served data source's port, shown by the dialog
  } cases[] = {
      {"DSN=Other\0", ODBC_CONFIG_DSN, "it belongs to the driver 'FreeTDS'", "user-odbc.ini", ""},
      {"DSN=other\0", ODBC_CONFIG_DSN, "it belongs to the driver 'FreeTDS'", "user-odbc.ini", ""},
      {"DSN=OtherByPath\0", ODBC_CONFIG_DSN, "it belongs to the driver '/usr/lib/x86_64-linux-gnu/odbc/", "user-odbc.ini", ""},
      {"DSN=Loose\0", ODBC_CONFIG_DSN, "it has no Driver line", "user-odbc.ini", ""},
      {"DSN=Shared\0", ODBC_CONFIG_SYS_DSN, "it belongs to the driver 'FreeTDS'", "odbc.ini", ""},
      {"DSN=Lower\0", ODBC_CONFIG_DSN, "", "user-odbc.ini", "1501"},
      {"DSN=Mine\0", ODBC_CONFIG_DSN, "", "user-odbc.ini", "1502"},
      {"DSN=ByPath\0", ODBC_CONFIG_DSN, "", "user-odbc.ini", "1503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Attributes);
    std::ofstream(FDir / "user-odbc.ini", std::ios::trunc) << user;
    std::ofstream(FDir / "odbc.ini", std::ios::trunc) << system;
    const bool refused = *c.Refusal != '\0';
    // A dialog opened on a refused data source is answered by OK, so the test ends and tells what it wrote.
    const TConfigured outcome = Configure(c.Request, c.Attributes, refused);
    EXPECT_FALSE(outcome.Done);
    EXPECT_EQ(UserIni(), user);
    EXPECT_EQ(ReadFile(FDir / "odbc.ini"), system);
    if (!refused) {
      EXPECT_EQ(outcome.Port, c.Port) << "the dialog opens on the data source";
      EXPECT_NE(outcome.Message.find("cancelled by the user"), std::string::npos);
      continue;
    }
    const std::string name = std::string(c.Attributes).substr(4), stored = name == "other" ? "Other" : name;
    ExpectRefused(outcome, "The data source '" + stored + "' in " + (FDir / c.File).string() +
                               " is not a data source of the driver 'Tarnell': " + c.Refusal);
  }
}

// Configuring looks a name up where the Driver Manager finds it for the request: a user
// request for a name that only the system file holds finds the system's data source.
// Another driver's is refused as above; Tarnell's own is refused at user level, naming the
// system file (a user section of that name would hide it from this user). Both before any
// dialog, and both files stay byte for byte. A user data source of the same name comes
// first, as it does for the Driver Manager, and a system request serves the system's.
TEST_F(SetupLibrary, ConfigureFindsTheNameWhereTheDriverManagerDoes) {
  const std::string user = "[Both]\nDriver = Tarnell\nPort = 1501\n";
  const std::string system =
      "[Shared]\nDriver = FreeTDS\nServer = central\n\n"
      "[Central]\nDriver = Tarnell\nPort = 1600\n\n"
      "[Both]\nDriver = Tarnell\nPort = 1601\n";
  const std::string systemFile = (FDir / "odbc.ini").string();
  const struct {
    const char* Attributes;
    WORD Request;
    std::string Refusal;  // empty: the dialog opens
    const char* Port;
  } cases[] = {
      {"DSN=Shared\0", ODBC_CONFIG_DSN,
       "The data source 'Shared' in " + systemFile +
           " is not a data source of the driver 'Tarnell': it belongs to the driver 'FreeTDS'; nothing was changed",
       ""},
      {"DSN=central\0", ODBC_CONFIG_DSN,
       "The data source 'Central' is a system data source, in " + systemFile +
           ": a user data source of that name would hide it from this user; configure it as a system data source "
           "(ODBC_CONFIG_SYS_DSN); nothing was changed",
       ""},
      {"DSN=Central\0", ODBC_CONFIG_SYS_DSN, "", "1600"},
      {"DSN=Both\0", ODBC_CONFIG_DSN, "", "1501"},
      {"DSN=Both\0", ODBC_CONFIG_SYS_DSN, "", "1601"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Attributes) + (c.Request == ODBC_CONFIG_SYS_DSN ? ", system" : ", user"));
    std::ofstream(FDir / "user-odbc.ini", std::ios::trunc) << user;
    std::ofstream(FDir / "odbc.ini", std::ios::trunc) << system;
    // A dialog opened on a refused data source is answered by OK, so the test tells what it wrote.
    const TConfigured outcome = Configure(c.Request, c.Attributes, !c.Refusal.empty());
    EXPECT_FALSE(outcome.Done);
    EXPECT_EQ(UserIni(), user);
    EXPECT_EQ(ReadFile(FDir / "odbc.ini"), system);
    if (c.Refusal.empty()) {
      EXPECT_EQ(outcome.Port, c.Port) << "the dialog opens on the data source";
      EXPECT_NE(outcome.Message.find("cancelled by the user"), std::string::npos) << outcome.Message;
    } else {
      ExpectRefused(outcome, c.Refusal);
    }
  }
}

// A cancelled dialog writes nothing and fails the request, so an installer
// does not take the data source as set up: by Cancel and by closing the window.
TEST_F(SetupLibrary, CancelWritesNothingAndFails) {
  std::ofstream(FDir / "user-odbc.ini") << "[Sales]\nDriver = Tarnell\nPort = 1500\n";
  const std::string before = UserIni();
  const std::vector<std::function<void(QDialog&)>> cancels = {
      [](QDialog& d) { Click(d, "btCancel"); },
      [](QDialog& d) { d.reject(); },  // Escape or the title bar
  };
  for (const auto& cancel : cancels) {
    EXPECT_FALSE(Config(ODBC_CONFIG_DSN, "DSN=Sales", true, [&](QDialog& d) {
      Type(d, "edPort", "1600");
      cancel(d);
    }));
    const auto [code, message] = InstallerError();
    EXPECT_EQ(code, DWORD(ODBC_ERROR_GENERAL_ERR));
    EXPECT_NE(message.find(u"cancelled by the user"), std::u16string::npos);
    EXPECT_EQ(UserIni(), before);
  }
  EXPECT_FALSE(Config(ODBC_ADD_DSN, "", true, [](QDialog& d) {
    Type(d, "edDSNName", "New");
    Click(d, "btCancel");
  }));
  EXPECT_EQ(UserIni(), before);
}

// A password is saved into a user file others can read only once the file is
// owner-only; a file that holds no password keeps its mode.
TEST_F(SetupLibrary, SavingAPasswordMakesTheUsersFileOwnerOnly) {
  const fs::path ini = FDir / "user-odbc.ini";
  for (unsigned mode : {0644u, 0640u, 0604u}) {
    std::ofstream(ini, std::ios::trunc) << "[Other]\nDriver = Tarnell\n";
    ASSERT_EQ(chmod(ini.c_str(), mode), 0);
    ASSERT_TRUE(Config(ODBC_ADD_DSN, "", true, [](QDialog& d) {
      Type(d, "edDSNName", "Plain");
      Type(d, "edPassword", "not-saved");
      Click(d, "btOk");
    }));
    EXPECT_EQ(Mode(ini), mode) << "nothing secret written";
    ASSERT_TRUE(Config(ODBC_ADD_DSN, "", true, [](QDialog& d) {
      FillWithSavedPassword(d, "Sales");
      Click(d, "btOk");  // no question: the file is the user's to protect
    }));
    EXPECT_EQ(Mode(ini), 0600u) << std::oct << mode;
    EXPECT_NE(UserIni().find("s3cret;pw"), std::string::npos);
  }
}

// The installer writes user data sources into the file ODBCINI names (else
// the account's home directory), not into HOME: that file is the one made
// owner-only, nothing appears in HOME, and no file holding the password is
// left readable by others, whether the file was new or readable by all.
TEST_F(SetupLibrary, TheInstallersUserFileIsTheOneProtected) {
  const fs::path home = FDir / "home", ini = FDir / "config" / "odbc.ini";
  fs::create_directories(home);
  fs::create_directories(ini.parent_path());
  setenv("ODBCINI", ini.c_str(), 1);
  const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  struct TRestoreHome {
    const std::string& Old;
    ~TRestoreHome() { setenv("HOME", Old.c_str(), 1); }
  } restore{oldHome};
  setenv("HOME", home.c_str(), 1);
  for (const bool existing : {false, true}) {
    fs::remove(ini);
    if (existing) {
      std::ofstream(ini) << "[Other]\nDriver = Tarnell\n";
      ASSERT_EQ(chmod(ini.c_str(), 0644), 0);
    }
    ASSERT_TRUE(Config(ODBC_ADD_DSN, "", true, [](QDialog& d) {
      FillWithSavedPassword(d, "Sales");
      Click(d, "btOk");
    }));
    EXPECT_NE(ReadFile(ini).find("s3cret;pw"), std::string::npos) << existing;
    EXPECT_EQ(Mode(ini), 0600u) << existing;
    EXPECT_TRUE(fs::is_empty(home)) << existing;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(FDir)) {
      if (entry.is_regular_file() && ReadFile(entry.path()).find("s3cret;pw") != std::string::npos) {
        EXPECT_EQ(Mode(entry.path()) & 077, 0u) << entry.path();
      }
    }
  }
}

// The system file stays readable by all, as it is meant to: the dialog says
// so before a password goes in, and declining keeps the dialog open.
TEST_F(SetupLibrary, TheSystemFileIsNamedBeforeAPasswordGoesIn) {
  const fs::path system = FDir / "odbc.ini";
  ASSERT_EQ(chmod(system.c_str(), 0644), 0);
  std::vector<QString> warnings;
  ASSERT_TRUE(Config(ODBC_ADD_SYS_DSN, "", true, [&](QDialog& d) {
    FillWithSavedPassword(d, "Shared");
    WhenMessageBox(warnings, QMessageBox::Cancel);
    Click(d, "btOk");
    EXPECT_TRUE(d.isVisible()) << "declined: the dialog stays open";
    EXPECT_EQ(ReadFile(system).find("Shared"), std::string::npos);
    WhenMessageBox(warnings, QMessageBox::Save);
    Click(d, "btOk");
  }));
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].contains(QString::fromStdString(system.string()))) << warnings[0].toStdString();
  EXPECT_TRUE(warnings[0].contains("readable") || warnings[0].contains("can read")) << warnings[0].toStdString();
  EXPECT_TRUE(warnings[0].contains("every local user")) << warnings[0].toStdString();
  EXPECT_NE(ReadFile(system).find("s3cret;pw"), std::string::npos);
  EXPECT_EQ(Mode(system), 0644u) << "the system file keeps its mode";
  // Without "Save Password" nothing is asked.
  ASSERT_TRUE(Config(ODBC_ADD_SYS_DSN, "", true, [](QDialog& d) {
    Type(d, "edDSNName", "Open");
    Type(d, "edPassword", "not-saved");
    Click(d, "btOk");
  }));
  EXPECT_EQ(warnings.size(), 2u);
}

// A readable user file that belongs to someone else cannot be made private:
// the dialog warns, and the user may give up.
TEST_F(SetupLibrary, AFileOfAnotherOwnerIsNamedBeforeAPasswordGoesIn) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const fs::path ini = FDir / "user-odbc.ini";
  std::ofstream(ini) << "[Other]\nDriver = Tarnell\n";
  ASSERT_EQ(chmod(ini.c_str(), 0644), 0);
  ASSERT_EQ(chown(ini.c_str(), 65534, 65534), 0);
  const std::string before = UserIni();
  std::vector<QString> warnings;
  EXPECT_FALSE(Config(ODBC_ADD_DSN, "", true, [&](QDialog& d) {
    FillWithSavedPassword(d, "Sales");
    WhenMessageBox(warnings, QMessageBox::Cancel);
    Click(d, "btOk");
    Click(d, "btCancel");
  }));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].contains("another user")) << warnings[0].toStdString();
  EXPECT_EQ(UserIni(), before);
  EXPECT_EQ(Mode(ini), 0644u);
}

// "..." shows the password as the password box does; "Copy to Clipboard"
// copies the real text.
TEST_F(SetupLibrary, TheConnectionStringWindowMasksPasswords) {
  QString shown, copied;
  EXPECT_FALSE(Config(ODBC_ADD_DSN, "", true, [&](QDialog& d) {
    SetServer(d, "dbhost");
    Type(d, "edUsername", "alice");
    Type(d, "edPassword", "s3cret;pw");
    Click(d, "cbUseSSH");
    Type(d, "edSSHPassword", "tunnel-pass");
    WhenModal(Named("fmConnectionString"), [&](QWidget& w) {
      shown = Text(w, "edConnectionString");
      QGuiApplication::clipboard()->clear();
      Click(w, "btCopy");
      copied = QGuiApplication::clipboard()->text();
      Click(w, "btClose");
    });
    Click(d, "btShowConnectionString");
    Click(d, "btCancel");
  }));
  for (const char* secret : {"s3cret", "tunnel-pass"}) {
    EXPECT_FALSE(shown.contains(secret)) << shown.toStdString();
    EXPECT_TRUE(copied.contains(secret)) << copied.toStdString();
  }
  // One '*' per character, as the password boxes show them.
  for (const char* masked : {"=\\*{9}(;|$)", "=\\*{11}(;|$)"})
    EXPECT_TRUE(shown.contains(QRegularExpression(masked))) << masked << "\n" << shown.toStdString();
  for (const char* readable : {"dbhost", "alice", "DRIVER=Tarnell"})
    EXPECT_TRUE(shown.contains(readable)) << readable << "\n" << shown.toStdString();
}

TEST_F(SetupLibrary, SystemDataSourcesGoToTheSystemFile) {
  ASSERT_TRUE(Config(ODBC_ADD_SYS_DSN, "", true, [](QDialog& d) {
    Type(d, "edDSNName", "Shared");
    SetServer(d, "central");
    Click(d, "btOk");
  }));
  const std::string system = ReadFile(FDir / "odbc.ini");
  EXPECT_NE(system.find("[Shared]"), std::string::npos) << system;
  EXPECT_NE(system.find("central"), std::string::npos) << system;
  EXPECT_EQ(UserIni().find("[Shared]"), std::string::npos);
}

// "Test Connection" connects through unixODBC to the driver registered under
// the installer's name, with the dialog's settings.
TEST_F(SetupLibrary, TestConnectionReachesTheServer) {
  tds::ServerConfig config;
  config.databases = {{"tarnell", ":memory:"}};
  tds::TdsTestServer server(config);
  server.start();
  const QString port = QString::number(server.port());
  std::vector<QString> shown;
  auto test = [&](QDialog& d, const QString& password) {
    WhenMessageBox(shown);  // the outcome
    Type(d, "edPassword", password);
    Click(d, "btTestConnection");
  };
  EXPECT_FALSE(Config(ODBC_ADD_DSN, "", true, [&](QDialog& d) {
    SetServer(d, "127.0.0.1");
    Type(d, "edPort", port);
    Type(d, "edUsername", "tarnell");
    test(d, "Tarnell-Test-1");  // "Save Password" is off: the test still uses it
    test(d, "wrong-secret");
    Click(d, "btCancel");
  }));
  server.stop();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], "Connection successful");
  EXPECT_TRUE(shown[1].contains("Login failed for user 'tarnell'.")) << shown[1].toStdString();
  EXPECT_EQ(UserIni().find("[") , std::string::npos) << "a cancelled dialog writes nothing";
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The Driver Manager stays loaded while "Test Connection" loads and unloads
  // it: unixODBC keeps state for the process that an unload would strand.
  dlopen("libodbc.so.2", RTLD_NOW);
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication application(argc, argv);  // the host's application object, which the setup library reuses
  return RUN_ALL_TESTS();
}
