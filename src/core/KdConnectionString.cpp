/*
 * Translates between a "name=value;..." text and the properties of an owner, reached through two
 * callbacks that take a parameter's integer code. A parameter converts values to and from text; a
 * builder keeps the parameters in a table that stays shared until the builder edits it. Assigning
 * a text resets the defaults, parses it into a pair list, and passes the list to the known
 * keywords and then to the unknown-name hooks, of the builder and its optional extension; each
 * removes the pairs it takes, and a leftover is an error. Writing runs in the same order and
 * leaves out default values.
 */
#include "core/KdConnectionString.h"

#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "core/KdParser.h"
#include "core/MemUtils.h"

namespace tarnell {

namespace {

bool IsIntegerKind(VarType type) {
  switch (type) {
    case varSmallint: case varInteger: case varShortInt: case varByte:
    case varWord: case varLongWord: case varInt64: case varUInt64:
      return true;
    default:
      return false;
  }
}

// A decimal integer with an optional sign, as the run-time's parser reads it.
bool TryTextToInt(WideStringView text, int32_t& value) {
  // std::from_chars works on char, so the text is converted first; a digit outside ASCII becomes
  // bytes it refuses.
  const std::string ascii = Utf16ToUtf8(text);
  const char* first = ascii.data();
  const char* last = first + ascii.size();
  // std::from_chars accepts a leading minus but no plus, so one plus is stepped over by hand; "+5"
  // gives 5 and "++5" is refused.
  if (first != last && *first == '+') ++first;
  if (first == last || *first == '+') return false;
  const auto [end, ec] = std::from_chars(first, last, value);
  // The whole text must be used up: "12x" stops at the x and returns false, although `value` is
  // already 12. A number beyond 32 bits, such as 2147483648, fails through `ec`.
  return ec == std::errc() && end == last;
}

int32_t TextToInt(WideStringView text) {
  int32_t value;
  if (!TryTextToInt(text, value)) throw EConvertError(u"'" + WideString(text) + u"' is not a valid integer value");
  return value;
}

// Connection texts hold passwords: what the builder copies on the way is
// overwritten before it is let go.
struct TWipeVariantOnExit {
  // Holds a reference, so the guard must be declared after the variant it wipes: locals are
  // destroyed in reverse order, and the variant has to be alive still.
  Variant& Value;
  ~TWipeVariantOnExit() { Value.WipeText(); }
};

struct TWipeListOnExit {
  // Covers the way out by exception too: values not yet handed to the owner are overwritten before
  // the list is freed.
  TStrValueStringList& List;
  ~TWipeListOnExit() { List.WipeValues(); }
};

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Reads a value in the ODBC brace form starting at `pos` (blanks may come
// first): "{" ... "}", a "}}" inside standing for "}", then only blanks up to
// ";" or the end. On success `next` is past the ";" (or the end of the text).
bool ReadBracedValue(WideStringView text, size_t pos, WideString& value, size_t& next, bool& atEnd) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  // The three outputs are set only just before the successful return, so after False the caller
  // can still read the same place as an ordinary value.
  if (pos >= text.size() || text[pos] != u'{') return false;
  // The closing brace first ("}}" stands for one brace): the value's exact length
  // is then reserved, so it is never moved (no stray copy of a secret) and a long
  // text of many braced values is not reserved over and over.
  size_t length = 0;
  // For "{a}}b}" at 0 the loop counts a, the pair at 2 and 3 as one, and b, then stops at 5:
  // length 3, value "a}b". The `continue` still runs the loop's increments, which is how an
  // ordinary character is counted.
  size_t i = pos + 1;
  for (;; ++i, ++length) {
    if (i >= text.size()) return false;  // no closing brace: not this form
    if (text[i] != u'}') continue;
    if (i + 1 < text.size() && text[i + 1] == u'}') {
      ++i;
    } else {
      break;
    }
  }
  const size_t close = i;
  for (++i; i < text.size() && IsBlank(text[i]); ++i) {
  }
  // Other text after the closing brace, as in "{a}b", means that the braces are part of a plain
  // value.
  if (i < text.size() && text[i] != u';') return false;
  WideString inner;
  inner.reserve(length);
  for (size_t j = pos + 1; j < close; ++j) {
    inner += text[j];
    // The first pass stopped at the first unpaired brace, so one met before `close` surely has its
    // twin behind it and no bounds check is needed.
    if (text[j] == u'}') ++j;  // the second brace of "}}"
  }
  value = std::move(inner);
  // At a ";" the text is not at its end even if nothing follows; the caller then meets one empty
  // segment and skips it.
  atEnd = i >= text.size();
  next = atEnd ? i : i + 1;
  return true;
}

// Only the first "%s" is replaced, and the inserted argument is not searched again, so a "%s"
// inside a parameter name stays as it is.
WideString ConnectionStringErrorText(const char* format, WideStringView arg) {
  WideString text = W(format);
  const size_t at = text.find(u"%s");
  if (at != WideString::npos) text.replace(at, 2, arg);
  return text;
}

}  // namespace

// --- TConnectionStringParam ---

TConnectionStringParam::TConnectionStringParam(TConnectionStringParamPriotity priority, WideStringView name,
                                               std::vector<WideString> supportedNames, int code, VarType dataType,
                                               Variant defaultValue, Variant skipValues, TEnumTypeInfo typeInfo,
                                               WideStringView enumPrefix)
    : FPriority(priority),
      FName(name),
      FNameUpper(AsciiUpperCase(name)),
      FSupportedNames(std::move(supportedNames)),
      FCode(code),
      FDataType(dataType),
      FDefaultValue(std::move(defaultValue)),
      FSkipValues(std::move(skipValues)),
      FTypeInfo(std::move(typeInfo)),
      FEnumPrefix(enumPrefix) {
  // Upper-cased once here, so that neither CheckName nor the name index has to fold the synonyms
  // again.
  for (const auto& synonym : FSupportedNames) FSupportedNamesUpper.push_back(AsciiUpperCase(synonym));
}

// The comparison is exact: the caller must pass the name through AsciiUpperCase first, as
// FindParamByName does.
bool TConnectionStringParam::CheckName(WideStringView nameUpper) const {
  if (nameUpper == FNameUpper) return true;
  for (const auto& synonym : FSupportedNamesUpper)
    if (nameUpper == synonym) return true;
  return false;
}

WideString TConnectionStringParam::GetAsString(const Variant& value) const {
  KD_ASSERT(!value.IsNullOrEmpty(), "Connection parameter value is empty");
  // A string is returned unchanged whatever the declared type, so an integer parameter whose owner
  // answers "15" writes 15 without a check.
  if (value.IsString()) return value.AsString();
  switch (FDataType) {
    case varInteger:
      if (!IsIntegerKind(value.Type())) throw Exception(u"Could not convert into ordinal value");
      return W(std::to_string(value.AsInt64()));
    case varBoolean:
      if (value.Type() != varBoolean) throw Exception(u"Could not convert into boolean value");
      return value.AsBoolean() ? u"True" : u"False";
    case varString:
      return value.AsString();
    case varEnumeration:
      if (IsIntegerKind(value.Type())) {
        for (const auto& member : FTypeInfo) {
          // Looks the member up by ordinal and drops the prefix: with prefix "il", a member
          // "ilReadCommitted" is written as ReadCommitted. An ordinal without a member raises
          // below instead of being written as a number.
          if (member.Ordinal != value.AsInt64()) continue;
          WideStringView name = member.Name;
          if (!FEnumPrefix.empty() && name.starts_with(FEnumPrefix)) name.remove_prefix(FEnumPrefix.size());
          return WideString(name);
        }
      }
      throw Exception(u"Could not convert into enumeration");
    default:
      RaiseAssertion("Unknown connection parameter kind", __FILE__, __LINE__);
  }
}

Variant TConnectionStringParam::GetAsVariant(WideStringView text) const {
  switch (FDataType) {
    case varInteger:
      return Variant(TextToInt(text));
    case varBoolean: {
      int32_t number;
      // Numbers are tried before words: "0" is False, while "1" and "-1" are both True. The words
      // are matched without regard to ASCII case.
      if (TryTextToInt(text, number)) return Variant(number != 0);
      if (SameTextAscii(text, u"True")) return Variant(true);
      if (SameTextAscii(text, u"False")) return Variant(false);
      throw EConvertError(u"'" + WideString(text) + u"' is not a valid boolean value");
    }
    case varString:
      return Variant(text);
    case varEnumeration: {
      // The full member name is tried first, then the text with the prefix put before it, so both
      // "ilReadCommitted" and the short form written by GetAsString are read.
      for (const auto& member : FTypeInfo)
        if (SameTextAscii(member.Name, text)) return Variant(int32_t{member.Ordinal});
      if (!FEnumPrefix.empty()) {
        const WideString prefixed = FEnumPrefix + WideString(text);
        for (const auto& member : FTypeInfo)
          if (SameTextAscii(member.Name, prefixed)) return Variant(int32_t{member.Ordinal});
      }
      // A name that matches no member yields the parameter's default, where the integer and
      // boolean kinds raise EConvertError.
      return FDefaultValue;
    }
    default:
      RaiseAssertion("Unknown connection parameter kind", __FILE__, __LINE__);
  }
}

// --- TConnectionStringBuilder ---

TConnectionStringBuilder::TConnectionStringBuilder(TGetConnectionStringParamMethod getPropMethod,
                                                   TSetConnectionStringParamMethod setPropMethod)
    : FGetPropMethod(std::move(getPropMethod)), FSetPropMethod(std::move(setPropMethod)) {
  // Checked once here because ReadOwnerValue and WriteOwnerValue call the callbacks without a
  // test.
  KD_ASSERT(FGetPropMethod && FSetPropMethod, "Connection string builder without owner callbacks");
}

TConnectionStringBuilder::~TConnectionStringBuilder() = default;

namespace {

// Names to keywords: by priority, the first registered among equals.
void IndexNames(TConnectionStringParamTable& table) {
  table.ByName.clear();
  // emplace keeps an entry that is already there, so the walk from priority 4 down to 0 lets the
  // higher priority win a contested name, and list order decides within one priority.
  for (int priority = 4; priority >= 0; --priority)
    for (const TConnectionStringParam* param : table.Params) {
      if (static_cast<int>(param->Priority()) != priority) continue;
      table.ByName.emplace(param->NameUpper(), param);
      for (const WideString& synonym : param->SupportedNamesUpper()) table.ByName.emplace(synonym, param);
    }
}

}  // namespace

std::shared_ptr<const TConnectionStringParamTable> TConnectionStringBuilder::DefineTable() {
  // While FDefining is set, EditableTable directs each registration in DefineParams to this new
  // table and TableChanged does no indexing; the index is built once at the end. The move on
  // return leaves FDefining null, which ends the definition phase.
  FDefining = std::make_shared<TConnectionStringParamTable>();
  DefineParams();
  IndexNames(*FDefining);
  return std::move(FDefining);
}

TConnectionStringParamTable& TConnectionStringBuilder::EditableTable() {
  if (FDefining) return *FDefining;
  // A change after the definition is this builder's own: the shared table is copied first.
  if (FOwnTable == nullptr) {
    // The table owns its parameters, so each one is cloned. Pointers fetched before the first edit
    // refer to the shared table's objects, not to these.
    auto own = std::make_shared<TConnectionStringParamTable>();
    for (const TConnectionStringParam* param : FTable->Params)
      own->Params.Add(std::make_unique<TConnectionStringParam>(*param));
    // Both members now refer to one table: FOwnTable is the writable way in, FTable the one the
    // readers use.
    FOwnTable = own;
    FTable = std::move(own);
  }
  return *FOwnTable;
}

// ByName holds raw pointers into Params, so it has to be rebuilt after a parameter is replaced,
// added or removed.
void TConnectionStringBuilder::TableChanged(TConnectionStringParamTable& table) {
  if (&table != FDefining.get()) IndexNames(table);
}

void TConnectionStringBuilder::MakeExtBuilder() {
  // The extension gets the same two callbacks, so both builders read and write the properties of
  // one owner.
  if (FExtStringBuilderClass) FExtStringBuilder = FExtStringBuilderClass(FGetPropMethod, FSetPropMethod);
}

void TConnectionStringBuilder::SetExtStringBuilderClass(TConnectionStringBuilderClass value) {
  if (value == FExtStringBuilderClass) return;
  DropExtBuilder();
  FExtStringBuilderClass = value;
  MakeExtBuilder();
}

void TConnectionStringBuilder::RegisterParam(TConnectionStringParamPriotity priority, WideStringView name,
                                             std::vector<WideString> supportedNames, int code, VarType dataType,
                                             Variant defaultValue, TEnumTypeInfo typeInfo, WideStringView enumPrefix) {
  // The skip values are passed as Null, so for such a parameter WriteParam leaves out the default
  // alone.
  RegisterParam(std::make_unique<TConnectionStringParam>(priority, name, std::move(supportedNames), code, dataType,
                                                         std::move(defaultValue), Variant::Null(),
                                                         std::move(typeInfo), enumPrefix));
}

void TConnectionStringBuilder::RegisterParam(std::unique_ptr<TConnectionStringParam> param) {
  TConnectionStringParamTable& table = EditableTable();
  ObjectList<TConnectionStringParam>& list = table.Params;
  // A code that is already registered is replaced in its old position, which keeps its place in
  // the written text and in ties between equal priorities. This lets a later registration redefine
  // an earlier one.
  int i = list.Count() - 1;
  while (i >= 0 && list[i]->Code() != param->Code()) --i;
  if (i >= 0)
    list.SetItem(i, std::move(param));
  else
    list.Add(std::move(param));
  TableChanged(table);
}

void TConnectionStringBuilder::DeleteParam(int code) {
  TConnectionStringParamTable& table = EditableTable();
  ObjectList<TConnectionStringParam>& list = table.Params;
  for (int i = 0; i < list.Count(); ++i) {
    // Only the first entry with the code goes; the return follows at once because the deletion
    // shifts the positions behind it.
    if (list[i]->Code() == code) {
      list.Delete(i);
      TableChanged(table);
      return;
    }
  }
}

// The pointers are borrowed: the tables keep ownership, and an edit that replaces or deletes a
// parameter ends the use of its pointer. The extension's parameters come last.
std::vector<TConnectionStringParam*> TConnectionStringBuilder::GetFullParamList() const {
  std::vector<TConnectionStringParam*> list(ParamList().begin(), ParamList().end());
  if (FExtStringBuilder) {
    const auto ext = FExtStringBuilder->GetFullParamList();
    list.insert(list.end(), ext.begin(), ext.end());
  }
  return list;
}

// Searches from the newest entry back, and asks the extension only when this builder has no such
// code.
TConnectionStringParam* TConnectionStringBuilder::FindParamByCode(int code) const {
  const ObjectList<TConnectionStringParam>& list = ParamList();
  for (int i = list.Count() - 1; i >= 0; --i)
    if (list[i]->Code() == code) return list[i];
  return FExtStringBuilder ? FExtStringBuilder->FindParamByCode(code) : nullptr;
}

// Takes the first match in list order and does not look at priorities; ReadParams resolves names
// through the index, where priority decides.
TConnectionStringParam* TConnectionStringBuilder::FindParamByName(WideStringView name) const {
  const WideString upper = AsciiUpperCase(name);
  for (TConnectionStringParam* param : ParamList())
    if (param->CheckName(upper)) return param;
  return FExtStringBuilder ? FExtStringBuilder->FindParamByName(name) : nullptr;
}

bool TConnectionStringBuilder::NameInList(const std::vector<WideString>& names, WideStringView name) {
  for (const auto& n : names)
    if (SameTextAscii(n, name)) return true;
  return false;
}

bool TConnectionStringBuilder::ValueNeedsQuoting(WideStringView value) {
  if (value.empty()) return false;
  if (value.front() <= u' ' || value.back() <= u' ') return true;
  if (value.find(u"/*") != WideStringView::npos) return true;
  for (const char16_t c : value)
    if (c < u' ' || c == u';' || c == u'\'' || c == u'"' || c == u'{' || c == u'}') return true;
  return false;
}

void TConnectionStringBuilder::AppendNameValue(WideString& connectionString, WideStringView name,
                                               WideStringView value) {
  // The worst case is every value character being a doubled "}", plus the four characters ";",
  // "=", "{" and "}". With that room taken beforehand, the appends need not move a text that may
  // hold a password.
  ReserveWiped(connectionString, name.size() + 2 * value.size() + 4);
  if (!connectionString.empty()) connectionString += u';';
  connectionString.append(name).append(u"=");
  if (!ValueNeedsQuoting(value)) {
    connectionString.append(value);
    return;
  }
  // The value a;b} becomes {a;b}}}: its own brace is doubled and the last one closes the form,
  // just as ReadBracedValue expects.
  connectionString += u'{';
  for (const char16_t c : value) {
    connectionString += c;
    if (c == u'}') connectionString += u'}';
  }
  connectionString += u'}';
}

// Splits the text into pairs in text order without asking whether a name is known. A segment
// without "=" is kept as a name with an empty value.
std::unique_ptr<TStrValueStringList> TConnectionStringBuilder::Parse(WideStringView value, bool allowDuplicate) const {
  auto list = std::make_unique<TStrValueStringList>();
  WideString text = Trim(value);
  TWipeTextsOnExit wipeText{&text};
  // Blanks, quoted runs and "/*...*/" come back as lexemes, so the raw text
  // between two delimiters is kept as written. "//" is no comment here, and
  // no word is a keyword (a value's "and" stays as it is).
  TParser lexer(text);
  lexer.SetOmitBlank(false);
  lexer.SetQuotedString(true);
  lexer.SetOmitInlineComment(true);
  lexer.SetOmitKeywords(true);
  // Declared after the lexer and the text guard, so it runs first on the way out, while the lexer
  // still exists.
  struct TWipeLexer {
    TParser& Lexer;
    ~TWipeLexer() { Lexer.Wipe(); }
  } wipeLexer{lexer};
  // Reads lexemes up to ";" or the end (and "=" when `stopAtEqual`); returns
  // the delimiter's code and where the run ends.
  auto scan = [&lexer, &text](bool stopAtEqual, size_t& end) {
    for (;;) {
      const int code = lexer.GetNextToken();
      if (code == lcEnd || code == lxSemicolon || (stopAtEqual && code == lxEqual)) {
        end = code == lcEnd ? text.size() : lexer.LexemPos();
        return code;
      }
    }
  };

  // Keys seen, upper-cased: a duplicate is found without a search of the list.
  std::unordered_set<WideString> seen;
  bool atEnd = text.empty();
  while (!atEnd) {
    // CurrPos is already past the last delimiter, while `scan` reports the position of the
    // delimiter itself, so the substring leaves it out.
    const size_t nameStart = lexer.CurrPos();
    size_t nameEnd;
    // Only the name scan stops at "="; the value scan further down ignores it, so "a=b=c" gives
    // the name a and the value b=c.
    int delimiter = scan(true, nameEnd);
    const WideString name = Trim(WideStringView(text).substr(nameStart, nameEnd - nameStart));
    WideString paramValue;
    TWipeTextsOnExit wipeValue{&paramValue};
    bool quoted = false;
    if (delimiter == lxEqual) {
      if (name.empty()) throw EConnectionStringError(u"Connection parameter name missing");
      size_t next;
      // The brace form is tried on the raw text before the lexer reads on, because a ";" or a
      // quote inside the braces must not act as a delimiter. The lexer is then moved behind what
      // was read.
      if (ReadBracedValue(text, lexer.CurrPos(), paramValue, next, atEnd)) {
        quoted = true;
        lexer.SkipTo(static_cast<int>(next));
      } else {
        const size_t valueStart = lexer.CurrPos();
        size_t valueEnd;
        delimiter = scan(false, valueEnd);
        atEnd = delimiter == lcEnd;
        paramValue = Trim(WideStringView(text).substr(valueStart, valueEnd - valueStart));
        // The size test keeps a lone quote from counting as both the opening and the closing one.
        // Blanks just inside the quotes are trimmed as well.
        if (paramValue.size() >= 2 && paramValue.front() == u'"' && paramValue.back() == u'"') {
          WideString inner = Trim(WideStringView(paramValue).substr(1, paramValue.size() - 2));
          // Overwritten before the swap, because `inner` takes over this buffer and frees it
          // without wiping.
          WipeText(paramValue);
          paramValue.swap(inner);
          quoted = true;
        }
      }
    } else {
      // Must be set before the `continue`, which goes straight to the loop test; otherwise an
      // empty last segment would not end the loop.
      atEnd = delimiter == lcEnd;
      if (name.empty()) continue;  // an empty segment such as ";;"
    }
    ValidateParamValue(name, paramValue, quoted);
    // With duplicates allowed the test stops at its first half and `seen` stays empty.
    if (!allowDuplicate && !seen.insert(AsciiUpperCase(name)).second)
      throw EConnectionStringError(ConnectionStringErrorText("Connection parameter cannot be added twice: %s", name));
    list->Add(name, paramValue);
  }
  return list;
}

Variant TConnectionStringBuilder::ReadOwnerValue(const TConnectionStringParam& param) {
  return FGetPropMethod(param.Code());
}

void TConnectionStringBuilder::WriteOwnerValue(const TConnectionStringParam& param, const Variant& value) {
  FSetPropMethod(param.Code(), value);
}

WideString TConnectionStringBuilder::ValueToText(const TConnectionStringParam& param, const Variant& value) const {
  return param.GetAsString(value);
}

// Shows the keyword as the text spelt it and adds the parameter's own name if that differs: a
// synonym "uid" of "User Name" gives "uid=x (User Name)".
WideString InvalidParamValueText(WideStringView keyword, WideStringView name, WideStringView value) {
  WideString text = u"Invalid connection parameter value: ";
  text.append(keyword).append(u"=").append(value);
  if (!SameTextAscii(keyword, name)) text.append(u" (").append(name).append(u")");
  return text;
}

Variant TConnectionStringBuilder::TextToValue(const TConnectionStringParam& param, WideStringView text) const {
  return param.GetAsVariant(text);
}

// Errors from the conversion and from the owner's setter are both caught here, so either one is
// reported with the keyword it belongs to.
void TConnectionStringBuilder::ReadParam(const TConnectionStringParam& param, WideStringView keyword,
                                         WideStringView value) {
  try {
    Variant variant = TextToValue(param, value);
    TWipeVariantOnExit wipe{variant};
    WriteOwnerValue(param, variant);
  } catch (const EConnectionStringError&) {
    // Passed on unchanged so that it is not wrapped a second time; this handler has to stand
    // before the general one.
    throw;
  } catch (const EAssertionFailed&) {
    throw;  // the driver's fault, not the value's
  } catch (const Exception& e) {
    throw EConnectionStringError(InvalidParamValueText(keyword, param.Name(), value) + u"; " + e.Message());
  }
}

void TConnectionStringBuilder::ReadParams(TStrValueStringList& paramStrList) {
  // A pair goes to the keyword of the highest priority that takes its name
  // (the first registered among equals); pairs are read by priority, then in
  // text order. One look-up per pair keeps a long text linear.
  const auto& byName = FTable->ByName;
  std::vector<std::pair<const TConnectionStringParam*, int>> matches;
  // Runs parallel to the list. Unmarked pairs stay in it for the extension and for
  // ReadUnknownParams.
  std::vector<bool> taken(static_cast<size_t>(paramStrList.Count()), false);
  for (int i = 0; i < paramStrList.Count(); ++i) {
    const auto it = byName.find(AsciiUpperCase(paramStrList.GetKey(i)));
    if (it == byName.end()) continue;
    matches.emplace_back(it->second, i);
    // Marked even if IsParamSkipped later keeps the value from being written, so a skipped keyword
    // is not reported as unknown.
    taken[static_cast<size_t>(i)] = true;
  }
  // The sort must be stable: for "a=1;a=2" both pairs have the same priority, are written in text
  // order, and the last value stands.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const auto& a, const auto& b) { return a.first->Priority() > b.first->Priority(); });
  for (const auto& [param, index] : matches)
    if (!IsParamSkipped(param->Code()))
      ReadParam(*param, paramStrList.GetKey(index), paramStrList.GetValue(index));
  // The stored indexes hold only until DeleteMarked removes entries, so wiping comes first. If a
  // read throws, the guard in ApplyConnectionText wipes the values instead.
  for (const auto& [param, index] : matches) paramStrList.WipeValue(index);
  paramStrList.DeleteMarked(taken);
}

void TConnectionStringBuilder::ReadUnknownParams(TStrValueStringList& paramStrList) {
  std::vector<bool> taken(static_cast<size_t>(paramStrList.Count()), false);
  for (int i = 0; i < paramStrList.Count(); ++i) {
    // True from ReadUnknownParam means that the pair is used up; a refused pair stays in the list
    // for the next taker.
    taken[static_cast<size_t>(i)] = ReadUnknownParam(paramStrList.GetKey(i), paramStrList.GetValue(i));
    if (taken[static_cast<size_t>(i)]) paramStrList.WipeValue(i);
  }
  paramStrList.DeleteMarked(taken);
}

// Known keywords of both builders go before either unknown-name hook, so a hook cannot claim a
// name that the extension knows. The unknown-name error comes after the other pairs were written
// to the owner, which is why SetConnectionString has to restore the old text.
void TConnectionStringBuilder::ApplyConnectionText(WideStringView text) {
  const auto list = Parse(text, true);
  TWipeListOnExit wipe{*list};
  ReadParams(*list);
  if (FExtStringBuilder) FExtStringBuilder->ReadParams(*list);
  ReadUnknownParams(*list);
  if (FExtStringBuilder) FExtStringBuilder->ReadUnknownParams(*list);
  if (list->Count() > 0)
    throw EConnectionStringError(ConnectionStringErrorText("Connection parameter name is unknown: %s", list->GetKey(0)));
}

// A Null default means that there is none: the owner's present value of such a parameter is left
// alone.
void TConnectionStringBuilder::ResetToDefaults() {
  for (const TConnectionStringParam* param : ParamList())
    if (!param->DefaultValue().IsNull()) WriteOwnerValue(*param, param->DefaultValue());
}

void TConnectionStringBuilder::WriteParam(WideString& connectionString, const TConnectionStringParam& param) {
  Variant value = ReadOwnerValue(param);
  TWipeVariantOnExit wipeValue{value};
  if (value.IsNull()) return;
  // For the other kinds an empty value has no text form. A string parameter is not stopped here,
  // since an empty string can differ from its default.
  if (param.DataType() != varString && (value.IsEmpty() || (value.IsString() && value.AsString().empty()))) return;
  // The default is never written: a value that is the default itself needs no text.
  if (!param.DefaultValue().IsNull() && value == param.DefaultValue()) return;
  WideString text = ValueToText(param, value);
  TWipeTextsOnExit wipeText{&text};
  bool write = true;
  if (!param.DefaultValue().IsNull()) {
    const Variant& skip = param.SkipValues();
    // Compared again as text, because the types may differ: for an integer parameter the string
    // "15" and a default of 15 both read 15. The skip values count only for a parameter that has a
    // default.
    if (text == ValueToText(param, param.DefaultValue())) {
      write = false;
    } else if (skip.IsArray()) {
      for (const Variant& item : skip.Array()->Items)
        if (text == ValueToText(param, item)) write = false;
    } else if (!skip.IsNull()) {
      write = text != ValueToText(param, skip);
    }
  }
  if (write) AppendNameValue(connectionString, param.Name(), text);
}

// Writes from priority 4 down to 0 and in list order within each, the order in which ReadParams
// applies the pairs.
void TConnectionStringBuilder::WriteParams(WideString& connectionString) {
  for (int priority = 4; priority >= 0; --priority)
    for (const TConnectionStringParam* param : ParamList())
      if (static_cast<int>(param->Priority()) == priority && !IsParamSkipped(param->Code()))
        WriteParam(connectionString, *param);
}

// The result may contain a password and is not wiped here; that is up to the caller, as
// SetConnectionString does with its copy.
WideString TConnectionStringBuilder::ConnectionString() {
  WideString text;
  WriteParams(text);
  if (FExtStringBuilder) FExtStringBuilder->WriteParams(text);
  WriteUnknownParams(text);
  if (FExtStringBuilder) FExtStringBuilder->WriteUnknownParams(text);
  return text;
}

// The reset comes first because a written text leaves out defaults: a keyword missing from the
// text has to mean its default, not the value set earlier.
void TConnectionStringBuilder::AssignConnectionString(WideStringView text) {
  ResetToDefaults();
  if (FExtStringBuilder) FExtStringBuilder->ResetToDefaults();
  ApplyConnectionText(text);
}

void TConnectionStringBuilder::SetConnectionString(WideStringView text) {
  WideString previous = ConnectionString();
  TWipeTextsOnExit wipe{&previous};
  // An unchanged text returns before any property is written, so the owner's setters are not
  // called.
  if (text == previous) return;
  try {
    AssignConnectionString(text);
  } catch (...) {
    try {
      AssignConnectionString(previous);
    } catch (...) {
      // The first error is the one to report.
    }
    // The inner handler is finished by now, so this rethrows the error of the new text even if the
    // restore failed too.
    throw;
  }
}

}  // namespace tarnell
