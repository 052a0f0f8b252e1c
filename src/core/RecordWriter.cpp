#include "core/RecordWriter.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/DataTypeCodes.h"
#include "core/KdConnection.h"
#include "core/KdProps.h"
#include "core/KdTransaction.h"
#include "core/RecordBuffer.h"

namespace tarnell {

namespace {

TStatementType StatementOf(TUpdateRecKind kind) {
  switch (kind) {
    case TUpdateRecKind::ukInsert: return TStatementType::_stInsert;
    case TUpdateRecKind::ukDelete: return TStatementType::_stDelete;
    case TUpdateRecKind::ukUpdate: break;
  }
  return TStatementType::_stUpdate;
}

}  // namespace

TRecordWriter::TRecordWriter(TKdRecordSet& recordSet, TRwSQLGenerator& generator, TReaderFactory readerFactory)
    : FRecordSet(recordSet), FGenerator(generator), FReaderFactory(std::move(readerFactory)) {
  KD_ASSERT(dynamic_cast<TRecordSetGeneratorService*>(&generator.Service()) != nullptr,
            "The writer's generator reads the record set's buffers");
  FGenerator.SetIRecordSet(&recordSet);
}

TRecordWriter::~TRecordWriter() = default;

void TRecordWriter::Attach() {
  FRecordSet.OnAppend = [this](void* recBuf) { WriteRecord(TUpdateRecKind::ukInsert, recBuf, recBuf); };
  FRecordSet.OnUpdate = [this](void* recBuf) {
    const TRecBufPtr old = NewRecBuf(FRecordSet);
    FRecordSet.GetRecord(old.get());  // the cache still holds the row as it was read
    WriteRecord(TUpdateRecKind::ukUpdate, recBuf, old.get());
  };
  FRecordSet.OnDelete = [this] {
    const TRecBufPtr row = NewRecBuf(FRecordSet);
    FRecordSet.GetRecord(row.get());
    WriteRecord(TUpdateRecKind::ukDelete, row.get(), row.get());
  };
  FRecordSet.OnApplyRecord = [this](TUpdateRecKind kind, TUpdateRecAction& action, bool) {
    WriteRecord(kind, FRecordSet.NewCacheRecBuf(), FRecordSet.OldCacheRecBuf());
    action = TUpdateRecAction::urApplied;
  };
}

void TRecordWriter::WriteRecord(TUpdateRecKind kind, void* newBuf, void* oldBuf) {
  // The change's requests (its transaction's too, and the re-read) are the
  // statement's, under its time-out and cancel. A break fails the change only
  // where it stopped one of them: a change the server answered whole before
  // it saw the attention is done, and told so.
  if (TKdCommand* command = FRecordSet.GetCommand()) {
    command->RunForStatement([&] { Write(kind, newBuf, oldBuf); }, TStatementPart::spEnding);
    return;
  }
  Write(kind, newBuf, oldBuf);
}

bool TRecordWriter::Stopped() const {
  const TKdCommand* command = FRecordSet.GetCommand();
  return command != nullptr && command->BreakCame();
}

void TRecordWriter::Write(TUpdateRecKind kind, void* newBuf, void* oldBuf) {
  void* const savedNew = FRecordSet.NewCacheRecBuf();
  void* const savedOld = FRecordSet.OldCacheRecBuf();
  FRecordSet.SetCacheRecBuf(newBuf, oldBuf);
  try {
    if (!FRecordSet.UpdatingTableInfo()) throw Exception("The record set has no table to write its changes to");
    TRwParamsInfo info;
    const WideString sql = FGenerator.GenerateSQL(info, StatementOf(kind), true);
    // An update that changes no value still claims the row holds its values:
    // the row is read by its old values, as the update's condition would find it.
    if (sql.empty()) CheckRowAsRead(oldBuf);
    if (!sql.empty()) {
      const bool keyless = kind != TUpdateRecKind::ukInsert && FRecordSet.GetKeyFieldDescs().empty() &&
                           !FRecordSet.IdentityField();
      if (!FCommand) {
        TKdConnection* connection = FRecordSet.GetConnection();
        FCommand = connection->GetCommandClass()();
        FCommand->SetConnection(connection);
      }
      // The last row's statement again keeps its markers: its text is not scanned again.
      if (FCommand->UserSQL() != sql) FCommand->SetSQL(sql);
      BindParams(*FCommand, info, newBuf, oldBuf);
      Run(kind, keyless, info);
      ReadOutputs(info, newBuf);
      // After a break the row stays as written: its re-read does not go, or is stopped.
      if (kind != TUpdateRecKind::ukDelete && FReaderFactory && !Stopped()) {
        try {
          Reread(kind, newBuf);
        } catch (...) {
          if (!Stopped()) throw;
        }
      }
    }
  } catch (...) {
    FRecordSet.SetCacheRecBuf(savedNew, savedOld);
    throw;
  }
  FRecordSet.SetCacheRecBuf(savedNew, savedOld);
}

void TRecordWriter::BindParams(TKdCommand& command, const TRwParamsInfo& info, void* newBuf, void* oldBuf) {
  // The command numbered the markers in text order.
  std::vector<const TRwParamInfo*> markers;
  for (int i = 0; i < info.Count(); ++i) markers.push_back(&info.Items(i));
  std::sort(markers.begin(), markers.end(), [&](const TRwParamInfo* a, const TRwParamInfo* b) {
    return FGenerator.GetParamOffset(*a) + a->StartPosition < FGenerator.GetParamOffset(*b) + b->StartPosition;
  });
  TParamDescs& params = command.Params();
  KD_ASSERT(params.Count() == int(markers.size()), "The statement's markers and parameters differ");
  for (size_t i = 0; i < markers.size(); ++i) {
    const TRwParamInfo& marker = *markers[i];
    TParamDesc* param = params[int(i)];
    if (marker.RowCount) {
      param->SetDataType(dtInt32);
      param->SetParamType(marker.ParamType);
      param->SetNull(true);
      continue;
    }
    TKdFieldDesc& field = *marker.FieldDesc;
    void* rec = marker.Old ? oldBuf : newBuf;
    param->SetTypeOf(field);
    param->SetParamType(marker.ParamType);
    param->SetEncryptor(field.Encryptor);
    if (FRecordSet.GetNull(field, rec)) {
      param->SetNull(true);
    } else if (field.IsBlob()) {
      param->SetObject(FRecordSet.GetBlob(field, rec));
      param->SetNull(false);
    } else {
      Variant value;
      FRecordSet.GetFieldAsVariant(field, rec, value);
      param->SetFieldValue(value);
    }
  }
}

void TRecordWriter::Run(TUpdateRecKind kind, bool keyless, const TRwParamsInfo& info) {
  TKdTransaction* transaction = keyless ? FRecordSet.GetConnection()->GetInternalTransaction() : nullptr;
  WideString savepoint;
  bool started = false;
  auto undo = [&] {
    if (!transaction || !transaction->GetInTransaction()) return;
    if (started) transaction->Rollback();
    else transaction->RollbackToSavepoint(savepoint);
  };
  if (transaction) {
    if (transaction->GetInTransaction()) {
      savepoint = u"SAVEPOINT_ROW";
      transaction->Savepoint(savepoint);
    } else {
      started = true;
      try {
        transaction->StartTransaction();
      } catch (...) {
        // A begin stopped after the server had done it left the transaction open.
        undo();
        throw;
      }
    }
  }
  int64_t rows = 0;
  try {
    FCommand->Execute();
    rows = RowsChanged(info);
  } catch (...) {
    undo();
    throw;
  }
  if (kind != TUpdateRecKind::ukInsert && rows != 1) {
    undo();
    // An unknown count is no count of one; only a transaction can undo what it may have written.
    if (rows < 0)
      throw Exception(transaction ? "The server did not tell how many rows the change matched: it was undone"
                                  : "The server did not tell how many rows the change matched: it may have been written");
    RefuseRowsFound(rows);
  }
  if (!started) return;
  // A break lets no commit go: the change is undone as one the break
  // stopped (the rollback, which cannot go either, gives the session up).
  if (Stopped()) {
    undo();
    throw Exception("Operation cancelled");
  }
  transaction->Commit();
}

void TRecordWriter::RefuseRowsFound(int64_t rows) {
  if (rows == 0)
    throw Exception("The row was not found: it was changed or deleted since it was read, and nothing was written");
  throw Exception("The row has no unique key and " + std::to_string(rows) +
                  " rows of the table match it: nothing was changed");
}

int64_t TRecordWriter::ReadRows(const WideString& sql, const TRwParamsInfo& info, void* rec,
                                const std::function<void(TKdRecordSet&, void*)>& takeFirst) {
  std::unique_ptr<TKdRecordSet> reader = FReaderFactory ? FReaderFactory() : nullptr;
  if (!reader) throw Exception("Rows cannot be read back on this connection");
  reader->SetConnection(FRecordSet.GetConnection());
  reader->SetSQL(sql);
  BindParams(*reader->GetCommand(), info, rec, rec);
  reader->Open();
  const TRecBufPtr row = NewRecBuf(*reader);
  int64_t rows = 0;
  for (reader->GetNextRecord(row.get()); !reader->Eof(); reader->GetNextRecord(row.get()))
    if (++rows == 1 && takeFirst) takeFirst(*reader, row.get());
  reader->Close();
  return rows;
}

void TRecordWriter::CheckRowAsRead(void* oldBuf) {
  if (!FReaderFactory) throw Exception("An update that changes no value cannot be checked: nothing was written");
  TRwParamsInfo info;
  const WideString sql = FGenerator.GenerateRowCheckSQL(info);
  const int64_t rows = ReadRows(sql, info, oldBuf);
  if (rows != 1) RefuseRowsFound(rows);
}

TParamDesc* TRecordWriter::ParamAt(const TRwParamsInfo& info, const TRwParamInfo& marker) const {
  // The command numbered the markers in text order.
  const int32_t at = FGenerator.GetParamOffset(marker) + marker.StartPosition;
  int index = 0;
  for (int j = 0; j < info.Count(); ++j)
    if (FGenerator.GetParamOffset(info.Items(j)) + info.Items(j).StartPosition < at) ++index;
  return FCommand->Params()[index];
}

int64_t TRecordWriter::RowsChanged(const TRwParamsInfo& info) const {
  for (int i = 0; i < info.Count(); ++i) {
    if (!info.Items(i).RowCount) continue;
    const TParamDesc* param = ParamAt(info, info.Items(i));
    if (!param->GetNull()) return param->GetValue().AsInt64();
  }
  // The statement's own count, -1 where the server sent none.
  Variant affected;
  return FCommand->GetProp(propRowsAffected, affected) ? affected.AsInt64() : 0;
}

void TRecordWriter::ReadOutputs(const TRwParamsInfo& info, void* newBuf) {
  for (int i = 0; i < info.Count(); ++i) {
    const TRwParamInfo& marker = info.Items(i);
    if (marker.RowCount) continue;
    if (marker.ParamType != TParamDirection::pdInputOutput && marker.ParamType != TParamDirection::pdOutput) continue;
    TParamDesc* param = ParamAt(info, marker);
    if (param->GetNull()) FRecordSet.SetNull(*marker.FieldDesc, newBuf, true);
    else FRecordSet.PutFieldAsVariant(*marker.FieldDesc, newBuf, param->GetValue());
  }
}

void TRecordWriter::Reread(TUpdateRecKind kind, void* newBuf) {
  // Without a key an UPDATE's row is found by every value it compared, and
  // where one of them was the server's to change (a computed column) by the
  // values it wrote alone.
  const TStatementType written = StatementOf(kind);
  WideString tried;
  for (const bool unchangedToo : {true, false}) {
    TRwParamsInfo info;
    const WideString sql = FGenerator.GenerateWrittenRowSQL(info, written, true, unchangedToo);
    if (sql.empty() || sql == tried || !FGenerator.IsUsedIndexNameForFields()) return;
    tried = sql;
    TWrittenValues values;
    const int64_t rows =
        ReadRows(sql, info, newBuf, [&](TKdRecordSet& reader, void* row) { values = WrittenValues(reader, row); });
    // The statement's count said the row was written: a read that cannot
    // single it out (identical rows of a keyless table) leaves its values as written.
    if (rows > 1) return;
    if (rows == 0) continue;
    for (auto& [field, value] : values) {
      if (value) FRecordSet.PutFieldAsVariant(*field, newBuf, *value, true);
      else FRecordSet.SetNull(*field, newBuf, true);
    }
    return;
  }
}

TRecordWriter::TWrittenValues TRecordWriter::WrittenValues(TKdRecordSet& reader, void* row) const {
  TWrittenValues values;
  // The columns are named "_" + the index of the field they belong to.
  for (TFieldDesc* column : reader.Fields()) {
    const int32_t index = TRwSQLGenerator::DecodeFieldIndex(column->Name);
    if (index < 0 || index >= FRecordSet.Fields().Count() || column->IsBlob()) continue;
    std::optional<Variant> value;
    if (!reader.GetNull(*column, row)) reader.GetFieldAsVariant(*column, row, value.emplace());
    values.emplace_back(FRecordSet.Fields()[index], std::move(value));
  }
  return values;
}

}  // namespace tarnell
