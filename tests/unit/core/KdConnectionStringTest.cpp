/*
 * Checks how connection strings are split into pairs, applied to settings and written back. A test
 * builder registers the keywords, while an owner struct holds the values, which the builder
 * reaches through two callbacks. Assigning a string sends its pairs through the registered
 * keywords into the owner; reading the string goes the other way and leaves out values equal to
 * their defaults. The callbacks hold the owner's address, so it must outlive its builder and is
 * declared first in the tests. A second builder can be chained to the first and works on the same
 * owner.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/KdConnectionString.h"

using namespace tarnell;

namespace {

enum class TIpKind { ivIPv4 = 0, ivIPv6 = 1, ivIPBoth = 2 };
constexpr EnumNames<TIpKind, 3> IpKindNames{{{
    {TIpKind::ivIPv4, u"ivIPv4"}, {TIpKind::ivIPv6, u"ivIPv6"}, {TIpKind::ivIPBoth, u"ivIPBoth"}}}};
enum class TAuthKind { auWindows = 0, auServer = 1 };
// Authentication is registered with the prefix "au", so "Windows" and "auWindows" name the same
// member. IP Version has no prefix and accepts only the full name.
constexpr EnumNames<TAuthKind, 2> AuthKindNames{{{{TAuthKind::auWindows, u"auWindows"}, {TAuthKind::auServer, u"auServer"}}}};

// The codes are the keys of the owner's map. The keyword under codeSkipped is recognised, but its
// value is neither stored nor written.
constexpr int codeServer = 3, codeDatabase = 24, codePort = 25, codeUser = 1, codePassword = 2, codeHttp = 50,
              codeIp = 80, codeAuth = 1002, codeDsn = 10002, codeExtra = 500, codeSkipped = -7;

constexpr auto ppNormal = TConnectionStringParamPriotity::ppNormal;
constexpr auto ppHigh = TConnectionStringParamPriotity::ppHigh;

// The using lines make RegisterParam and DeleteParam callable from a test, which SkipValues needs
// to change the list after construction.
class TTestBuilder : public TKdConnectionStringBuilder {
 public:
  using TKdConnectionStringBuilder::TKdConnectionStringBuilder;
  using TConnectionStringBuilder::DeleteParam;
  using TConnectionStringBuilder::RegisterParam;

 protected:
  // Within one priority, keywords are written in the order registered here; DSN has the higher
  // priority and so comes out first. The list itself keeps the order of registration: index 1 is
  // Initial Catalog.
  void DefineParams() override {
    RegisterParam(ppNormal, u"Data Source", {u"Host", u"Server"}, codeServer, varString, Variant(u""));
    RegisterParam(ppNormal, u"Initial Catalog", {u"Database"}, codeDatabase, varString, Variant(u""));
    RegisterParam(ppNormal, u"Port", {}, codePort, varInteger, Variant(1433));
    RegisterParam(ppNormal, u"User ID", {u"UID"}, codeUser, varString, Variant(u""));
    RegisterParam(ppNormal, u"Password", {u"PWD"}, codePassword, varString, Variant(u""));
    RegisterParam(ppNormal, u"Use Http", {}, codeHttp, varBoolean, Variant(false));
    RegisterParam(ppNormal, u"IP Version", {}, codeIp, varEnumeration, Variant(0), EnumTypeInfo(IpKindNames));
    RegisterParam(ppNormal, u"Authentication", {u"Integrated Security"}, codeAuth, varEnumeration, Variant(1),
                  EnumTypeInfo(AuthKindNames), u"au");
    RegisterParam(ppHigh, u"DSN", {}, codeDsn, varString, Variant(u""));
    RegisterParam(ppNormal, u"Hidden", {}, codeSkipped, varString, Variant(u""));
  }
};

// The chained builder: one keyword of its own.
class TExtBuilder : public TKdConnectionStringBuilder {
 public:
  using TKdConnectionStringBuilder::TKdConnectionStringBuilder;

 protected:
  void DefineParams() override { RegisterParam(ppNormal, u"Extra", {u"Ext"}, codeExtra, varInteger, Variant(7)); }
};

// The owner: the only store of the values, with a log of what was set.
struct TOwner {
  // These initial values equal the registered defaults, which is why a fresh owner writes an empty
  // string. A default changed in DefineParams has to be changed here too.
  std::map<int, Variant> Values{{codeServer, Variant(u"")}, {codeDatabase, Variant(u"")}, {codePort, Variant(1433)},
                                {codeUser, Variant(u"")},   {codePassword, Variant(u"")}, {codeHttp, Variant(false)},
                                {codeIp, Variant(0)},       {codeAuth, Variant(1)},       {codeDsn, Variant(u"")},
                                {codeExtra, Variant(7)},    {codeSkipped, Variant(u"")}};
  // Holds the codes in the order they were stored, repeats included; a refused value adds no
  // entry.
  std::vector<int> SetLog;

  std::unique_ptr<TConnectionStringBuilder> Builder(TConnectionStringBuilderClass ext = nullptr) {
    // Values.at throws for a code without an entry, so a newly registered code also needs one in
    // the map.
    auto builder = CreateBuilder<TTestBuilder>([this](int code) { return Values.at(code); },
                                               [this](int code, const Variant& value) {
                                                 // Throws before the log and the store, so a refused
                                                 // port changes nothing. This stands for an error
                                                 // raised by the owner: for "Port=-1" its text
                                                 // appears at the end of the builder's own message.
                                                 if (code == codePort && value.AsInteger() <= 0)
                                                   throw Exception(u"Port must be positive");
                                                 SetLog.push_back(code);
                                                 Values[code] = value;
                                               });
    builder->SetExtStringBuilderClass(ext);
    return builder;
  }
};

// Returns a list rather than a map, so that order and repeated names stay visible to the
// comparison.
std::vector<std::pair<WideString, WideString>> Pairs(const TStrValueStringList& list) {
  std::vector<std::pair<WideString, WideString>> out;
  for (int i = 0; i < list.Count(); ++i) out.emplace_back(list.GetKey(i), list.GetValue(i));
  return out;
}

// A fixed text stands for "nothing was thrown", so a missing error shows up as a plain mismatch.
// Only the library's Exception is caught; other types go on to the test framework.
WideString ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.Message();
  }
  return u"(no error)";
}

}  // namespace

// Parse only splits: names such as "a" need not be registered, and values stay text. Double quotes
// protect a ";" and are dropped, with the text inside trimmed; single quotes and comment signs
// protect it too but stay in the value. Only the first "=" separates, so "a=b=c" gives "b=c".
TEST(TConnectionStringBuilder, Parse) {
  using P = std::vector<std::pair<WideString, WideString>>;
  struct Case {
    WideString text;
    P pairs;
  } cases[] = {
      {u"  Data Source = my host ;  Port=1433 ", {{u"Data Source", u"my host"}, {u"Port", u"1433"}}},
      {u"a=\"x;y\";b=1", {{u"a", u"x;y"}, {u"b", u"1"}}},
      {u"a=\" x \"", {{u"a", u"x"}}},
      {u"a='x;y'", {{u"a", u"'x;y'"}}},
      {u"a=\"\"", {{u"a", u""}}},
      {u"a=b=c;d=e", {{u"a", u"b=c"}, {u"d", u"e"}}},
      {u";;a=1;", {{u"a", u"1"}}},
      {u"a", {{u"a", u""}}},
      {u"a;b=1", {{u"a", u""}, {u"b", u"1"}}},
      {u"Data  Source=x", {{u"Data  Source", u"x"}}},
      {u"a=x and y or not z", {{u"a", u"x and y or not z"}}},
      {u"and=1", {{u"and", u"1"}}},
      {u"a=/* c;d */;b=1", {{u"a", u"/* c;d */"}, {u"b", u"1"}}},
      {u"Url=http://h/x;b=1", {{u"Url", u"http://h/x"}, {u"b", u"1"}}},
      // The ODBC brace form: verbatim inside, "}}" for "}".
      {u"PWD={a;b}", {{u"PWD", u"a;b"}}},
      {u"PWD={a}}b;c};UID=x", {{u"PWD", u"a}b;c"}, {u"UID", u"x"}}},
      {u"PWD = {x} ; UID=y", {{u"PWD", u"x"}, {u"UID", u"y"}}},
      {u"PWD={ a'b\" }", {{u"PWD", u" a'b\" "}}},
      {u"PWD={}", {{u"PWD", u""}}},
      // Not the brace form: read as the plain text it is.
      {u"PWD={a}b;UID=x", {{u"PWD", u"{a}b"}, {u"UID", u"x"}}},
      {u"PWD={open;UID=x", {{u"PWD", u"{open"}, {u"UID", u"x"}}},
      {u"App=x{y};UID=z", {{u"App", u"x{y}"}, {u"UID", u"z"}}},
      {u"", {}},
  };
  TOwner owner;
  auto builder = owner.Builder();
  for (const auto& c : cases) EXPECT_EQ(Pairs(*builder->Parse(c.text, true)), c.pairs) << Utf16ToUtf8(c.text);

  EXPECT_EQ(ErrorOf([&] { builder->Parse(u"=x", true); }), u"Connection parameter name missing");
  EXPECT_EQ(ErrorOf([&] { builder->Parse(u"a=1; =x", true); }), u"Connection parameter name missing");
  // The second argument tells whether a name may occur twice. Names are compared without regard to
  // case, so "a" and "A" clash when it is false, and both pairs are kept in order when it is true.
  EXPECT_EQ(ErrorOf([&] { builder->Parse(u"a=1;A=2", false); }), u"Connection parameter cannot be added twice: A");
  EXPECT_EQ(Pairs(*builder->Parse(u"a=1;A=2", true)), (P{{u"a", u"1"}, {u"A", u"2"}}));
  EXPECT_EQ(ErrorOf([&] { builder->Parse(u"a=x\x01y", true); }), u"Parser: The unknown symbol $0001  '\x01'");
  // The control character refused just above is taken as it is inside braces.
  EXPECT_EQ(Pairs(*builder->Parse(u"PWD={\x01}", true)), (P{{u"PWD", u"\x01"}}));
}

