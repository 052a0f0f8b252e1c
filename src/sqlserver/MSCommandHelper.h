// The text of one batch of a parameter array: an INSERT with one VALUES group
// per row, or the statement repeated per row.
#pragma once

#include <vector>

#include "core/KdCommand.h"
#include "core/ParamDesc.h"

namespace tarnell {

// The batch text of a parameter array cut into pieces once per statement, so
// that the text of a chunk of any size is only joined: what comes before the
// repeated part, the repeated part between its markers, what separates two
// repetitions and what follows.
class TMSSQLBatchText {
 public:
  // `sql` and `paramsInfo` as for TMSSQLCommandHelper::GetBatchSQL.
  TMSSQLBatchText(WideStringView sql, TParsedSQLType parsedSQLType, const TRwParamsInfo& paramsInfo);
  // Whether a chunk has a text of its own (else the statement runs as it is).
  bool CanBuild() const noexcept { return FCanBuild; }
  // Each parameter set is a statement of its own in the chunk (UPDATE,
  // DELETE, an INSERT without markers), not a row of one INSERT.
  bool RepeatsStatement() const noexcept { return FRepeats; }
  // The text of `iters` sets; markers "?" or, `named`, "@P0", "@P1", ... in order.
  WideString Build(int iters, bool named) const;

 private:
  bool FCanBuild = false;
  bool FRepeats = false;
  WideString FHead, FSeparator, FTail;
  std::vector<WideString> FSegments;  // the repeated part around its markers
};

// Appends "P" and `number`: the name of a chunk's marker `number`.
void AppendBatchMarkerName(WideString& out, int32_t number);

class TMSSQLCommandHelper {
 public:
  // The text of one batch of `iters` rows: an INSERT with parameters as one
  // INSERT with a VALUES group per row, an INSERT without, an UPDATE or a
  // DELETE repeated per row; every marker "?". Positions in `paramsInfo` are
  // those of `sql`. Any other kind (or an INSERT whose markers are not inside
  // parentheses, see CanBuildBatch) is answered trimmed and unchanged.
  static WideString GetBatchSQL(WideStringView sql, TParsedSQLType parsedSQLType, int iters,
                                const TRwParamsInfo& paramsInfo);
  // Whether a batch text exists for the statement: false for an INSERT whose
  // markers are not enclosed in parentheses, which must run row by row.
  static bool CanBuildBatch(WideStringView sql, TParsedSQLType parsedSQLType, const TRwParamsInfo& paramsInfo);
};

}  // namespace tarnell
