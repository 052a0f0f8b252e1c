// Writes the changes of a record set back to its table: the glue between
// the record cache's editing (NotifyAppend/NotifyUpdate/NotifyDelete outside
// cached updates, the apply handler of ApplyUpdates inside) and the
// update-SQL generator. Each change becomes one generated statement run on
// the record set's connection with the record's values bound to its markers.
//
// - A statement that should change one row and changes none fails with a
//   clear error: the row was changed or deleted since it was read. The
//   caller's edit is kept (the cache changes only after a successful write;
//   a cached change stays pending).
// - Without a unique key (no key fields, no identity) every column but the
//   large values finds the row, so identical rows match together: such an
//   UPDATE or DELETE runs under a savepoint (in autocommit mode in a
//   transaction of its own) and is rolled back unless exactly one row
//   changed.
// - An UPDATE that changes no value sends no statement: the row is read (by
//   a reader of the factory) by the old values its condition would compare,
//   and the change fails like one that matched no row (or several) unless
//   it finds exactly one: an update is a claim that the row holds its values.
// - The rows a statement changed come from its count output where the
//   dialect writes one (a session under SET NOCOUNT ON sends no counts),
//   else from the count its answer gave; an unknown count is no count of one.
// - An INSERT's output parameters (the identity value) come back into the
//   record; with a reader factory the written row is then re-read, so values
//   the server set (defaults, row versions, computed columns) reach the
//   record too. The re-read finds the row by what the statement wrote
//   (GenerateWrittenRowSQL); one it cannot single out keeps the record as
//   written: the write is told by its count.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/RwSQLGenerator.h"

namespace tarnell {

class TRecordWriter {
 public:
  // A new record set of the dialect, for re-reading written rows.
  using TReaderFactory = std::function<std::unique_ptr<TKdRecordSet>()>;

  // The generator must use a TRecordSetGeneratorService.
  TRecordWriter(TKdRecordSet& recordSet, TRwSQLGenerator& generator, TReaderFactory readerFactory = {});
  ~TRecordWriter();
  TRecordWriter(const TRecordWriter&) = delete;
  TRecordWriter& operator=(const TRecordWriter&) = delete;

  // Takes the record set's change events and apply handler.
  void Attach();
  // Writes one change: newBuf holds the values to write, oldBuf those the
  // row had when it was read (both the record for an insert or delete).
  void WriteRecord(TUpdateRecKind kind, void* newBuf, void* oldBuf);

 private:
  // Gives the command's parameters (one per marker, in text order) the
  // values of their fields: old ones from oldBuf, new ones from newBuf.
  void BindParams(TKdCommand& command, const TRwParamsInfo& info, void* newBuf, void* oldBuf);
  void Write(TUpdateRecKind kind, void* newBuf, void* oldBuf);
  void Run(TUpdateRecKind kind, bool keyless, const TRwParamsInfo& info);
  // The rows the statement changed: its row-count output where it has one
  // (the session may send no counts), else the count its answer gave.
  int64_t RowsChanged(const TRwParamsInfo& info) const;
  // The command's parameter at the marker's place.
  TParamDesc* ParamAt(const TRwParamsInfo& info, const TRwParamInfo& marker) const;
  void ReadOutputs(const TRwParamsInfo& info, void* newBuf);
  // The written row read back into newBuf: the values the server gave it.
  void Reread(TUpdateRecKind kind, void* newBuf);
  // A read-back row's values by field (none for a null).
  using TWrittenValues = std::vector<std::pair<TFieldDesc*, std::optional<Variant>>>;
  TWrittenValues WrittenValues(TKdRecordSet& reader, void* row) const;
  // Runs the SELECT `sql`, its markers' values from `rec`: the rows it gave,
  // the first handed to `takeFirst`.
  int64_t ReadRows(const WideString& sql, const TRwParamsInfo& info, void* rec,
                   const std::function<void(TKdRecordSet&, void*)>& takeFirst = {});
  // The check of an update that changes no value (GenerateRowCheckSQL).
  void CheckRowAsRead(void* oldBuf);
  // The failure of a change that found `rows` rows where it wanted one.
  [[noreturn]] static void RefuseRowsFound(int64_t rows);
  // A break (a cancel, the time-out) came while the change's requests ran:
  // the ones not sent yet do not go (TKdCommand::BreakCame).
  bool Stopped() const;

  TKdRecordSet& FRecordSet;
  TRwSQLGenerator& FGenerator;
  TReaderFactory FReaderFactory;
  std::unique_ptr<TKdCommand> FCommand;
};

}  // namespace tarnell