TEST(TConnectionStringBuilder, ApplyReadsKeywordsAndSynonymsInAnyCase) {
  TOwner owner;
  auto builder = owner.Builder();
  // Mixes synonyms and keywords in other cases: "server" stands for Data Source and "uid" for User
  // ID. The braces keep the ";" inside the password.
  builder->SetConnectionString(u"server=h1;DATABASE=db;port=1500;uid=sa;Pwd={p;w};use http=TRUE");
  EXPECT_EQ(owner.Values[codeServer].AsString(), u"h1");
  EXPECT_EQ(owner.Values[codeDatabase].AsString(), u"db");
  EXPECT_EQ(owner.Values[codePort].AsInteger(), 1500);
  EXPECT_EQ(owner.Values[codeUser].AsString(), u"sa");
  EXPECT_EQ(owner.Values[codePassword].AsString(), u"p;w");
  EXPECT_TRUE(owner.Values[codeHttp].AsBoolean());

  // The later pair wins, for a synonym and its keyword too.
  builder->SetConnectionString(u"Port=1;Port=2;Host=a;Server=b");
  EXPECT_EQ(owner.Values[codePort].AsInteger(), 2);
  EXPECT_EQ(owner.Values[codeServer].AsString(), u"b");

  // Higher priorities are read first.
  owner.SetLog.clear();
  builder->SetConnectionString(u"Port=3;DSN=d");
  const auto dsn = std::find(owner.SetLog.begin(), owner.SetLog.end(), codeDsn);
  // base() points one past the element found from the back, so minus one gives the last store of
  // the port as a forward iterator, which can be compared with dsn.
  const auto port = std::find(owner.SetLog.rbegin(), owner.SetLog.rend(), codePort).base() - 1;
  EXPECT_LT(dsn, port);

  // Blanks inside a name are not collapsed, so two of them make a different, unknown name.
  EXPECT_EQ(ErrorOf([&] { builder->SetConnectionString(u"Data  Source=x"); }),
            u"Connection parameter name is unknown: Data  Source");
}

