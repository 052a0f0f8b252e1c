// The statement of a SQL Server connection: its record set is the TDS one,
// and the further results of a batch are reached through it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "odbc/ODBCStatement.h"

namespace tarnell {

class TTDS7RecordSet;

class TODBCMSSQLStatement : public TODBCStatement {
 public:
  explicit TODBCMSSQLStatement(TODBCConnection* owner);

  // Closes the current result keeping the batch's later ones, then reads on
  // to the next result: a result set, or the count of a statement without
  // rows (each such statement of a batch is a result of its own; a
  // procedure's statements are not). After the last result the output
  // parameters are written again: a batch sends them at its end, behind its
  // results.
  bool HasNextResult() override;
  void OpenNext() override;
  // Only a parameter array or a data-modifying statement is prepared on the
  // server: a single SELECT or procedure call runs unprepared each time.
  bool AllowToPrepare() override;
  bool HoldsSession() const override;

 protected:
  // Decimals travel as FMTBCD values, never as BCD.
  void InitRecordSetProps() override;
  TSQLState CancelledState(bool batch) override;
  bool RequestCutShort() const override;
  bool TakeCountResult() override;
  void DropPendingResults() override;
  // The T-SQL generator; row versions are checked, so a row changed since it was read is not overwritten.
  std::unique_ptr<TRwSQLGenerator> CreateSQLGenerator() override;
  std::unique_ptr<TKdRecordSet> CreateReaderRecordSet() override;
  // sp_describe_undeclared_parameters (through a command of its own) for the marker.
  void DescribeParamByServer(int index, TIPDesc& ipd) override;
  void ForgetServerParams() override;

 private:
  // The server's description of one marker; dtUnknown where it has none.
  struct TServerParam {
    uint16_t DataType;
    uint16_t SubDataType;
    int32_t Size;
    int32_t Scale;
  };
  TTDS7RecordSet& TDSRecordSet() const;
  // Runs `step` of the move to the next result with the record set told so
  // (propOpenNext): a close reads the current result only, an open takes the
  // new result's own columns (a prepared statement's were described for
  // another). A lost link met on the way is kept.
  void MovingToNextResult(const std::function<void()>& step);
  // Inside a failure of the move to the next result: a link lost (a reply
  // cut short among the causes) fails every later move with the loss until
  // the statement closes or runs again.
  void KeepLinkLoss();
  // Asks the server once per text for every marker's description.
  void ReadServerParams();
  std::vector<TServerParam> FServerParams;
  bool FServerParamsRead = false;
};

}  // namespace tarnell
