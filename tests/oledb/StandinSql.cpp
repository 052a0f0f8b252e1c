#include "StandinSql.h"

#include <sqlite3.h>

#include "Catalog.h"
#include "SqliteCells.h"
#include "SqlTokenizer.h"
#include "SqlTranslator.h"
#include "TdsText.h"

namespace standin {

namespace {

struct TStatementGuard {
  sqlite3_stmt* Stmt = nullptr;
  ~TStatementGuard() { sqlite3_finalize(Stmt); }
};

bool IsWord(const std::vector<tds::SqlToken>& t, size_t i, const char* word) { return i < t.size() && t[i].is(word); }

}  // namespace

TStandinDatabase::TStandinDatabase(const std::string& path) {
  const int rc = sqlite3_open_v2(path.c_str(), &FDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(FDb);
    FDb = nullptr;
    throw tds::SqlError(4060, 11, "Cannot open database \"" + path + "\".");
  }
  sqlite3_busy_timeout(FDb, 5000);
  tds::RegisterFunctions(FDb, this);
  tds::Catalog::prepare(FDb);
}

TStandinDatabase::~TStandinDatabase() { sqlite3_close_v2(FDb); }

tds::Cell TStandinDatabase::globalValue(const std::string& name) {
  if (name == "@@TRANCOUNT") return tds::Cell::integer(FTranCount);
  if (name == "@@VERSION") return tds::Cell::str(u"Microsoft SQL Server (stand-in)");
  return tds::Cell::null();
}

void TStandinDatabase::Exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(FDb, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : "error";
    sqlite3_free(message);
    throw tds::SqlError(50000, 16, text);
  }
}

void TStandinDatabase::Begin() {
  Exec("BEGIN");
  FTranCount = 1;
}

void TStandinDatabase::Commit() {
  Exec("COMMIT");
  FTranCount = 0;
}

void TStandinDatabase::Rollback() {
  Exec("ROLLBACK");
  FTranCount = 0;
}

int64_t TStandinDatabase::Execute(const std::u16string& text) {
  const std::vector<tds::SqlToken> tokens = tds::Tokenize(tds::Utf16ToUtf8(text));
  int64_t changed = 0;
  bool skip = false;
  for (const tds::Statement& st : tds::SplitStatements(tokens)) {
    const auto& t = st.tokens;
    if (t.empty()) continue;
    if (skip) {
      skip = false;
      continue;
    }
    if (t[0].is("IF")) {
      // Only the one condition the savepoint text carries is known here.
      skip = FTranCount != 0;
      continue;
    }
    if (t[0].is("SAVE") && IsWord(t, 1, "TRANSACTION") && t.size() > 2) {
      Exec("SAVEPOINT " + tds::QuoteIdent(t[2].text));
      continue;
    }
    if (t[0].is("ROLLBACK") && IsWord(t, 1, "TRANSACTION") && t.size() > 2) {
      Exec("ROLLBACK TO " + tds::QuoteIdent(t[2].text));
      continue;
    }
    tds::TranslateContext ctx;
    ctx.variable = [](const std::string&) { return -1; };
    ctx.variableType = [](int) { return std::optional<tds::SqlType>(); };
    ctx.tableVariable = [](const std::string&) { return std::optional<std::string>(); };
    ctx.table = [this](const std::string& name) { return tds::Catalog::find(FDb, name); };
    ctx.identityInsert = [](const std::string&) { return false; };
    tds::SqlTranslator translator(t, ctx);
    const tds::Translation tr = translator.statement(0, t.size());
    TStatementGuard guard;
    int rc = sqlite3_prepare_v2(FDb, tr.sql.c_str(), static_cast<int>(tr.sql.size()), &guard.Stmt, nullptr);
    if (rc != SQLITE_OK) throw tds::ErrorFromSqlite(FDb, rc, "standin");
    while ((rc = sqlite3_step(guard.Stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) throw tds::ErrorFromSqlite(FDb, rc, "standin");
    if (tr.createdTable) {
      tds::Catalog::add(FDb, *tr.createdTable);
      continue;
    }
    if (t[0].is("INSERT") || t[0].is("UPDATE") || t[0].is("DELETE")) changed = sqlite3_changes64(FDb);
  }
  return changed;
}

}  // namespace standin