// An unknown enumeration name is no error but leaves the default: "IPv6" gives 0 and "nonsense"
// gives 1. Integers and booleans are strict, though a boolean also takes a number, with -5
// counting as true.
TEST(TConnectionStringBuilder, ValueKinds) {
  TOwner owner;
  auto builder = owner.Builder();
  struct Case {
    WideString text;
    int code;
    Variant expected;
  } cases[] = {
      {u"Use Http=true", codeHttp, Variant(true)},      {u"Use Http=0", codeHttp, Variant(false)},
      {u"Use Http=-5", codeHttp, Variant(true)},        {u"IP Version=ivipv6", codeIp, Variant(1)},
      {u"IP Version=IPv6", codeIp, Variant(0)},         {u"Authentication=Windows", codeAuth, Variant(0)},
      {u"Authentication=AUWINDOWS", codeAuth, Variant(0)}, {u"Integrated Security=nonsense", codeAuth, Variant(1)},
      {u"Port=+42", codePort, Variant(42)},
  };
  for (const auto& c : cases) {
    // One builder serves all cases, because keywords missing from a new text go back to their
    // defaults.
    builder->SetConnectionString(c.text);
    // Comparing as int64 lets one line serve booleans, integers and enumerations.
    EXPECT_EQ(owner.Values[c.code].AsInt64(), c.expected.AsInt64()) << Utf16ToUtf8(c.text);
  }
  EXPECT_EQ(ErrorOf([&] { builder->SetConnectionString(u"Use Http=yes"); }),
            u"Invalid connection parameter value: Use Http=yes; 'yes' is not a valid boolean value");
  EXPECT_EQ(ErrorOf([&] { builder->SetConnectionString(u"Port=12x"); }),
            u"Invalid connection parameter value: Port=12x; '12x' is not a valid integer value");
  // Too large for a 32-bit integer; it is refused like a text that is no number, not cut down to
  // fit.
  EXPECT_EQ(ErrorOf([&] { builder->SetConnectionString(u"Port=99999999999"); }),
            u"Invalid connection parameter value: Port=99999999999; '99999999999' is not a valid integer value");
  EXPECT_EQ(ErrorOf([&] { builder->SetConnectionString(u"Port=-1"); }),
            u"Invalid connection parameter value: Port=-1; Port must be positive");
}

