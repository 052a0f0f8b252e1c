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
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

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

  // Runs `answer` on the dialog once it is shown (from inside its modal loop).
  void Answer(std::function<void(QDialog&)> answer) {
    auto* timer = new QTimer();
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, answer = std::move(answer)] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr || dialog->objectName() != "fmConnectionForm") return;
      timer->stop();
      timer->deleteLater();
      answer(*dialog);
    });
    timer->start();
  }

  static void Type(QDialog& d, const char* name, const QString& text) {
    auto* edit = d.findChild<QLineEdit*>(name);
    ASSERT_NE(edit, nullptr) << name;
    edit->setText(text);
    emit edit->textEdited(text);
  }
  static void SetServer(QDialog& d, const QString& text) { d.findChild<QComboBox*>("edServer")->setEditText(text); }
  static QString Text(QDialog& d, const char* name) { return d.findChild<QLineEdit*>(name)->text(); }
  static void Click(QDialog& d, const char* name) {
    auto* button = d.findChild<QAbstractButton*>(name);
    ASSERT_NE(button, nullptr) << name;
    button->click();
  }

  std::string UserIni() { return ReadFile(FDir / "user-odbc.ini"); }
  fs::path FDir;
};

TEST_F(SetupLibrary, WithoutAWindowOnlyRemoveRuns) {
  EXPECT_FALSE(Config(ODBC_ADD_DSN, "DSN=Sales", false));
  EXPECT_FALSE(Config(ODBC_CONFIG_DSN, "DSN=Sales", false));
  std::ofstream(FDir / "user-odbc.ini") << "[Sales]\nDriver = Tarnell\nPort = 1500\n";
  EXPECT_TRUE(Config(ODBC_REMOVE_DSN, "DSN=", false));
  EXPECT_NE(UserIni().find("[Sales]"), std::string::npos);
  EXPECT_TRUE(Config(ODBC_REMOVE_DSN, "DSN=Sales", false));
  EXPECT_EQ(UserIni().find("[Sales]"), std::string::npos);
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

TEST_F(SetupLibrary, CancelWritesNothing) {
  std::ofstream(FDir / "user-odbc.ini") << "[Sales]\nDriver = Tarnell\nPort = 1500\n";
  const std::string before = UserIni();
  EXPECT_TRUE(Config(ODBC_CONFIG_DSN, "DSN=Sales", true, [](QDialog& d) {
    Type(d, "edPort", "1600");
    Click(d, "btCancel");
  }));
  EXPECT_EQ(UserIni(), before);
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
    // The outcome comes in a modal message box: read it and close it from its own loop.
    auto* watch = new QTimer();
    watch->setInterval(10);
    QObject::connect(watch, &QTimer::timeout, [watch, &shown] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      watch->stop();
      watch->deleteLater();
      shown.push_back(box->text());
      box->accept();
    });
    watch->start();
    Type(d, "edPassword", password);
    Click(d, "btTestConnection");
  };
  EXPECT_TRUE(Config(ODBC_ADD_DSN, "", true, [&](QDialog& d) {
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
