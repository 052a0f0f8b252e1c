#include "sqlserver/MSCommandHelper.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tarnell {

namespace {

struct Markers {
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
      if (at < first && i >= last && (!found || at > open)) {
        open = at;
        close = i;
        found = true;
      }
    }
  }
  return found;
}

// Text from `from` to `to` with every marker in between as "?".
void AppendWithMarkers(WideString& out, const Markers& m, size_t from, size_t to) {
  size_t at = from;
  for (const auto& [start, stop] : m.Spans) {
    if (start < at || stop > to) continue;
    out.append(m.Text.substr(at, start - at));
    out += u'?';
    at = stop;
  }
  out.append(m.Text.substr(at, to - at));
}

void AppendStatements(WideString& out, const Markers& m, int iters) {
  const bool terminated = !m.Text.empty() && m.Text.back() == u';';
  for (int i = 0; i < iters; ++i) {
    AppendWithMarkers(out, m, 0, m.Text.size());
    if (!terminated) out += u';';
  }
}

}  // namespace

bool TMSSQLCommandHelper::CanBuildBatch(WideStringView sql, TParsedSQLType parsedSQLType,
                                        const TRwParamsInfo& paramsInfo) {
  if (parsedSQLType == TParsedSQLType::qtUpdate || parsedSQLType == TParsedSQLType::qtDelete) return true;
  if (parsedSQLType != TParsedSQLType::qtInsert) return false;
  const Markers m = FindMarkers(sql, paramsInfo);
  size_t open, close;
  return m.Spans.empty() || FindValuesGroup(m, open, close);
}

WideString TMSSQLCommandHelper::GetBatchSQL(WideStringView sql, TParsedSQLType parsedSQLType, int iters,
                                            const TRwParamsInfo& paramsInfo) {
  const Markers m = FindMarkers(sql, paramsInfo);
  WideString out;
  switch (parsedSQLType) {
    case TParsedSQLType::qtInsert: {
      if (m.Spans.empty()) {
        out.reserve(static_cast<size_t>(std::max(iters, 0)) * (m.Text.size() + 1));
        AppendStatements(out, m, iters);
        return out;
      }
      size_t open, close;
      if (!FindValuesGroup(m, open, close)) return WideString(m.Text);
      out.reserve(open + static_cast<size_t>(std::max(iters, 0)) * (close - open + 2) + m.Text.size() - close);
      out.append(m.Text.substr(0, open));
      for (int i = 0; i < iters; ++i) {
        if (i > 0) out += u',';
        AppendWithMarkers(out, m, open, close + 1);
      }
      out.append(m.Text.substr(close + 1));
      return out;
    }
    case TParsedSQLType::qtUpdate:
    case TParsedSQLType::qtDelete:
      out.reserve(static_cast<size_t>(std::max(iters, 0)) * (m.Text.size() + 1));
      AppendStatements(out, m, iters);
      return out;
    default:
      return WideString(m.Text);
  }
}

}  // namespace tarnell
