#include "core/SQLInfo.h"

namespace tarnell {

namespace {

bool IsAsciiLetterOfCase(char16_t c, TIdentCase identCase) {
  const bool upper = c >= u'A' && c <= u'Z', lower = c >= u'a' && c <= u'z';
  switch (identCase) {
    case TIdentCase::icUpper: return upper;
    case TIdentCase::icLower: return lower;
    default: return upper || lower;
  }
}

// `text` with every `c` doubled, or with every doubled `c` made single again.
WideString Doubled(WideStringView text, char16_t c) {
  WideString out;
  out.reserve(text.size() + 2);
  for (const char16_t x : text) {
    out += x;
    if (x == c) out += c;
  }
  return out;
}

WideString Undoubled(WideStringView text, char16_t c) {
  WideString out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == c && i + 1 < text.size() && text[i + 1] == c) ++i;
  }
  return out;
}

}  // namespace

bool TSQLInfo::LeadCharNeedsQuotes(char16_t c, TIdentCase identCase) const {
  return !IsAsciiLetterOfCase(c, identCase);
}

bool TSQLInfo::InnerCharNeedsQuotes(char16_t c, TIdentCase identCase) const {
  return !(c == u'$' || c == u'_' || (c >= u'0' && c <= u'9') || IsAsciiLetterOfCase(c, identCase));
}

bool TSQLInfo::IsQuotedBy(WideStringView value, char16_t leftQ, char16_t rightQ) {
  if (value.size() < 2 || value.front() != leftQ || value.back() != rightQ) return false;
  const WideStringView inner = value.substr(1, value.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != rightQ) continue;
    if (i + 1 >= inner.size() || inner[i + 1] != rightQ) return false;
    ++i;
  }
  return true;
}

bool TSQLInfo::IsQuoted(WideStringView value) const { return IsQuotedBy(value, LeftQuote(), RightQuote()); }

WideString TSQLInfo::Quote(WideStringView value, char16_t leftQ, char16_t rightQ) const {
  if (IsQuoted(value)) return WideString(value);
  return leftQ + Doubled(value, rightQ) + rightQ;
}

WideString TSQLInfo::UnQuote(WideStringView value) const {
  if (!IsQuoted(value)) return WideString(value);
  return Undoubled(value.substr(1, value.size() - 2), value.back());
}

bool TSQLInfo::QuotesNeeded(WideStringView value) const {
  if (value.empty()) return false;
  const TIdentCase identCase = IdentCase();
  if (LeadCharNeedsQuotes(value[0], identCase)) return true;
  for (size_t i = 1; i < value.size(); ++i)
    if (InnerCharNeedsQuotes(value[i], identCase)) return true;
  return false;
}

WideString TSQLInfo::QuoteIfNeed(WideStringView value) const {
  return QuotesNeeded(value) ? Quote(value) : WideString(value);
}

WideString TSQLInfo::ToStringConst(WideStringView value) { return u'\'' + Doubled(value, u'\'') + u'\''; }

void TSQLInfo::SplitObjectName(WideStringView name, TSQLObjectInfo& info) const {
  info.Name.clear();
  info.Schema.clear();
  info.Catalog.clear();
  info.DBLink.clear();
  WideString* parts[] = {&info.Name, &info.Schema, &info.Catalog};
  size_t part = 0;
  bool quoted = false;
  size_t end = name.size();  // the part runs from after a separator to here
  for (size_t i = name.size(); i-- > 0 && part < 3;) {
    const char16_t c = name[i];
    if (!quoted && c == RightQuote()) {
      quoted = true;
    } else if (quoted && c == LeftQuote()) {
      quoted = false;
    } else if (!quoted && c == u'.') {
      *parts[part++] = WideString(name.substr(i + 1, end - i - 1));
      end = i;
      continue;
    }
    if (i == 0) *parts[part++] = WideString(name.substr(0, end));
  }
}

}  // namespace tarnell