// The bad texts begin with a valid "Server=b", so a failure further on must also bring the server
// back to "a". The password contains a ";", which would cut it short if the restored settings
// passed through text without braces.
TEST(TConnectionStringBuilder, FailedAssignmentRestoresThePreviousSettings) {
  TOwner owner;
  auto builder = owner.Builder();
  builder->SetConnectionString(u"Server=a;Port=1500;PWD={x;y}");
  for (const WideString bad : {u"Server=b;Port=abc", u"Server=b;Nonsense=1", u"Server=b;=1"}) {
    EXPECT_THROW(builder->SetConnectionString(bad), EConnectionStringError) << Utf16ToUtf8(bad);
    EXPECT_EQ(owner.Values[codeServer].AsString(), u"a");
    EXPECT_EQ(owner.Values[codePort].AsInteger(), 1500);
    EXPECT_EQ(owner.Values[codePassword].AsString(), u"x;y");
  }
  EXPECT_THROW(builder->SetConnectionString(u"Server=b;Port=\x02"), Exception);
  EXPECT_EQ(owner.Values[codeServer].AsString(), u"a");
}

TEST(TConnectionStringBuilder, WritingLeavesOutDefaults) {
  TOwner owner;
  auto builder = owner.Builder();
  EXPECT_EQ(builder->ConnectionString(), u"");
  owner.Values[codeServer] = Variant(u"h");
  owner.Values[codePort] = Variant(1500);
  owner.Values[codeDsn] = Variant(u"d");
  owner.Values[codeIp] = Variant(2);
  owner.Values[codeAuth] = Variant(0);
  owner.Values[codeHttp] = Variant(true);
  owner.Values[codeSkipped] = Variant(u"never");
  // Authentication is written without its "au", while the IP Version name has no registered prefix
  // and stays whole. The value "never" under codeSkipped does not appear although it differs from
  // its default.
  EXPECT_EQ(builder->ConnectionString(),
            u"DSN=d;Data Source=h;Port=1500;Use Http=True;IP Version=ivIPBoth;Authentication=Windows");
  owner.Values[codeUser] = Variant::Null();  // Null writes nothing
  owner.Values[codePort] = Variant(u"");     // nor does an empty text for a non-string kind
  owner.Values[codeServer] = Variant(u"");
  owner.Values[codeDsn] = Variant(u"");
  owner.Values[codeIp] = Variant(0);
  owner.Values[codeAuth] = Variant(1);
  owner.Values[codeHttp] = Variant(false);
  EXPECT_EQ(builder->ConnectionString(), u"");
}

