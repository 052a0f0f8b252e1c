/*
 * Builds the SQL text that runs several parameter sets at once. The constructor of TMSSQLBatchText
 * locates the markers in the trimmed statement and cuts it into head, repeated segments, separator
 * and tail; Build then only joins these pieces for a given number of sets. The static helpers make
 * such an object for one call.
 */
#include "sqlserver/MSCommandHelper.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tarnell {

namespace {

struct Markers {
  // A view into the caller's statement, valid only while that text lives.
  WideStringView Text;  // the statement, trimmed
  std::vector<std::pair<size_t, size_t>> Spans;  // 0-based [start, end) of each marker in Text
};

bool IsBlank(char16_t c) { return c <= u' '; }

Markers FindMarkers(WideStringView sql, const TRwParamsInfo& info) {
  size_t begin = 0, end = sql.size();
  while (begin < end && IsBlank(sql[begin])) ++begin;
  while (end > begin && IsBlank(sql[end - 1])) --end;
  Markers m{sql.substr(begin, end - begin), {}};
  // Positions are 1-based in the untrimmed text; markers outside it are dropped.
  for (int i = 0; i < info.Count(); ++i) {
    const TRwParamInfo& p = info.Items(i);
    // With "  f(?)" two blanks are trimmed and the marker's StartPosition is 5, so start is 5 - 1
    // - 2 = 2. Signed arithmetic lets a position before the trimmed text turn negative and be
    // dropped below.
    const int64_t start = int64_t{p.StartPosition} - 1 - static_cast<int64_t>(begin);
    const int64_t stop = int64_t{p.EndPosition} - 1 - static_cast<int64_t>(begin);
    if (start < 0 || stop < start || stop > static_cast<int64_t>(m.Text.size())) continue;
    m.Spans.emplace_back(static_cast<size_t>(start), static_cast<size_t>(stop));
  }
  return m;
}

// The parentheses that enclose every marker most closely: the VALUES group,
// even when a marker stands inside a function call of its own ("f(?)").
// Parentheses inside quoted strings and names do not count.
bool FindValuesGroup(const Markers& m, size_t& open, size_t& close) {
  if (m.Spans.empty()) return false;
  const size_t first = m.Spans.front().first;
  const size_t last = m.Spans.back().second;
  std::vector<size_t> opened;
  bool found = false;
  for (size_t i = 0; i < m.Text.size(); ++i) {
    const char16_t c = m.Text[i];
    // Skips to the closing character. A doubled quote as in 'it''s' reads as two adjacent strings,
    // which skips the same text.
    if (c == u'\'' || c == u'"' || c == u'[') {
      const char16_t closing = c == u'[' ? u']' : c;
      const size_t end = m.Text.find(closing, i + 1);
      if (end == WideStringView::npos) break;
      i = end;
    } else if (c == u'(') {
      opened.push_back(i);
    } else if (c == u')' && !opened.empty()) {
      const size_t at = opened.back();
      opened.pop_back();
      // In "INSERT INTO t(a,b) VALUES (f(?),?)" the column list closes before the first marker and
      // f's pair before the last one ends, so only the VALUES pair passes.
      if (at < first && i >= last && (!found || at > open)) {
        open = at;
        close = i;
        found = true;
      }
    }
  }
  return found;
}

// The text from `from` to `to` cut at its markers: one piece more than the markers.
std::vector<WideString> CutAtMarkers(const Markers& m, size_t from, size_t to) {
  // "(?,f(?))" gives "(", ",f(" and "))". The markers themselves are left out, and Build writes a
  // new one between neighbouring pieces.
  std::vector<WideString> pieces;
  size_t at = from;
  for (const auto& [start, stop] : m.Spans) {
    if (start < at || stop > to) continue;
    pieces.emplace_back(m.Text.substr(at, start - at));
    at = stop;
  }
  pieces.emplace_back(m.Text.substr(at, to - at));
  return pieces;
}

}  // namespace

void AppendBatchMarkerName(WideString& out, int32_t number) {
  // Digits by hand, appended at once: this runs for every marker of every chunk.
  char16_t name[12];
  // Filled from the end because the remainder yields the last digit first. Ten digits and the "P"
  // fit into the 12 places, and the do loop writes "0" for zero.
  char16_t* at = name + 12;
  auto value = static_cast<uint32_t>(number);
  do {
    *--at = char16_t(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  *--at = u'P';
  out.append(at, size_t(name + 12 - at));
}

TMSSQLBatchText::TMSSQLBatchText(WideStringView sql, TParsedSQLType parsedSQLType, const TRwParamsInfo& paramsInfo) {
  const Markers m = FindMarkers(sql, paramsInfo);
  FRepeats = parsedSQLType == TParsedSQLType::qtUpdate || parsedSQLType == TParsedSQLType::qtDelete ||
             (parsedSQLType == TParsedSQLType::qtInsert && m.Spans.empty());
  if (FRepeats) {
    FSegments = CutAtMarkers(m, 0, m.Text.size());
    // The semicolon keeps one repetition apart from the next, as FSeparator stays empty here.
    if (m.Text.empty() || m.Text.back() != u';') FSegments.back() += u';';
    FCanBuild = true;
    return;
  }
  size_t open = 0, close = 0;
  FCanBuild = parsedSQLType == TParsedSQLType::qtInsert && FindValuesGroup(m, open, close);
  if (!FCanBuild) {
    FHead = WideString(m.Text);
    // One empty segment keeps FSegments from being empty in any of the three cases.
    FSegments.emplace_back();
    return;
  }
  FHead = WideString(m.Text.substr(0, open));
  // The range includes both parentheses, so for "(?,?)" two rows join as "(?,?),(?,?)" between
  // head and tail.
  FSegments = CutAtMarkers(m, open, close + 1);
  FSeparator = u",";
  FTail = WideString(m.Text.substr(close + 1));
}

WideString TMSSQLBatchText::Build(int iters, bool named) const {
  if (!FCanBuild) return FHead;
  // Eight characters per marker is only an estimate for the reservation; longer names still fit
  // because the text grows.
  size_t repeated = FSeparator.size() + 8 * (FSegments.size() - 1);
  for (const WideString& piece : FSegments) repeated += piece.size();
  WideString out;
  out.reserve(FHead.size() + FTail.size() + size_t(std::max(iters, 0)) * repeated);
  out += FHead;
  // Counts on across rows: two rows of two markers are named @P0 to @P3, so the parameters must be
  // bound row by row in that order.
  int number = 0;
  for (int i = 0; i < iters; ++i) {
    if (i > 0) out += FSeparator;
    out += FSegments.front();
    for (size_t k = 1; k < FSegments.size(); ++k) {
      if (named) {
        out += u'@';
        AppendBatchMarkerName(out, number++);
      } else {
        out += u'?';
      }
      out += FSegments[k];
    }
  }
  out += FTail;
  return out;
}

bool TMSSQLCommandHelper::CanBuildBatch(WideStringView sql, TParsedSQLType parsedSQLType,
                                        const TRwParamsInfo& paramsInfo) {
  return TMSSQLBatchText(sql, parsedSQLType, paramsInfo).CanBuild();
}

WideString TMSSQLCommandHelper::GetBatchSQL(WideStringView sql, TParsedSQLType parsedSQLType, int iters,
                                            const TRwParamsInfo& paramsInfo) {
  return TMSSQLBatchText(sql, parsedSQLType, paramsInfo).Build(iters, false);
}

}  // namespace tarnell
