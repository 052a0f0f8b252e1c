// The connection editor: the dialog that adds or configures a data source.
// The dialog never reads or writes connection strings itself: a connection
// string builder asks it for each parameter code's value and hands it values
// by code (GetConnectionStringParam/SetConnectionStringParam). The same
// builder gives the text stored in the data source, shown by "..." and used by
// the connection test.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "core/KdConnectionString.h"
#include "odbc/ODBCDSN.h"
#include "setup/ConnectionTest.h"
#include "setup/OdbcIniFile.h"
#include "setup/ServerEnumerator.h"
#include "setup/SetupControls.h"
#include "setup/VersionChecker.h"

namespace tarnell {

// The product's texts, shown in the dialog and used as the driver's name.
struct TSetupProduct {
  static const WideString ProductName;     // "Norvane ODBC Driver for SQL Server"
  static const WideString ProductVersion;  // "2.4.9"
  static const WideString ProductUrlPath;  // "odbc/sqlserver"
  // The maker's web-site host and support address shown on the About page
  // (settings; TARNELL_SETUP_WEB_HOST and TARNELL_SETUP_MAIL override them).
  static WideString WebHost();
  static WideString MailAddress();
  // The build's edition (TARNELL_SETUP_EDITION; empty when unset).
  static WideString ProductEdition();
};

class TfmConnectionForm : public TForm {
 public:
  ~TfmConnectionForm() override;

  // Makes a dialog of class F and runs its one-time set-up (InitForm).
  template <class F>
  static std::unique_ptr<F> Create() {
    std::unique_ptr<F> form(new F());
    form->Initialize();
    return form;
  }

  WideString DSNName() { return Get<TEdit>(u"edDSNName").Text(); }
  void SetConnectionString(WideStringView text) { FConnectionStringBuilder->SetConnectionString(text); }
  TConnectionStringBuilder& ConnectionStringBuilder() { return *FConnectionStringBuilder; }
  TODBCDSN& DSN() { return FDSN; }
  bool IsTestConnection() const { return FIsTestConnection; }
  // The name the driver is registered under (the installer's driver text);
  // the connection test and "..." name it as DRIVER. The product name when unknown.
  const WideString& DriverName() const { return FDriverName; }
  void SetDriverName(WideString value) { FDriverName = std::move(value); }
  // The Driver Manager library the connection test loads.
  static inline const char* DriverManagerLibrary = DefaultDriverManagerLibrary;

  // The update check's result, on the UI thread: shows the new-version labels
  // when the latest version is newer than this one.
  void UpdateVersion();
  // Waits for the update check started when the dialog was shown.
  void WaitForUpdateCheck();

  // "Test Connection": connects through the Driver Manager with the dialog's
  // settings (test form) and shows the outcome in a message box.
  void TestConnection();

  // The file OK writes into. When passwords are to be saved there, OK first
  // has it made owner-only or, where that cannot be, asks the user whether to
  // save them where others can read them.
  void SetDataSourceFile(TOdbcIniFile file) { FDataSourceFile = std::move(file); }
  // The data source being configured, as its file names it; empty when one is
  // added. OK takes that name or one no other data source of the file has:
  // saving removes and writes the section under the name given.
  void SetConfiguredName(WideString value) { FConfiguredName = std::move(value); }
  // Whether the stored settings will hold a password ("Save Password" with a
  // password, or an SSH, HTTP or proxy password, typed).
  bool SavesSecrets();

  // Writes the dialog's settings into the data source's section (stored
  // form: DSN name, no driver entry, the password only when it may be saved).
  void SaveDSNParams(const WideString& name);
  // The connection string window of "...": the builder's text in test form,
  // its passwords shown masked; "Copy to Clipboard" copies the real text.
  TForm& ShowConnectionStringForm();

  // Parameter codes to and from the controls.
  virtual Variant GetConnectionStringParam(int code);
  virtual void SetConnectionStringParam(int code, const Variant& value);

 protected:
  TfmConnectionForm();

  virtual TConnectionStringBuilderClass ConnectionStringBuilderClass() const = 0;
  virtual bool UseSecureSettings() const { return false; }
  virtual void InitForm();
  virtual void LoadDefaults();
  virtual void FormShow();
  // The server box's list, asked of an enumerator of ServerEnumeratorClass.
  virtual void FillServerList(std::vector<WideString>& list);
  virtual TServerEnumeratorClass ServerEnumeratorClass() const = 0;

  void UpdateControls();

 private:
  void Initialize();
  void BuildPages();
  void OkClick();
  // False, once the user has been told, when another data source of the file
  // OK writes has the name in the name box (in any case): saving would replace it.
  bool NameIsFree();
  // False when the user chose not to save passwords where others can read them.
  bool ConfirmSecretsFile();
  // The builder's text with every password as '*'s.
  WideString MaskedConnectionString();
  void UseSSHClick(TCheckBox& clicked);
  void ShowConnectionStringClick();
  void TestConnectionClick();

  std::unique_ptr<TConnectionStringBuilder> FConnectionStringBuilder;
  TODBCDSN FDSN;
  bool FIsTestConnection = false;
  bool FMaskSecrets = false;  // the builder's text is for showing: passwords masked
  std::optional<TOdbcIniFile> FDataSourceFile;
  WideString FConfiguredName;
  WideString FDriverName;
  std::unique_ptr<TForm> FConnectionStringForm;
  // Cleared when the dialog goes, so a result posted after that is dropped.
  std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<TVersionCheckerThread> FVersionChecker;
};

// The SQL Server dialog: port, database, authentication, time-out, packet
// size, IP version, application name and intent, encryption, MARS, auto
// translate and string types.
class TfmSQLServerConnectionForm : public TfmConnectionForm {
 public:
  Variant GetConnectionStringParam(int code) override;
  void SetConnectionStringParam(int code, const Variant& value) override;

 protected:
  TfmSQLServerConnectionForm();
  friend class TfmConnectionForm;

  TConnectionStringBuilderClass ConnectionStringBuilderClass() const override;
  TServerEnumeratorClass ServerEnumeratorClass() const override;
  bool UseSecureSettings() const override { return true; }
  void InitForm() override;
  void FormShow() override;

 private:
  void AuthenticationClick();
};

}  // namespace tarnell