TEST(TConnectionStringBuilder, AnEqualTextChangesNothing) {
  TOwner owner;
  auto builder = owner.Builder();
  owner.Values[codeServer] = Variant(u"h");
  owner.Values[codePort] = Variant(99);
  owner.SetLog.clear();
  // This is exactly the text the builder would write for the current values, so the assignment
  // ends before a single store.
  builder->SetConnectionString(u"Data Source=h;Port=99");
  EXPECT_TRUE(owner.SetLog.empty());
  builder->SetConnectionString(u"Data Source=h");  // differs: defaults first, then the text
  EXPECT_EQ(owner.Values[codePort].AsInteger(), 1433);
}

// The values hold characters with a meaning of their own in a connection string, such as
// separators, quotes, braces, comment signs, outer blanks and control characters. Each must come
// back exactly, and the neighbouring keywords must not be disturbed.
TEST(TConnectionStringBuilder, QuotedValuesReadBackUnchanged) {
  const WideString values[] = {
      u"a;b",  u"x;Port=1", u"it's", u"say \"hi\"", u"{b}",  u"a}b",       u"}", u"{", u" lead", u"trail ",
      u"\t",   u"a\tb",     u"/*c",  u"a*/b",       u"\x01", u"x and y", u"p=q", u"\"q\"", u"'q'", u"}};{",
  };
  for (const auto& value : values) {
    TOwner owner;
    auto builder = owner.Builder();
    owner.Values[codePassword] = Variant(value);
    owner.Values[codeServer] = Variant(u"h");
    const WideString text = builder->ConnectionString();
    // A second owner starts from the defaults, so what it holds afterwards has come through the
    // text alone.
    TOwner reader;
    reader.Builder()->SetConnectionString(text);
    EXPECT_EQ(reader.Values[codePassword].AsString(), value) << Utf16ToUtf8(text);
    EXPECT_EQ(reader.Values[codeServer].AsString(), u"h") << Utf16ToUtf8(text);
    // Written without braces, the value "x;Port=1" would set the port to 1 here.
    EXPECT_EQ(reader.Values[codePort].AsInteger(), 1433) << Utf16ToUtf8(text);  // no keyword was added
  }
  WideString text;
  // The ";" goes in front only when the text already holds a pair, and braces are used only where
  // a value needs them: the blank inside "plain value" does not.
  TConnectionStringBuilder::AppendNameValue(text, u"PWD", u"x;Port=1");
  TConnectionStringBuilder::AppendNameValue(text, u"App", u"plain value");
  EXPECT_EQ(text, u"PWD={x;Port=1};App=plain value");
}

// Besides the default, a parameter can name further values that are left out in writing, either as
// an array or as a single value.
TEST(TConnectionStringBuilder, SkipValues) {
  TOwner owner;
  auto builder = owner.Builder();
  // The cast holds because TOwner::Builder creates a TTestBuilder; it is needed to reach the
  // members that class makes public.
  auto& test = static_cast<TTestBuilder&>(*builder);
  // The code decides what is replaced, not the name: "Catalog" takes the place of "Initial
  // Catalog" and the count stays at 10.
  test.RegisterParam(std::make_unique<TConnectionStringParam>(
      ppNormal, u"Catalog", std::vector<WideString>{}, codeDatabase, varString, Variant(u"master"),
      Variant::FromArray({Variant(u"tempdb"), Variant(u"model")})));
  EXPECT_EQ(builder->ParamCount(), 10);  // replaced in place
  EXPECT_EQ(builder->Params(1)->Name(), u"Catalog");
  for (const auto& [value, written] : std::vector<std::pair<WideString, WideString>>{
           {u"master", u""}, {u"tempdb", u""}, {u"model", u""}, {u"sales", u"Catalog=sales"}}) {
    owner.Values[codeDatabase] = Variant(value);
    EXPECT_EQ(builder->ConnectionString(), written);
  }
  // A single skip value works like an array of one: "tempdb" is left out, while "model", no longer
  // listed, is written.
  test.RegisterParam(std::make_unique<TConnectionStringParam>(ppNormal, u"Catalog", std::vector<WideString>{},
                                                              codeDatabase, varString, Variant(u"master"),
                                                              Variant(u"tempdb")));
  owner.Values[codeDatabase] = Variant(u"tempdb");
  EXPECT_EQ(builder->ConnectionString(), u"");
  owner.Values[codeDatabase] = Variant(u"model");
  EXPECT_EQ(builder->ConnectionString(), u"Catalog=model");
  // With a Null default even the listed "model" is written, so skip values take effect only
  // together with a default.
  test.RegisterParam(std::make_unique<TConnectionStringParam>(ppNormal, u"Catalog", std::vector<WideString>{},
                                                              codeDatabase, varString, Variant::Null(),
                                                              Variant(u"model")));
  EXPECT_EQ(builder->ConnectionString(), u"Catalog=model");  // without a default, always written

  test.DeleteParam(codeDatabase);
  EXPECT_EQ(builder->ParamCount(), 9);
  EXPECT_EQ(builder->FindParamByCode(codeDatabase), nullptr);
}

