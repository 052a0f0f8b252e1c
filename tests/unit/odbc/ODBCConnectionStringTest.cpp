/*
 * Tests how connection strings become settings and how settings become a connection string again.
 * SetConnectionString parses a text and writes each value, by its parameter code, through the
 * setter of a FakeOwner; ConnectionString reads the same store through the getter and writes what
 * differs from the defaults. The tests look into that store for values, order of writes and what
 * is left after an error. Others compare the driver's keywords with the documentation, split a
 * text into its connection targets, check the characters allowed without quotes, and run very long
 * texts. A text equal to the current one is not read again, so repeated readings need a different
 * text in between.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "core/KdProps.h"
#include "odbc/ODBCSQLServerConnectionString.h"
#include "sqlserver/MSConnectionString.h"

namespace tarnell {
namespace {

// The owner of the settings: a plain store that records the order of writes
// and can be told to refuse any non-empty value of one code. Like the
// connection, it does not keep the description.
struct FakeOwner {
  // The settings by parameter code; a code never written reads as Null through Getter.
  std::map<int, Variant> Values;
  // The codes in the order they were written, defaults included. It keeps growing until a test
  // clears it.
  std::vector<int> Writes;
  int RefusedCode = 0;
  WideString RefusalText;

  // The returned function holds this object's address, as does the one from Setter, so the owner
  // must outlive the builder and must not be moved.
  TGetConnectionStringParamMethod Getter() {
    return [this](int code) {
      // Answered ahead of the lookup because Setter does store the description; without this line
      // it would turn up in the written connection string.
      if (code == propODBCDescription) return Variant(u"");
      const auto it = Values.find(code);
      return it == Values.end() ? Variant::Null() : it->second;
    };
  }
  TSetConnectionStringParamMethod Setter() {
    return [this](int code, const Variant& value) {
      // Empty values pass even for the refused code, because each reading writes the defaults
      // first and an empty default must not fail before the text's own value arrives. The throw
      // comes before both writes below, so a refused value leaves no trace.
      if (code == RefusedCode && !value.AsString().empty()) throw Exception(RefusalText);
      Values[code] = value;
      Writes.push_back(code);
    };
  }
};

class ODBCConnectionStringTest : public ::testing::Test {
 protected:
  // Declared before Builder, whose initializer takes its getter and setter from it. Members are
  // destroyed in reverse order, so the owner also outlives the builder.
  FakeOwner Owner;
  std::unique_ptr<TConnectionStringBuilder> Builder =
      CreateBuilder<TODBCMSSQLConnectionStringBuilder>(Owner.Getter(), Owner.Setter());

  // The cast is valid because Builder is created as a TODBCMSSQLConnectionStringBuilder; it gives
  // access to UnknownParams and DetectConnectionStringType.
  TODBCConnectionStringBuilder& Odbc() { return static_cast<TODBCConnectionStringBuilder&>(*Builder); }
  // The stored value of a code as the builder writes it.
  WideString Text(int code) {
    // The parameter does the formatting, so a Boolean comes back as "True" and a choice by its
    // name. The code must have been written before: at() throws for one that is missing from the
    // store.
    const TConnectionStringParam* param = Builder->FindParamByCode(code);
    EXPECT_NE(param, nullptr) << code;
    return param ? param->GetAsString(Owner.Values.at(code)) : u"";
  }
  // Applies a text from a fresh start (a text equal to the current one is not re-read).
  void Apply(WideStringView text) {
    // Reading this text first makes the builder take the next one as new. The port does not
    // linger, since the next reading puts the defaults back before it applies its own pairs.
    Builder->SetConnectionString(u"Port=1");
    Builder->SetConnectionString(text);
  }
};

TEST_F(ODBCConnectionStringTest, EveryKeywordAndSynonymReachesItsCode) {
  struct Case {
    const char16_t* Pair;
    int Code;
    const char16_t* Expected;
  };
  // Expected holds the builder's spelling and not the input's: "1" becomes True, "stAnsi" becomes
  // Ansi, "ivipboth" becomes ivIPBoth and "SSPI" becomes Windows.
  const Case cases[] = {
      {u"DRIVER={Tarnell}", 10001, u"Tarnell"},
      {u"DSN=mydsn", 10002, u"mydsn"},
      {u"FILEDSN=f.dsn", 10003, u"f.dsn"},
      {u"SAVEFILE=s.dsn", 10004, u"s.dsn"},
      {u"AllowNullStringsInMetadata=False", 10008, u"False"},
      {u"EmptyStringsAsNullInMetadata=1", 10009, u"True"},
      {u"RegionalNumberSettings=true", 10010, u"True"},
      {u"RegionalDateTimeSettings=TRUE", 10011, u"True"},
      {u"String Types=Unicode", 10014, u"Unicode"},
      {u"StringTypes=stAnsi", 10014, u"Ansi"},
      {u"Data Source=h1", propServer, u"h1"},
      {u"Host=h2", propServer, u"h2"},
      {u"Server=h3:1444", propServer, u"h3:1444"},
      {u"Address=h4", propServer, u"h4"},
      {u"Addr=h5", propServer, u"h5"},
      {u"Network Address=h6", propServer, u"h6"},
      {u"Initial Catalog=db1", propDatabase, u"db1"},
      {u"database=db2", propDatabase, u"db2"},
      {u"Port=1500", propPort, u"1500"},
      {u"User ID=u1", propUsername, u"u1"},
      {u"User=u2", propUsername, u"u2"},
      {u"UID=u3", propUsername, u"u3"},
      {u"User Name=u4", propUsername, u"u4"},
      {u"UserName=u5", propUsername, u"u5"},
      {u"Password=p1", propPassword, u"p1"},
      {u"PWD=p2", propPassword, u"p2"},
      {u"Connection Timeout=1", propConnectionTimeout, u"1"},
      {u"ConnectionTimeout=2", propConnectionTimeout, u"2"},
      {u"Connect Timeout=3", propConnectionTimeout, u"3"},
      {u"ConnectTimeout=4", propConnectionTimeout, u"4"},
      {u"IP Version=ivIPv6", propIPVersion, u"ivIPv6"},
      {u"IPVersion=ivipboth", propIPVersion, u"ivIPBoth"},
      {u"Authentication=Windows", 1002, u"Windows"},
      {u"Integrated Security=SSPI", 1002, u"Windows"},
      {u"Trusted_Connection=True", 1002, u"Windows"},
      {u"Application Intent=aiReadOnly", 1080, u"aiReadOnly"},
      {u"ApplicationIntent=aireadonly", 1080, u"aiReadOnly"},
      {u"Auto Translate=False", 1026, u"False"},
      {u"AutoTranslate=0", 1026, u"False"},
      {u"MultipleConnections=False", 1033, u"False"},
      {u"Multiple Connections=False", 1033, u"False"},
      {u"Application Name=a1", 1024, u"a1"},
      {u"ApplicationName=a2", 1024, u"a2"},
      {u"AppName=a3", 1024, u"a3"},
      {u"App=a4", 1024, u"a4"},
      {u"Packet Size=8192", 1020, u"8192"},
      {u"PacketSize=512", 1020, u"512"},
      {u"MultipleActiveResultSets=True", 1032, u"True"},
      {u"Multiple Active Result Sets=True", 1032, u"True"},
      {u"MARS Connection=yes", 1032, u"True"},
      {u"MARS_Connection=yes", 1032, u"True"},
      {u"mars_connection=Yes", 1032, u"True"},
      {u"MARS Connectionion=True", 1032, u"True"},
      {u"MARS=True", 1032, u"True"},
      {u"Use Http=True", propHttpEnabled, u"True"},
      {u"UseHttp=True", propHttpEnabled, u"True"},
      {u"Http Url=http://t/x.php", propHttpUrl, u"http://t/x.php"},
      {u"Http User Name=hu", propHttpUsername, u"hu"},
      {u"Http Username=hu2", propHttpUsername, u"hu2"},
      {u"Http Password=hp", propHttpPassword, u"hp"},
      {u"Http Trust Server Certificate=True", propHttpTrustServerCertificate, u"True"},
      {u"HttpTrustServerCertificate=True", propHttpTrustServerCertificate, u"True"},
      {u"Proxy Host Name=ph", propProxyHostname, u"ph"},
      {u"Proxy Hostname=ph2", propProxyHostname, u"ph2"},
      {u"Proxy Port=3128", propProxyPort, u"3128"},
      {u"Proxy User Name=pu", propProxyUsername, u"pu"},
      {u"Proxy Username=pu2", propProxyUsername, u"pu2"},
      {u"Proxy Password=pp", propProxyPassword, u"pp"},
      {u"Use SSH=True", propSSHEnabled, u"True"},
      {u"UseSSH=True", propSSHEnabled, u"True"},
      {u"SSH Host name=sh", propSSHHostname, u"sh"},
      {u"SSH Hostname=sh2", propSSHHostname, u"sh2"},
      {u"SSH Port=2222", propSSHPort, u"2222"},
      {u"SSH User Name=su", propSSHUsername, u"su"},
      {u"SSH Username=su2", propSSHUsername, u"su2"},
      {u"SSH Password=sp", propSSHPassword, u"sp"},
      {u"SSH Client Key=ck", propSSHClientKey, u"ck"},
      {u"SSH ClientKey=ck2", propSSHClientKey, u"ck2"},
      {u"SSH Server Key=sk", propSSHServerKey, u"sk"},
      {u"SSH ServerKey=sk2", propSSHServerKey, u"sk2"},
      {u"SSH Storage Path=/k", propSSHPath, u"/k"},
      {u"SSH StoragePath=/k2", propSSHPath, u"/k2"},
      {u"SSHStoragePath=/k3", propSSHPath, u"/k3"},
      {u"Trust Server Certificate=True", 1045, u"True"},
      {u"TrustServerCertificate=True", 1045, u"True"},
      {u"Use Encryption for Data=True", 1018, u"True"},
      {u"Encryption=True", 1018, u"True"},
      {u"Encrypt=yes", 1018, u"True"},  // SQL Server's connection strings write switches as yes/no
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.Pair));
    try {
      // An error from the reading does not fail the case by itself; the stored value and the
      // unknown keywords checked below decide it.
      Apply(c.Pair);
    } catch (const EConnectionStringError&) {
    }
    EXPECT_EQ(Text(c.Code), c.Expected);
    EXPECT_TRUE(Odbc().UnknownParams().empty());
  }
}

TEST_F(ODBCConnectionStringTest, DefaultsAreSetAndNeverWritten) {
  Apply(u"");
  const std::map<int, WideString> defaults = {
      {10001, u""},     {10002, u""},      {10008, u"True"},  {10009, u"False"},     {10014, u"Default"},
      {propServer, u""}, {propPort, u"1433"}, {propConnectionTimeout, u"15"}, {propIPVersion, u"ivIPv4"},
      {1002, u"Server"}, {1080, u"aiReadWrite"}, {1026, u"True"}, {1033, u"True"}, {1020, u"4096"},
      {1032, u"False"}, {propProxyPort, u"0"}, {propSSHPort, u"22"}, {1045, u"False"}, {1018, u"False"},
  };
  // A code that was not written makes at() throw, so the loop also shows that an empty text stores
  // each of these defaults.
  for (const auto& [code, text] : defaults) {
    if (text.empty())
      EXPECT_TRUE(Owner.Values.at(code).AsString().empty()) << code;
    else
      EXPECT_EQ(Text(code), text) << code;
  }
  EXPECT_EQ(Builder->ConnectionString(), u"");
  // The same settings spelled out still write nothing.
  Apply(u"Port=1433;Auto Translate=True;Authentication=Server;String Types=Default;IP Version=ivIPv4");
  EXPECT_EQ(Builder->ConnectionString(), u"");
}

// One row of docs/keywords.md: "| `keyword` | `synonym`, ... | default | what it does |".
struct TDocumentedKeyword {
  // The second cell as it stands, with backquotes and commas. It is compared as one string, so the
  // order of the synonyms counts too.
  std::string Synonyms;
  // The third cell, still with any backquotes around it.
  std::string Default;
};

// Strips spaces only, not tabs. For "  a b " the first other character is at 2 and the last at 4,
// so three characters from 2 are kept. Text of spaces alone has no such position and gives an
// empty string.
std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::map<std::string, TDocumentedKeyword> DocumentedKeywords() {
  // TARNELL_SOURCE_DIR must be a string literal, because it is joined to the path at compile time.
  std::ifstream file(TARNELL_SOURCE_DIR "/docs/keywords.md");
  EXPECT_TRUE(file.is_open());
  std::map<std::string, TDocumentedKeyword> rows;
  for (std::string line; std::getline(file, line);) {
    // Only rows whose first cell opens with a backquote describe a keyword; this skips prose, the
    // table's heading and its separator row.
    if (!line.starts_with("| `")) continue;
    std::vector<std::string> cells;
    // Dropping the leading "| " makes the keyword the first cell. The bar at the end of a row
    // closes the fourth cell and adds no fifth. A bar inside a cell would split it.
    std::stringstream cellText(line.substr(2));
    for (std::string cell; std::getline(cellText, cell, '|');) cells.push_back(Trimmed(cell));
    EXPECT_GE(cells.size(), 4u) << line;
    // The expectation above only records a failure and goes on, so this check keeps the indexing
    // below inside the vector.
    if (cells.size() < 4) continue;
    // Takes off the backquotes: of the six characters in `Port` the middle four remain.
    const std::string keyword = cells[0].substr(1, cells[0].size() - 2);
    EXPECT_FALSE(rows.contains(keyword)) << "listed twice: " << keyword;
    rows[keyword] = {cells[1], cells[2]};
  }
  return rows;
}

// The keyword list users read is the driver's: every keyword with exactly its
// synonyms and its default, and nothing the driver does not take.
TEST_F(ODBCConnectionStringTest, TheKeywordDocumentListsEveryKeywordAsTheDriverTakesIt) {
  std::map<std::string, TDocumentedKeyword> documented = DocumentedKeywords();
  // Compares in both directions: each parameter of the driver looks up its row and removes it, so
  // rows left at the end name keywords the driver does not take.
  for (const TConnectionStringParam* param : Builder->GetFullParamList()) {
    const std::string name = Utf16ToUtf8(param->Name());
    const auto row = documented.find(name);
    if (row == documented.end()) {
      ADD_FAILURE() << "not in docs/keywords.md: " << name;
      continue;
    }
    std::string synonyms;
    // Rebuilds the cell as the document writes it, each name in backquotes with a comma and a
    // space between, for an exact comparison.
    for (const WideString& synonym : param->SupportedNames())
      synonyms += (synonyms.empty() ? "`" : ", `") + Utf16ToUtf8(synonym) + "`";
    EXPECT_EQ(row->second.Synonyms, synonyms) << name;
    // Switches are written yes/no where the keyword reads those; a default
    // without a text of its own may be described in parentheses or by a path.
    const std::string value =
        param->DefaultValue().AsString().empty() ? "" : Utf16ToUtf8(param->GetAsString(param->DefaultValue()));
    std::string text = row->second.Default;
    // A default written as `1433` is compared as 1433; one without backquotes stays as it is.
    if (text.size() > 1 && text.front() == '`') text = text.substr(1, text.size() - 2);
    static const std::map<std::string, std::string> switches = {
        {"yes", "True"}, {"no", "False"}, {"true", "True"}, {"false", "False"}};
    if (const auto spelled = switches.find(text); spelled != switches.end()) text = spelled->second;
    if (value.empty())
      EXPECT_TRUE(text.empty() || text.starts_with("(") || text.starts_with("$")) << name << ": " << text;
    else
      EXPECT_EQ(text, value) << name;
    // Erasing through the iterator has to come last, because the row is read up to this point.
    documented.erase(row);
  }
  for (const auto& [name, row] : documented) ADD_FAILURE() << "docs/keywords.md lists what the driver does not take: " << name;
}

TEST_F(ODBCConnectionStringTest, OutputOmitsDefaultsInWritingOrder) {
  Apply(u"PWD=secret;MARS=True;UID=sa;Server=host,1444;Port=1433;Database=db;DSN=d;DRIVER={Tarnell Driver};"
        u"String Types=Unicode;RegionalNumberSettings=True;Description=x");
  // The order is the parameters' own and not the text's: PWD came first but is written near the
  // end. Synonyms come out under the main keyword, so Server becomes Data Source. Port=1433 is
  // dropped as a default and Description because the owner answers it with an empty text. "Tarnell
  // Driver" needs no braces for its space.
  EXPECT_EQ(Builder->ConnectionString(),
            u"DRIVER=Tarnell Driver;DSN=d;RegionalNumberSettings=True;String Types=Unicode;"
            u"Data Source=host,1444;Initial Catalog=db;User ID=sa;Password=secret;MultipleActiveResultSets=True");
}

TEST_F(ODBCConnectionStringTest, HigherPriorityKeywordsAreReadFirst) {
  Apply(u"Port=2;Description=x;AllowNullStringsInMetadata=False;DSN=d;DRIVER=t");
  // Forgets the writes of the first reading, so that the list covers the second one only.
  Owner.Writes.clear();
  Builder->SetConnectionString(u"Port=3;AllowNullStringsInMetadata=True;DSN=e;Server=s;DRIVER=u");
  // Defaults first, then the texts: ODBC high, ODBC normal, then the SQL Server table.
  const std::vector<int> tail(Owner.Writes.end() - 5, Owner.Writes.end());
  EXPECT_EQ(tail, (std::vector<int>{propODBCDSN, propODBCDriver, propODBCAllowNullStringsInMetadata, propPort,
                                    propServer}));
}

TEST_F(ODBCConnectionStringTest, ValuesWithSemicolonsAndBracesRoundTrip) {
  // The values hold what could end a pair or a quoted value early: semicolons, single and doubled
  // braces, both quote marks, a leading space and something that looks like a keyword.
  const WideString values[] = {u"a;b", u"{x}", u"p}w{d", u"a}}b;c=d", u" lead", u"q'uote\"", u"Server=evil"};
  for (const WideString& value : values) {
    SCOPED_TRACE(Utf16ToUtf8(value));
    // The values go straight into the store, past the parser, so that the quoting done by
    // ConnectionString is what gets tested.
    Owner.Values[propPassword] = Variant(value);
    Owner.Values[1024] = Variant(value);
    const WideString text = Builder->ConnectionString();
    // Overwrites the planted values with defaults. Without this step the checks below could pass
    // on the values stored above, even if the text had not been read back.
    Builder->SetConnectionString(u"Port=7");
    Builder->SetConnectionString(text);
    EXPECT_EQ(Owner.Values.at(propPassword).AsString(), value);
    EXPECT_EQ(Owner.Values.at(1024).AsString(), value);
    EXPECT_EQ(Owner.Values.at(propServer).AsString(), u"");  // nothing in a value adds a keyword
  }
}

TEST_F(ODBCConnectionStringTest, BadValuesFailWithTheKeywordAndKeepThePreviousSettings) {
  Builder->SetConnectionString(u"Server=keep;Port=1500");
  struct Case {
    const char16_t* Text;
    const char16_t* MessageStart;
  };
  // Server=new stands before the bad pair, so a reading that stored pairs as it went would leave
  // "new" behind. The message quotes the keyword as typed and adds the main name in parentheses
  // when it is a different word: "Encrypt" gets one, "port" does not. 99999999999 is a number but
  // does not fit 32 bits.
  const Case cases[] = {
      {u"Server=new;Port=abc", u"Invalid connection parameter value: Port=abc;"},
      {u"Server=new;port=abc", u"Invalid connection parameter value: port=abc;"},
      {u"Server=new;Encrypt=yse", u"Invalid connection parameter value: Encrypt=yse (Use Encryption for Data);"},
      {u"Server=new;Connect Timeout=1.5", u"Invalid connection parameter value: Connect Timeout=1.5 (Connection Timeout);"},
      {u"Server=new;MARS=maybe", u"Invalid connection parameter value: MARS=maybe (MultipleActiveResultSets);"},
      {u"Server=new;Packet Size=99999999999", u"Invalid connection parameter value: Packet Size=99999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.Text));
    try {
      Builder->SetConnectionString(c.Text);
      ADD_FAILURE() << "no error";
    } catch (const EConnectionStringError& e) {
      EXPECT_TRUE(e.Message().starts_with(c.MessageStart)) << Utf16ToUtf8(e.Message());
    }
    // After the error both settings must be the old ones: neither "new" nor the default port 1433.
    EXPECT_EQ(Owner.Values.at(propServer).AsString(), u"keep");
    EXPECT_EQ(Text(propPort), u"1500");
  }
}

TEST_F(ODBCConnectionStringTest, RefusedSecretsNeverShowTheirValue) {
  const std::pair<int, const char16_t*> secrets[] = {{propPassword, u"PWD"},
                                                     {propHttpPassword, u"Http Password"},
                                                     {propProxyPassword, u"Proxy Password"},
                                                     {propSSHPassword, u"SSH Password"}};
  for (const auto& [code, keyword] : secrets) {
    Owner.RefusedCode = code;
    // The owner's own refusal repeats the secret, so the builder cannot simply pass that text on
    // in its error for these codes.
    Owner.RefusalText = u"cannot take s3cr3t";
    try {
      Builder->SetConnectionString(WideString(keyword) + u"=s3cr3t;Port=9");
      ADD_FAILURE() << "no error";
    } catch (const EConnectionStringError& e) {
      EXPECT_EQ(e.Message().find(u"s3cr3t"), WideString::npos) << Utf16ToUtf8(e.Message());
      EXPECT_TRUE(e.Message().starts_with(u"Invalid connection parameter value: ")) << Utf16ToUtf8(e.Message());
    }
  }
}

TEST_F(ODBCConnectionStringTest, UnknownKeywordsAreTakenAndFlagged) {
  Apply(u"Server=s;Frobnicate=1;Sever=db1;Passwrd=secret");
  // The names are kept as typed and in the order of the text. Their values are not in the list, so
  // the secret after the misspelled "Passwrd" does not show there.
  EXPECT_EQ(Odbc().UnknownParams(), (std::vector<WideString>{u"Frobnicate", u"Sever", u"Passwrd"}));
  EXPECT_EQ(Owner.Values.at(propServer).AsString(), u"s");
  Builder->SetConnectionString(u"Server=t");
  // The list belongs to the latest reading: a text with known keywords only empties it.
  EXPECT_TRUE(Odbc().UnknownParams().empty());
}

// A keyword given no value keeps its default when it takes a number, a
// Boolean or a choice (a blank key of a data source), and is empty when it
// takes text.
TEST_F(ODBCConnectionStringTest, BlankSettingsKeepTheirDefaults) {
  // Several forms count as blank: nothing after the equals sign, a space alone, and MARS without
  // an equals sign at all.
  Apply(u"Server=s;Port=;Encrypt=;Connect Timeout= ;Trusted_Connection=;String Types=;MARS;Database=;Frobnicate=");
  EXPECT_EQ(Text(propPort), u"1433");
  EXPECT_EQ(Text(propConnectionTimeout), u"15");
  EXPECT_EQ(Text(1018), u"False");
  EXPECT_EQ(Text(1002), u"Server");
  EXPECT_EQ(Text(10014), u"Default");
  EXPECT_EQ(Text(1032), u"False");
  EXPECT_EQ(Owner.Values.at(propServer).AsString(), u"s");
  // Blank keywords left their defaults in place, so only the server differs and is written.
  EXPECT_EQ(Builder->ConnectionString(), u"Data Source=s");
  EXPECT_EQ(Odbc().UnknownParams(), std::vector<WideString>{u"Frobnicate"}) << "an unknown keyword is still flagged";
  // A value in braces is read as written.
  Apply(u"Port={1500};PWD={ a;b }");
  // Braces do not stop a number from being read as one, and they keep the outer spaces of the
  // password that would otherwise be at risk of trimming.
  EXPECT_EQ(Text(propPort), u"1500");
  EXPECT_EQ(Owner.Values.at(propPassword).AsString(), u" a;b ");
}

TEST_F(ODBCConnectionStringTest, EnumerationTextsThatNameNoMemberGiveTheDefault) {
  struct Case {
    const char16_t* Pair;
    int Code;
    const char16_t* Expected;
  };
  // An unknown choice falls back to the default without an error, unlike a bad number or Boolean.
  // Member names ignore case, so WINDOWS works, but SSPI has to be in capitals. The prefix may be
  // left out for Authentication and String Types; IP Version and Application Intent need it, so
  // "IPv6" gives ivIPv4 and "ReadOnly" gives aiReadWrite.
  const Case cases[] = {
      {u"Trusted_Connection=yes", 1002, u"Windows"},
      {u"Trusted_Connection=No", 1002, u"Server"},
      {u"Encrypt=NO", 1018, u"False"},
      {u"MultipleActiveResultSets=Yes", 1032, u"True"},
      {u"Trusted_Connection=True", 1002, u"Windows"},
      {u"Trusted_Connection=0", 1002, u"Server"},
      {u"Integrated Security=SSPI", 1002, u"Windows"},
      {u"Integrated Security=sspi", 1002, u"Server"},
      {u"Authentication=auWindows", 1002, u"Windows"},
      {u"Authentication=WINDOWS", 1002, u"Windows"},
      {u"Authentication=Kerberos", 1002, u"Server"},
      {u"IP Version=IPv6", propIPVersion, u"ivIPv4"},
      {u"IP Version=ivIPv6", propIPVersion, u"ivIPv6"},
      {u"String Types=Unicode", 10014, u"Unicode"},
      {u"String Types=stUnicode", 10014, u"Unicode"},
      {u"String Types=Wide", 10014, u"Default"},
      {u"Application Intent=ReadOnly", 1080, u"aiReadWrite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.Pair));
    Apply(c.Pair);
    EXPECT_EQ(Text(c.Code), c.Expected);
  }
  Apply(u"Trusted_Connection=True;IP Version=ivIPv6;String Types=stAnsi");
  // Each choice is written in its parameter's own form: Ansi without a prefix, ivIPv6 with one.
  EXPECT_EQ(Builder->ConnectionString(), u"String Types=Ansi;IP Version=ivIPv6;Authentication=Windows");
}

TEST(ODBCDetectConnectionStringType, SortsTargetsFromThePairs) {
  FakeOwner owner;
  const auto builder = CreateBuilder<TODBCMSSQLConnectionStringBuilder>(owner.Getter(), owner.Setter());
  auto& odbc = static_cast<TODBCConnectionStringBuilder&>(*builder);
  struct Case {
    const char16_t* In;
    TODBCConnectionTargets Expected;
  };
  // Expected lists Driver, DSN, FileDSN, SaveFile and the remaining text. The DSN and file pairs
  // are taken out of that text, while DRIVER stays in it. Of two DSN pairs the last wins. An empty
  // App is dropped, but an empty DRIVER is kept. Braces are written again only where the value
  // needs them: "my app" loses them, "{a;b}}c}" does not. A DSN inside braces is part of the value
  // and no target.
  const Case cases[] = {
      {u"DSN=a;UID=u;PWD=p", {u"", u"a", u"", u"", u"UID=u;PWD=p"}},
      {u"DRIVER={Tarnell};Server=s;App={my app}", {u"Tarnell", u"", u"", u"", u"DRIVER=Tarnell;Server=s;App=my app"}},
      {u"FILEDSN=f.dsn;SAVEFILE=s.dsn;App=;Port=1", {u"", u"", u"f.dsn", u"s.dsn", u"Port=1"}},
      {u"dsn=first;DSN=second;x=1", {u"", u"second", u"", u"", u"x=1"}},
      {u"DRIVER=;PWD={a;b}}c}", {u"", u"", u"", u"", u"DRIVER=;PWD={a;b}}c}"}},
      {u"Server={h;DSN=evil}", {u"", u"", u"", u"", u"Server={h;DSN=evil}"}},
      {u"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.In));
    const TODBCConnectionTargets t = odbc.DetectConnectionStringType(c.In);
    EXPECT_EQ(t.Driver, c.Expected.Driver);
    EXPECT_EQ(t.DSN, c.Expected.DSN);
    EXPECT_EQ(t.FileDSN, c.Expected.FileDSN);
    EXPECT_EQ(t.SaveFile, c.Expected.SaveFile);
    EXPECT_EQ(t.OutConnectionString, c.Expected.OutConnectionString);
  }
  // The output reads back to the same values.
  const TODBCConnectionTargets t = odbc.DetectConnectionStringType(u"DRIVER=t;PWD={a;b}}c};Server={h;DSN=evil}");
  builder->SetConnectionString(t.OutConnectionString);
  EXPECT_EQ(owner.Values.at(propPassword).AsString(), u"a;b}c");
  EXPECT_EQ(owner.Values.at(propServer).AsString(), u"h;DSN=evil");
  // The DSN inside the braced server value still names no data source after the second reading.
  EXPECT_EQ(owner.Values.at(propODBCDSN).AsString(), u"");
}

// The limits depend on the keyword: a colon passes in Server but not in App, and "?" and "~" pass
// in PWD, while SSH Password refuses "~". Double quotes or braces around a value lift them.
TEST(MSConnectionStringBuilder, UnquotedValuesHoldOnlySafeCharacters) {
  FakeOwner owner;
  const auto builder = CreateBuilder<TMSConnectionStringBuilder>(owner.Getter(), owner.Setter());
  struct Case {
    const char16_t* Text;
    const char16_t* Error;  // empty: accepted
  };
  const Case cases[] = {
      {u"Server=host:1444;UID=a_b|c\\d@e", u""},
      {u"PWD=a?b~c;Password=x[]", u""},
      {u"App=a!b#$%&()*+,-./", u""},
      {u"App=\"a?b\"", u""},
      {u"App={a?b}", u""},
      {u"App=a:b", u"Invalid character ':' in non-quoted connection parameter value"},
      {u"App=a?b", u"Invalid character '?' in non-quoted connection parameter value"},
      {u"Database=dé", u"Invalid character 'é' in non-quoted connection parameter value"},
      {u"SSH Password=a~b", u"Invalid character '~' in non-quoted connection parameter value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.Text));
    try {
      builder->SetConnectionString(c.Text);
      // Reached only when the text was accepted, which is right just for cases without an expected
      // error. The WideString makes this a comparison of contents and not of two pointers.
      EXPECT_EQ(WideString(c.Error), u"");
    } catch (const EConnectionStringError& e) {
      EXPECT_EQ(e.Message(), c.Error);
    }
  }
}

// Long texts are read in one pass: no pair searches the ones before it or
// leaves the middle of the list (100,000 pairs took minutes that way).
TEST_F(ODBCConnectionStringTest, HundredThousandPairs) {
  constexpr int count = 100000;
  WideString plain = u"Server=h", braced = u"Server=h";
  for (int i = 0; i < count; ++i) {
    const WideString key = u"k" + Utf8ToUtf16(std::to_string(i));
    plain += u";" + key + u"=v";
    // The value is written with its brace doubled: after the opening brace come "v;", then "}}"
    // for one brace, then the closing one. It reads back as "v;}".
    braced += u";" + key + u"={v;}}}";
  }
  Apply(plain);
  // None of the generated keys is a keyword, so each is listed; Server is the one pair that is
  // not.
  EXPECT_EQ(Odbc().UnknownParams().size(), size_t(count));
  EXPECT_EQ(Text(propServer), u"h");
  EXPECT_EQ(Builder->Parse(plain, false)->Count(), count + 1);
  // "K7" repeats "k7" in another case. The duplicate is found among all the pairs before it, so
  // names are compared without regard to case even in a list this long.
  EXPECT_THROW(Builder->Parse(plain + u";K7=again", false), EConnectionStringError);
  const auto pairs = Builder->Parse(braced, true);
  ASSERT_EQ(pairs->Count(), count + 1);
  // Server is at index 0, so index `count` is the last generated pair.
  EXPECT_EQ(pairs->GetValue(count), u"v;}");
  const TODBCConnectionTargets targets = Odbc().DetectConnectionStringType(plain);
  // The text names no target and needs no quoting, so it must come back at its full length.
  EXPECT_EQ(targets.OutConnectionString.size(), plain.size());
}

}  // namespace
}  // namespace tarnell
