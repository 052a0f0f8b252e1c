// The stand-in provider's database: one SQLite connection per session that
// runs T-SQL batches through the TDS test server's translator.
#pragma once

#include <string>
#include <vector>

#include "SqlFunctions.h"
#include "SqlTypes.h"

struct sqlite3;

namespace standin {

class TStandinDatabase : public tds::FunctionHost {
 public:
  explicit TStandinDatabase(const std::string& path);
  ~TStandinDatabase() override;
  TStandinDatabase(const TStandinDatabase&) = delete;
  TStandinDatabase& operator=(const TStandinDatabase&) = delete;

  // Runs every statement of a batch; the rows changed by the last one that
  // changed any. SAVE TRANSACTION and ROLLBACK TRANSACTION name are
  // savepoints; "IF (@@TRANCOUNT = 0)" skips the next statement inside a
  // transaction. Errors are tds::SqlError.
  int64_t Execute(const std::u16string& text);
  void Begin();
  void Commit();
  void Rollback();
  int TranCount() const { return FTranCount; }
  sqlite3* Handle() const { return FDb; }

  tds::Cell globalValue(const std::string& name) override;
  tds::Cell scopeIdentity() override { return tds::Cell::null(); }
  std::u16string databaseName() override { return u"standin"; }
  std::u16string userName() override { return u"dbo"; }
  std::u16string serverEdition() override { return u"Developer Edition (64-bit)"; }

 private:
  void Exec(const std::string& sql);

  sqlite3* FDb = nullptr;
  int FTranCount = 0;
};

}  // namespace standin