// A registered keyword raises no "unknown" error even when its value goes nowhere, and the pairs
// after it are still applied.
TEST(TConnectionStringBuilder, SkippedCodeIsConsumedSilently) {
  TOwner owner;
  auto builder = owner.Builder();
  builder->SetConnectionString(u"Hidden=x;Port=5");
  EXPECT_EQ(owner.Values[codeSkipped].AsString(), u"");
  EXPECT_EQ(owner.Values[codePort].AsInteger(), 5);
}

TEST(TConnectionStringBuilder, ChainedBuilders) {
  TOwner owner;
  // The class is passed on to SetExtStringBuilderClass, which creates the chained builder at once.
  auto builder = owner.Builder(CreateBuilder<TExtBuilder>);
  ASSERT_NE(builder->ExtStringBuilder(), nullptr);
  builder->SetConnectionString(u"ext=9;Server=h");
  EXPECT_EQ(owner.Values[codeExtra].AsInteger(), 9);
  EXPECT_EQ(owner.Values[codeServer].AsString(), u"h");
  // The chained builder's keywords follow those of the first builder, although "ext" came first in
  // the text that was read.
  EXPECT_EQ(builder->ConnectionString(), u"Data Source=h;Extra=9");
  // Ten parameters of the first builder plus one of the chained builder.
  EXPECT_EQ(builder->GetFullParamList().size(), 11u);
  EXPECT_EQ(builder->FindParamByCode(codeExtra)->Name(), u"Extra");
  EXPECT_EQ(builder->FindParamByName(u"EXT")->Code(), codeExtra);
  EXPECT_EQ(builder->FindParamByName(u"uid")->Code(), codeUser);
  EXPECT_EQ(builder->FindParamByName(u"nope"), nullptr);

  // Reset to defaults covers the chained builder; an unknown keyword fails for both.
  builder->SetConnectionString(u"Server=h2");
  EXPECT_EQ(owner.Values[codeExtra].AsInteger(), 7);
  // "Ext" belongs to the chained builder and passes; of the two names unknown to both, the error
  // gives the first. The failure also undoes the reset, so the server is still "h2" below.
  EXPECT_EQ(ErrorOf([&] { builder->SetConnectionString(u"Ext=1;Odd=2;Other=3"); }),
            u"Connection parameter name is unknown: Odd");
  EXPECT_EQ(owner.Values[codeServer].AsString(), u"h2");

  // Kept only to compare addresses; it must not be used once the class has been set to null.
  const TConnectionStringBuilder* first = builder->ExtStringBuilder();
  builder->SetExtStringBuilderClass(CreateBuilder<TExtBuilder>);
  EXPECT_EQ(builder->ExtStringBuilder(), first);  // same class: kept
  builder->SetExtStringBuilderClass(nullptr);
  EXPECT_EQ(builder->ExtStringBuilder(), nullptr);
  EXPECT_EQ(builder->FindParamByCode(codeExtra), nullptr);
}

