// The text of one batch of a parameter array: an INSERT with one VALUES group
// per row, or the statement repeated per row.
#pragma once

#include "core/KdCommand.h"
#include "core/ParamDesc.h"

namespace tarnell {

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
