// The stand-in provider's database: one SQLite connection per session that
// runs T-SQL batches through the TDS test server's translator.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "SqlFunctions.h"
#include "SqlTypes.h"
#include "SqlTranslator.h"
#include "StandinRowset.h"

struct sqlite3;
struct sqlite3_stmt;

namespace standin {

// A "?" marker's value: in, and out for an output marker.
struct TStandinParam {
  tds::Cell Value;
  tds::SqlType Type;
  std::string Table = {};  // a table-valued marker: the temporary table of its rows
};

// The execution was cancelled (ICommand::Cancel).
struct TStandinCancelled {};

class TStandinDatabase : public tds::FunctionHost {
 public:
  explicit TStandinDatabase(const std::string& path);
  ~TStandinDatabase() override;
  TStandinDatabase(const TStandinDatabase&) = delete;
  TStandinDatabase& operator=(const TStandinDatabase&) = delete;

  // Runs every statement of a batch, "?" markers taking `params` in order;
  // one result per statement that returns rows or changes them. SAVE
  // TRANSACTION and ROLLBACK TRANSACTION name are savepoints; "IF
  // (@@TRANCOUNT = 0)" skips the next statement inside a transaction;
  // "SELECT ? = expr ..." and "SET ? = expr" assign an output marker;
  // "WAITFOR DELAY 'hh:mm:ss'" waits until `cancel` is set. Errors are
  // tds::SqlError, a cancel TStandinCancelled.
  std::vector<TStandinResult> Execute(const std::u16string& text, std::vector<TStandinParam>& params,
                                      const std::atomic<bool>* cancel = nullptr);
  // The types of a text's "?" markers, by the table columns they are
  // compared with or assigned to; tds::SqlError when one cannot be told.
  std::vector<tds::SqlType> DescribeMarkers(const std::u16string& text);
  // A temporary table of a table-valued marker's rows (its columns those of
  // `rows`), replacing the one of an earlier execution; the table's name.
  // The columns at `filled` (1-based) take no value of the rows: the server
  // numbers an identity column from 1 and leaves the others null. An
  // identity column the rows would fill is refused.
  std::string CreateParamTable(DB_UPARAMS ordinal, const TStandinResult& rows, const std::vector<uint16_t>& filled);
  // The rows changed by a batch without markers.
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
  std::u16string serverEdition() override;

 private:
  void Exec(const std::string& sql);
  TStandinResult RunStatement(const std::vector<tds::SqlToken>& t, std::vector<TStandinParam>& params);
  std::vector<TStandinColumn> ResultColumns(sqlite3_stmt* stmt, const std::vector<tds::SelectItem>& items);

  sqlite3* FDb = nullptr;
  int FTranCount = 0;
};

}  // namespace standin