TEST(TConnectionStringParam, ValueToTextErrors) {
  const TConnectionStringParam integer(ppNormal, u"N", {}, 1, varInteger, Variant(0));
  const TConnectionStringParam boolean(ppNormal, u"B", {}, 2, varBoolean, Variant(false));
  const TConnectionStringParam enumeration(ppNormal, u"E", {}, 3, varEnumeration, Variant(0),
                                           Variant::Null(), EnumTypeInfo(AuthKindNames), u"au");
  EXPECT_EQ(integer.GetAsString(Variant(int64_t{-12})), u"-12");
  // A text passes through unchanged, even for an integer parameter; only other kinds are checked.
  EXPECT_EQ(integer.GetAsString(Variant(u"as is")), u"as is");
  EXPECT_EQ(ErrorOf([&] { integer.GetAsString(Variant(1.5)); }), u"Could not convert into ordinal value");
  // The integer 1 is not taken for true here, although reading a string does accept numbers for a
  // boolean.
  EXPECT_EQ(ErrorOf([&] { boolean.GetAsString(Variant(1)); }), u"Could not convert into boolean value");
  EXPECT_EQ(enumeration.GetAsString(Variant(1)), u"Server");
  EXPECT_EQ(ErrorOf([&] { enumeration.GetAsString(Variant(5)); }), u"Could not convert into enumeration");
  // Null and unset values are a breach of the precondition, so the caller has to sort them out
  // first; a Null in the owner simply writes nothing.
  EXPECT_THROW(integer.GetAsString(Variant::Null()), EAssertionFailed);
  EXPECT_THROW(integer.GetAsString(Variant()), EAssertionFailed);
  EXPECT_TRUE(integer.CheckName(u"N"));
  EXPECT_FALSE(integer.CheckName(u"n"));  // callers pass the upper-cased name
}

TEST(TConnectionStringBuilder, NeedsBothCallbacks) {
  // One missing callback is enough to fail at construction, as the values live outside the builder
  // and it needs both directions.
  EXPECT_THROW(CreateBuilder<TTestBuilder>(nullptr, [](int, const Variant&) {}), EAssertionFailed);
  // Names match without regard to case but only as a whole: "HOST" finds "Host", while "Serv" does
  // not find "Server".
  EXPECT_TRUE(TConnectionStringBuilder::NameInList({u"Server", u"Host"}, u"HOST"));
  EXPECT_FALSE(TConnectionStringBuilder::NameInList({u"Server"}, u"Serv"));
}

// Any value written by the builder reads back unchanged, and arbitrary text is
// parsed or refused with an error, never a crash.
TEST(TConnectionStringBuilder, ArbitraryValuesRoundTrip) {
  // Made up mostly of characters that matter to the parser, so that even short values often
  // contain half-open quotes, braces or comment signs.
  const WideString alphabet = u"aZ 0;='\"{}/*-\t\r\n\x01\u00e9";
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing round
  // comes back on the next run.
  std::mt19937 random(6);
  TOwner owner;
  auto builder = owner.Builder();
  for (int round = 0; round < 3000; ++round) {
    WideString value;
    // Gives lengths from 0 to 11, so empty values are tried too.
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) value += alphabet[random() % alphabet.size()];
    // The value stands between two plain pairs: if it ran over its end or swallowed its neighbour,
    // the number of pairs would no longer be three.
    WideString text = u"UID=u";
    TConnectionStringBuilder::AppendNameValue(text, u"PWD", value);
    TConnectionStringBuilder::AppendNameValue(text, u"Server", u"h");
    const auto pairs = Pairs(*builder->Parse(text, false));
    // Stops the test on a wrong count, since the next line reads the second pair by index.
    ASSERT_EQ(pairs.size(), 3u) << Utf16ToUtf8(text);
    EXPECT_EQ(pairs[1].second, value) << Utf16ToUtf8(text);
    try {
      // Uses the raw value as name and as value without any quoting, which often gives malformed
      // text. An ordinary error is accepted here, but a failed assertion is not, which is why its
      // handler stands first.
      builder->Parse(value + u"=" + value + u";" + value, true);
    } catch (const EAssertionFailed&) {
      FAIL() << "assertion on " << Utf16ToUtf8(value);
    } catch (const Exception&) {
    }
  }
}
