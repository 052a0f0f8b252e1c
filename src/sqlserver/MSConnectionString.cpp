/*
 * Defines which keywords a SQL Server connection string accepts and how their texts become typed
 * values. The two DefineParams overrides fill the table that the rest works from: each entry ties
 * a keyword and its synonyms to a property code, a type and a default. TextToValue adds spellings
 * the core conversion lacks, ValidateParamValue limits the characters of an unquoted value, and
 * ReadParam wraps the parent's reading so that an error about a secret does not show it. The
 * builder tells parameters apart by property code, except in ValidateParamValue, which sees only
 * the keyword as text.
 */
#include "sqlserver/MSConnectionString.h"

#include "core/KdNeverDestroyed.h"
#include "core/KdProps.h"
#include "net/KdVio.h"
#include "sqlserver/MSProps.h"
#include "sqlserver/MSSQLConnection.h"

namespace tarnell {
namespace {

constexpr auto ppNormal = TConnectionStringParamPriotity::ppNormal;

constexpr EnumNames<TMSAuthentication, 2> kAuthenticationNames{{{
    {TMSAuthentication::auWindows, u"auWindows"}, {TMSAuthentication::auServer, u"auServer"}}}};
constexpr EnumNames<TApplicationIntent, 2> kApplicationIntentNames{{{
    {TApplicationIntent::aiReadWrite, u"aiReadWrite"}, {TApplicationIntent::aiReadOnly, u"aiReadOnly"}}}};

constexpr EnumNames<TIPVersion, 3> kIPVersionNames{{{
    {TIPVersion::ivIPv4, u"ivIPv4"}, {TIPVersion::ivIPv6, u"ivIPv6"}, {TIPVersion::ivIPBoth, u"ivIPBoth"}}}};

// The enumerators as plain integers, the form in which the Authentication default and TextToValue
// put them into a Variant.
constexpr int auWindows = static_cast<int>(TMSAuthentication::auWindows);
constexpr int auServer = static_cast<int>(TMSAuthentication::auServer);

// The list repeats the keywords that DefineParams registers for propServer. A synonym added there
// has to be added here as well, or a colon in its unquoted value is refused.
bool IsServerKeyword(WideStringView name) {
  static const TKdNeverDestroyed<std::vector<WideString>> names(
      std::vector<WideString>{u"Data Source", u"Host", u"Server", u"Address", u"Addr", u"Network Address"});
  return TConnectionStringBuilder::NameInList(*names, name);
}

// Accepts space to "9", "@" to "Z", the backslash, "_", "a" to "z" and "|". That leaves out ";",
// "=", braces, square brackets, control characters and everything beyond ASCII. The colon (58)
// depends on the keyword: "tcp:db1,1433" passes as a server, while "a:b" is refused as a database.
bool AllowedUnquoted(char16_t c, bool colonAllowed) {
  return (c >= 32 && c <= 57) || (c >= 64 && c <= 90) || c == 92 || c == 95 || (c >= 97 && c <= 122) ||
         c == 124 || (colonAllowed && c == 58);
}

}  // namespace

void TCustomMSConnectionStringBuilder::DefineParams() {
  RegisterParam(ppNormal, u"Data Source", {u"Host", u"Server", u"Address", u"Addr", u"Network Address"}, propServer,
                varString, Variant(u""));
  RegisterParam(ppNormal, u"Initial Catalog", {u"Database"}, propDatabase, varString, Variant(u""));
}

void TMSConnectionStringBuilder::DefineParams() {
  // Server and database are registered by the parent; without this call the builder would lack
  // both keywords.
  TCustomMSConnectionStringBuilder::DefineParams();
  const Variant empty(u"");
  RegisterParam(ppNormal, u"Port", {}, propPort, varInteger, Variant(int32_t{1433}));
  RegisterParam(ppNormal, u"User ID", {u"User", u"UID", u"User Name", u"UserName"}, propUsername, varString, empty);
  RegisterParam(ppNormal, u"Password", {u"PWD"}, propPassword, varString, empty);
  RegisterParam(ppNormal, u"Connection Timeout", {u"ConnectionTimeout", u"Connect Timeout", u"ConnectTimeout"},
                propConnectionTimeout, varInteger, Variant(int32_t{15}));
  // The default of an enumeration is given as its integer value, not as a member name.
  RegisterParam(ppNormal, u"IP Version", {u"IPVersion"}, propIPVersion, varEnumeration, Variant(int32_t{0}),
                EnumTypeInfo(kIPVersionNames));
  // All three spellings share one property code, so TextToValue treats them alike:
  // "Authentication=yes" selects Windows authentication just as "Trusted_Connection=yes" does.
  RegisterParam(ppNormal, u"Authentication", {u"Integrated Security", u"Trusted_Connection"}, propAuthentication,
                varEnumeration, Variant(int32_t{auServer}), EnumTypeInfo(kAuthenticationNames), u"au");
  RegisterParam(ppNormal, u"Application Intent", {u"ApplicationIntent"}, propApplicationIntent, varEnumeration,
                Variant(int32_t{0}), EnumTypeInfo(kApplicationIntentNames));
  RegisterParam(ppNormal, u"Auto Translate", {u"AutoTranslate"}, propAutoTranslate, varBoolean, Variant(true));
  RegisterParam(ppNormal, u"MultipleConnections", {u"Multiple Connections"}, propMultipleConnections, varBoolean,
                Variant(true));
  RegisterParam(ppNormal, u"Application Name", {u"ApplicationName", u"AppName", u"App"}, propApplicationName,
                varString, empty);
  RegisterParam(ppNormal, u"Packet Size", {u"PacketSize"}, propPacketSize, varInteger, Variant(int32_t{4096}));
  // "MARS_Connection" is how other SQL Server drivers on Linux spell it; "MARS
  // Connectionion" stays for the data sources that were saved with it.
  RegisterParam(ppNormal, u"MultipleActiveResultSets",
                {u"Multiple Active Result Sets", u"MARS Connection", u"MARS_Connection", u"MARS Connectionion",
                 u"MARS"},
                propMultipleActiveResultSets, varBoolean, Variant(false));
  RegisterParam(ppNormal, u"Use Http", {u"UseHttp"}, propHttpEnabled, varBoolean, Variant(false));
  RegisterParam(ppNormal, u"Http Url", {}, propHttpUrl, varString, empty);
  RegisterParam(ppNormal, u"Http User Name", {u"Http Username"}, propHttpUsername, varString, empty);
  RegisterParam(ppNormal, u"Http Password", {}, propHttpPassword, varString, empty);
  RegisterParam(ppNormal, u"Http Trust Server Certificate", {u"HttpTrustServerCertificate"},
                propHttpTrustServerCertificate, varBoolean, Variant(false));
  RegisterParam(ppNormal, u"Proxy Host Name", {u"Proxy Hostname"}, propProxyHostname, varString, empty);
  RegisterParam(ppNormal, u"Proxy Port", {}, propProxyPort, varInteger, Variant(int32_t{0}));
  RegisterParam(ppNormal, u"Proxy User Name", {u"Proxy Username"}, propProxyUsername, varString, empty);
  RegisterParam(ppNormal, u"Proxy Password", {}, propProxyPassword, varString, empty);
  RegisterParam(ppNormal, u"Use SSH", {u"UseSSH"}, propSSHEnabled, varBoolean, Variant(false));
  RegisterParam(ppNormal, u"SSH Host name", {u"SSH Hostname"}, propSSHHostname, varString, empty);
  RegisterParam(ppNormal, u"SSH Port", {}, propSSHPort, varInteger, Variant(int32_t{22}));
  RegisterParam(ppNormal, u"SSH User Name", {u"SSH Username"}, propSSHUsername, varString, empty);
  RegisterParam(ppNormal, u"SSH Password", {}, propSSHPassword, varString, empty);
  RegisterParam(ppNormal, u"SSH Client Key", {u"SSH ClientKey"}, propSSHClientKey, varString, empty);
  RegisterParam(ppNormal, u"SSH Server Key", {u"SSH ServerKey"}, propSSHServerKey, varString, empty);
  RegisterParam(ppNormal, u"SSH Storage Path", {u"SSH StoragePath", u"SSHStoragePath"}, propSSHPath, varString,
                empty);
  RegisterParam(ppNormal, u"Trust Server Certificate", {u"TrustServerCertificate"}, propTrustServerCertificate,
                varBoolean, Variant(false));
  RegisterParam(ppNormal, u"Use Encryption for Data", {u"Encryption", u"Encrypt"}, propEncrypt, varBoolean,
                Variant(false));
}

namespace {

// ODBC connection strings for SQL Server write their switches as "yes" and
// "no" ("Encrypt=yes"); the other boolean texts read as they do everywhere.
Variant BooleanValue(const TConnectionStringParam& param, WideStringView text) {
  if (SameTextAscii(text, u"Yes")) return Variant(true);
  if (SameTextAscii(text, u"No")) return Variant(false);
  // Every text but yes and no is left to the parameter's own conversion, errors included.
  return param.GetAsVariant(text);
}

}  // namespace

// "Integrated Security=SSPI" and "Trusted_Connection=True" (or "yes") mean
// Windows authentication; any other text is read as a member name.
Variant TMSConnectionStringBuilder::TextToValue(const TConnectionStringParam& param, WideStringView text) const {
  // Boolean keywords are settled first, so "yes" and "no" work for each of them and not only for
  // encryption.
  if (param.DataType() == varBoolean) return BooleanValue(param, text);
  if (param.Code() != propAuthentication) return TCustomMSConnectionStringBuilder::TextToValue(param, text);
  // SSPI is not a member name in kAuthenticationNames, so it is answered before the general
  // readings are tried.
  if (text == u"SSPI") return Variant(int32_t{auWindows});
  // Reads a boolean text exactly as a boolean keyword does.
  static const TKdNeverDestroyed<TConnectionStringParam> booleanReader(
      TConnectionStringParam(ppNormal, u"", {}, 0, varBoolean, Variant(false)));
  // An exception is how the reader says that the text is no boolean, so it is caught and not
  // passed on. "yes" gives true and so auWindows, "no" gives false and so auServer; a text the
  // reader refuses goes on to the member names.
  try {
    return Variant(int32_t{BooleanValue(*booleanReader, text).AsBoolean() ? auWindows : auServer});
  } catch (const Exception&) {
    // This is the last reading tried, so whatever it raises reaches the caller.
    return param.GetAsVariant(text);
  }
}

void TMSConnectionStringBuilder::ValidateParamValue(WideStringView name, WideStringView value, bool quoted) const {
  // The exemption goes by the spellings Password and PWD, in either case, because no property code
  // is at hand here. Values of other keywords are checked unless they are quoted.
  if (quoted || SameTextAscii(name, u"Password") || SameTextAscii(name, u"PWD")) return;
  // Looked up once, since the answer depends on the keyword and not on the character.
  const bool colonAllowed = IsServerKeyword(name);
  for (const char16_t c : value) {
    // The first refused character ends the check, and the message names that character, not the
    // whole value. An empty value passes.
    if (!AllowedUnquoted(c, colonAllowed))
      throw EConnectionStringError(u"Invalid character '" + WideString(1, c) +
                                   u"' in non-quoted connection parameter value");
  }
}

void TMSConnectionStringBuilder::ReadParam(const TConnectionStringParam& param, WideStringView keyword,
                                           WideStringView value) {
  // Secrecy is decided by property code, so a synonym such as PWD is treated like its main
  // keyword. Other parameters keep the parent's own error text.
  if (!IsSecretProp(param.Code())) return TCustomMSConnectionStringBuilder::ReadParam(param, keyword, value);
  try {
    TCustomMSConnectionStringBuilder::ReadParam(param, keyword, value);
  } catch (const Exception&) {
    // The owner's own text may quote the value, so it is dropped too.
    throw EConnectionStringError(InvalidParamValueText(keyword, param.Name(), u"***"));
  }
}

}  // namespace tarnell
