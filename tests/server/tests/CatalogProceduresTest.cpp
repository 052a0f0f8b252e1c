// The name patterns and procedure names of the catalog procedures.
#include <gtest/gtest.h>

#include "CatalogProcedures.h"

namespace tds {
namespace {

// Checks two text helpers of the catalog procedures against tables of cases: LIKE matching without
// regard to case, and splitting a qualified procedure name into database and name. Each failure
// prints the input that caused it.
TEST(CatalogProcedures, LikePatterns) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  };
  // Brackets make a wildcard literal, so "walk[_]p" refuses "walkxp" where "walk_p" accepts it. An
  // unclosed "[" stands for itself.
  const Case cases[] = {
      {"walk_p", "walk[_]p", true}, {"walkxp", "walk[_]p", false}, {"walkxp", "walk_p", true},
      {"Orders", "ord%", true},     {"Orders", "%RS", true},        {"Orders", "%x%", false},
      {"a]b", "a[]]b", true},       {"b", "[a-c]", true},           {"d", "[a-c]", false},
      {"d", "[^a-c]", true},        {"", "%", true},                {"", "_", false},
      {"[x", "[x", true},           {"50%", "50[%]", true},         {"500", "50[%]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LikeNoCase(c.text, c.pattern), c.match) << c.text << " LIKE " << c.pattern;
}

TEST(CatalogProcedures, NamesWithDatabasePrefix) {
  struct Case {
    const char* full;
    const char* database;
    const char* name;
  };
  // The schema is dropped, an omitted database gives an empty string, and a dot inside brackets
  // does not split. In "[a]]b]" the doubled bracket yields "a]b".
  const Case cases[] = {
      {"sp_tables", "", "sp_tables"},
      {"sys.sp_tables", "", "sp_tables"},
      {"[master]..sp_tables", "master", "sp_tables"},
      {"..sp_stored_procedures", "", "sp_stored_procedures"},
      {"[my.db].sys.sp_columns", "my.db", "sp_columns"},
      {"[a]]b].[sys].[sp_pkeys]", "a]b", "sp_pkeys"},
      {"\"q\".dbo.tds_in_out", "q", "tds_in_out"},
  };
  for (const Case& c : cases) {
    ProcedureName n = SplitProcedureName(c.full);
    EXPECT_EQ(n.database, c.database) << c.full;
    EXPECT_EQ(n.name, c.name) << c.full;
  }
}

}  // namespace
}  // namespace tds
