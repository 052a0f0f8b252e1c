/*
 * Keeps rows as linked items and answers every cursor, numbering, bookmark and sort request by
 * walking or relinking that list. A record's visible number is its Order plus the shared
 * FRecordNoOffset, and RenumberItems restores both after a change, relying on OmitRecord, which
 * evaluates an item once and remembers the answer. Code that changes a value, a status or the
 * filter must therefore reset FilterResult before numbering again. Sorting parses the index text
 * into columns, reorders the items and then renumbers the whole list, which first saves the
 * arrival order so that removing the index can bring it back.
 */
#include "core/RecordCache.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tarnell {

namespace {

// Refresh iterations are unique across every cache of the process.
constinit std::atomic<uint32_t> gRefreshIteration{1};

// Shared exit for every syntax error of the scanner and the parser; being noreturn, it lets
// callers continue without a return value after the call.
[[noreturn]] void InvalidIndexFormat() { throw Exception("Invalid IndexFieldNames format!"); }

// The lexemes of an index-field specification: names (identifiers or numbers),
// quoted texts (quotes kept), bracketed texts (brackets dropped, blanks kept)
// and single symbols.
class IndexSpecScanner {
 public:
  // End is reported without touching the lexeme, so callers must test the kind before they read
  // the text.
  enum class Kind { End, Name, Quoted, Bracketed, Symbol };
  explicit IndexSpecScanner(WideStringView text) : FText(text) {}

  // The first character after the blanks selects the kind, and FPos always ends just behind the
  // lexeme. For `[Order Date] DESC` the calls give Bracketed `Order Date`, Name `DESC`, then End
  // on this and each later call.
  Kind Next(WideString& lexeme) {
    while (FPos < FText.size() && FText[FPos] <= u' ') ++FPos;
    if (FPos >= FText.size()) return Kind::End;
    const char16_t c = FText[FPos];
    if (c == u'[' || c == u'\'' || c == u'"') {
      const char16_t close = c == u'[' ? u']' : c;
      const size_t end = FText.find(close, FPos + 1);
      // An opening bracket or quote without its partner is an error, not a text that runs to the
      // end. There is no escape for the closing character: the first one found ends the lexeme.
      if (end == WideStringView::npos) InvalidIndexFormat();
      lexeme = c == u'[' ? WideString(FText.substr(FPos + 1, end - FPos - 1)) : WideString(FText.substr(FPos, end - FPos + 1));
      FPos = end + 1;
      return c == u'[' ? Kind::Bracketed : Kind::Quoted;
    }
    if (IsNameChar(c)) {
      const size_t start = FPos;
      while (FPos < FText.size() && IsNameChar(FText[FPos])) ++FPos;
      lexeme = WideString(FText.substr(start, FPos - start));
      return Kind::Name;
    }
    lexeme = WideString(1, c);
    ++FPos;
    return Kind::Symbol;
  }

 private:
  // Everything from 0x80 up counts as part of a name, so field names with non-ASCII letters need
  // no quotes. Digits may come first, which makes a plain number a Name as well.
  static bool IsNameChar(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
           c == u'$' || c == u'#' || c == u'@' || c >= 0x80;
  }

  WideStringView FText;
  size_t FPos = 0;
};

}  // namespace

// ResetPosition runs here too, so even a cache that was never opened has a refresh iteration of
// its own.
TMemData::TMemData() {
  // Freed items stay readable until the cache is cleared: bookmarks rely on it.
  FBlockMan.KeepBlocks = true;
  ResetPosition();
}

TMemData::~TMemData() {
  // The callback is dropped before Close so that closing cannot call into an owner that may be
  // partly destroyed. Exceptions end here because a destructor must not let them out.
  OnFieldsChanged = nullptr;
  try {
    Close();
  } catch (...) {
  }
}

// ---- lifecycle and layout ----

void TMemData::ResetPosition() {
  // Only forgets the items; whoever calls this has to free them first. The new iteration number at
  // the end makes IsLive reject every bookmark taken before, which matters because their item
  // pointers may now lead into freed blocks.
  TData::ResetPosition();
  FFirstItem = FLastItem = FCurrentItem = nullptr;
  FRowsFetched = 0;
  FOrderSaved = false;
  FRecordNoCache.clear();
  FRefreshIteration = gRefreshIteration.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Works on the values only: the item itself stays allocated and linked, and the caller frees it or
// its block. The rollback copy is a separate item outside the list, so nothing else would reach it
// during a walk.
void TMemData::ReleaseItemValues(TItemHeader* item) {
  FreeComplexFields(ItemRecord(item), true);
  if (TItemHeader* rollback = item->Rollback) {
    FreeComplexFields(ItemRecord(rollback), true);
    item->Rollback = nullptr;
    FBlockMan.FreeItem(rollback);
  }
}

void TMemData::ClearData() {
  // Finds out whether a walk over all items is needed at all. Objects need their references
  // released one by one, and extended strings and byte values need it only when the heap takes
  // large buffers from the system.
  bool objects = false, heapValues = false;
  for (const TFieldDesc* field : FFields) {
    if (!field->IsComplex()) continue;
    const uint16_t type = field->DataType();
    if (type == dtExtAStr || type == dtExtWStr || type == dtExtVarBytes) heapValues = true;
    else objects = true;
  }
  // Without large heap buffers the heap goes at once, and records then skip their strings.
  if (!FStringHeap->SysGetMem()) FStringHeap->Clear();
  // The restore copies of the change list are items in the same blocks, so their values have to be
  // released before FreeAllBlocks takes the memory away.
  FreeCacheList();
  if (objects || (heapValues && FStringHeap->SysGetMem()))
    for (TItemHeader* item = FFirstItem; item; item = item->Next) ReleaseItemValues(item);
  FStringHeap->Clear();
  FBlockMan.FreeAllBlocks();
  // Comes last, since the walk above still needs FFirstItem and the blocks must be gone before the
  // list is forgotten.
  ResetPosition();
}

void TMemData::Reopen() {
  TData::Reopen();
  FRecordNoCache.clear();
  if (!FIndexFields.Empty()) SortItems();
}

void TMemData::InitFields() {
  TData::InitFields();
  // Items are allocated by this size, so it must be set before the first row arrives. The index
  // text is parsed afterwards because its names are looked up among the fields just built.
  FBlockMan.RecordSize = FRecordSize;
  ParseIndexFieldNames();
}

void TMemData::ClearFields() {
  // Sort columns point to field descriptions, so they go before the base class frees the fields.
  FreeIndexFields();
  TData::ClearFields();
}

void TMemData::ResetItemHeader(TItemHeader* item) {
  item->Rollback = nullptr;
  item->Status = TItemStatus::isUnmodified;
  item->UpdateResult = TUpdateRecAction::urNone;
  item->FilterResult = TItemFilterState::fsNotChecked;
  // Order 0 means not numbered, and SavedOrder 0 means no arrival position is known yet.
  // LinkBefore sets the links; this method leaves them alone.
  item->Order = item->SavedOrder = 0;
}

bool TMemData::Fetch(bool) { return false; }

// ---- item list ----

void TMemData::LinkBefore(TItemHeader* item, TItemHeader* before) {
  // A null `before` appends. The predecessor is read from `before->Prev` ahead of the last step,
  // which overwrites that link; in an empty list both ends come to point to the item.
  item->Next = before;
  item->Prev = before ? before->Prev : FLastItem;
  if (item->Prev) item->Prev->Next = item;
  else FFirstItem = item;
  if (before) before->Prev = item;
  else FLastItem = item;
}

void TMemData::Unlink(TItemHeader* item) {
  if (item->Prev) item->Prev->Next = item->Next;
  else FFirstItem = item->Next;
  if (item->Next) item->Next->Prev = item->Prev;
  else FLastItem = item->Prev;
  // The links are gone after this, so a caller that still needs a neighbour must read it
  // beforehand, as UnlinkItem and SwapWithNext do.
  item->Prev = item->Next = nullptr;
}

TItemHeader* TMemData::LinkNewItem() {
  TItemHeader* item = FBlockMan.AllocItem();
  ResetItemHeader(item);
  item->Serial = ++FItemSerial;
  // FRecordCount is not touched here; the caller counts the row, for instance through
  // NumberFetchedItems.
  item->Order = FLastItem ? FLastItem->Order + 1 : 1;
  LinkBefore(item, nullptr);
  return item;
}

void TMemData::LinkBlockItems(TBlockHeader* block, int rows, bool replaceList) {
  // Read before the list is detached, so numbering runs on even when the block replaces the list:
  // after a last Order of 50, three new rows get 51, 52 and 53.
  int32_t order = FLastItem ? FLastItem->Order : 0;
  if (replaceList) DetachItems();
  for (int i = 0; i < rows; ++i) {
    TItemHeader* item = FBlockMan.ItemAt(block, i);
    ResetItemHeader(item);
    item->Serial = ++FItemSerial;
    item->Order = ++order;
    LinkBefore(item, nullptr);
  }
  FRecordNoCache.clear();
}

TItemHeader* TMemData::InsertItemBeforeCurrent() {
  if (Eof()) return LinkNewItem();
  // With no current record the item goes to the front. In an empty list `before` is null and the
  // item becomes the only one. The cursor is not moved, and Order stays 0 until RenumberItems
  // runs.
  TItemHeader* before = FCurrentItem && !Bof() ? FCurrentItem : FFirstItem;
  TItemHeader* item = FBlockMan.AllocItem();
  ResetItemHeader(item);
  item->Serial = ++FItemSerial;
  LinkBefore(item, before);
  return item;
}

void TMemData::UnlinkItem(TItemHeader* item) {
  // Done before Unlink clears the links. The cursor prefers the next record, then the previous
  // one; when neither exists the list becomes empty and Bof and Eof are both true.
  if (item == FCurrentItem) {
    FCurrentItem = item->Next ? item->Next : item->Prev;
    if (!FCurrentItem) FBOF = FEOF = true;
  }
  Unlink(item);
  FRecordNoCache.clear();
  ReleaseItemValues(item);
  FBlockMan.FreeItem(item);
}

// The item must have a successor. Only links change, so Order values are out of sequence until the
// caller renumbers.
void TMemData::SwapWithNext(TItemHeader* item) {
  TItemHeader* next = item->Next;
  Unlink(next);
  LinkBefore(next, item);
}

// ---- filtering and numbering ----

bool TMemData::OmitRecord(TItemHeader* item) {
  if (!item) return true;
  // Later calls return the remembered answer. After an edit, a status change or a new filter it is
  // stale until someone sets fsNotChecked again.
  if (item->FilterResult != TItemFilterState::fsNotChecked) return item->FilterResult == TItemFilterState::fsOmitted;
  bool hidden;
  // The status is tested ahead of the filter, so a record hidden by its status never reaches the
  // filter function.
  if (CachedUpdates && !ShowsItemStatus(item->Status)) {
    hidden = true;
  } else if (!Filtered()) {
    hidden = false;
  } else {
    void* record = ItemRecord(item);
    if (FCalcRecordSize > 0) {
      // Calculated values exist only in a completed copy of the record.
      uint8_t* copy = CalcBuffer(0);
      std::memcpy(copy, record, size_t(FRecordSize));
      if (OnGetCachedBuffer) OnGetCachedBuffer(copy, record);
      record = copy;
    }
    hidden = !RecordPassesFilter(record);
  }
  item->FilterResult = hidden ? TItemFilterState::fsOmitted : TItemFilterState::fsNotOmitted;
  return hidden;
}

void TMemData::ClearItemsOmittedStatus() {
  for (TItemHeader* item = FFirstItem; item; item = item->Next) item->FilterResult = TItemFilterState::fsNotChecked;
}

void TMemData::FilterUpdated() {
  // Must precede the renumbering, which would otherwise reuse the answers of the old filter.
  ClearItemsOmittedStatus();
  RenumberItems(nullptr, 2);
  FEOF = FRecordCount == 0;
}

void TMemData::SetFilterItemTypes(std::initializer_list<TItemStatus> types) {
  const uint8_t old = FFilterItemTypes;
  TData::SetFilterItemTypes(types);
  if (FFilterItemTypes != old && FActive) FilterUpdated();
}

// FRecordCount must already include an added record or exclude a removed one when modes 0 and 1
// run; mode 2 counts afresh. Modes 0 and 1 rewrite only one side of the list, chosen by the
// neighbour's Order: with 100 records and no offset, a neighbour at 80 leads to numbering towards
// the end.
void TMemData::RenumberItems(TItemHeader* item, int mode) {
  FRecordNoCache.clear();
  if (mode == 2) {
    int32_t n = 0;
    FRecordNoOffset = 0;
    for (TItemHeader* it = FFirstItem; it; it = it->Next) {
      // Saved only by the first full renumbering, so further sorts do not replace the arrival
      // order with a sorted one. With A, B, C at 1, 2, 3 and B hidden, the new Orders are 1, 0, 2.
      if (!FOrderSaved) it->SavedOrder = it->Order;
      it->Order = OmitRecord(it) ? 0 : ++n;
    }
    FOrderSaved = true;
    FRecordCount = n;
    return;
  }
  if (!item) return;
  if (!item->Prev && !item->Next) {
    item->Order = OmitRecord(item) ? 0 : 1;
    FRecordNoOffset = 0;
    return;
  }
  const int32_t reference = item->Next ? item->Next->Order : item->Prev->Order;
  if (reference > (FRecordCount + FRecordNoOffset) / 2) {
    // The far side is the end: number forward from the nearest earlier record.
    TItemHeader* earlier = item->Prev;
    while (earlier && OmitRecord(earlier)) earlier = earlier->Prev;
    int32_t n = earlier ? earlier->Order : 0;
    if (!earlier) FRecordNoOffset = 0;
    for (TItemHeader* it = item; it; it = it->Next) it->Order = OmitRecord(it) ? 0 : ++n;
    return;
  }
  // The front is nearer: number backward and let the offset carry the rest.
  TItemHeader* later = item->Next;
  while (later && OmitRecord(later)) later = later->Next;
  int32_t n;
  if (later) {
    // Records behind `later` keep their Order and shift through the offset. Inserting before Order
    // 3 with offset 0 makes the offset 1 and gives the new item 2 and its predecessors 1 and 0,
    // which read as 3, 2 and 1, while the old 3 reads as 4. A removal lowers the offset in the
    // same way.
    n = later->Order;
    if (mode == 1) --FRecordNoOffset;
    else if (!OmitRecord(item)) ++FRecordNoOffset;
  } else {
    // No visible record follows, so the item is the last one and takes FRecordCount itself. Every
    // visible record gets a new Order on the way to the front, which allows the offset to return
    // to 0.
    n = FRecordCount + 1;
    FRecordNoOffset = 0;
  }
  for (TItemHeader* it = item; it; it = it->Prev) it->Order = OmitRecord(it) ? 0 : --n;
}

void TMemData::NumberFetchedItems(TItemHeader* item, bool noCount, bool backward) {
  FRecordNoCache.clear();
  if (!item) return;
  if (backward) {
    // The caller has to set the Order of the starting item; going back, each visible item gets one
    // less than the one before it in the walk.
    int32_t n = item->Order;
    for (TItemHeader* it = item; it; it = it->Prev) {
      if (OmitRecord(it)) continue;
      it->Order = n--;
      if (!noCount) ++FRecordCount;
    }
    return;
  }
  TItemHeader* earlier = item->Prev;
  while (earlier && OmitRecord(earlier)) earlier = earlier->Prev;
  // Continues from the nearest visible predecessor: after Order 20, three items with the middle
  // one hidden give 21 and 22, and FRecordCount grows by 2 unless noCount is set.
  int32_t n = earlier ? earlier->Order : 0;
  for (TItemHeader* it = item; it; it = it->Next) {
    if (OmitRecord(it)) continue;
    it->Order = ++n;
    if (!noCount) ++FRecordCount;
  }
}

void TMemData::UpdateCachedBuffer(TItemHeader* firstItem, TItemHeader* lastItem) {
  // With calculated fields the completed values live in temporary copies made by OmitRecord and
  // CompareRecords, so the stored records are left as they are.
  if (!OnGetCachedBuffer || FCalcRecordSize > 0) return;
  if (!firstItem) firstItem = FFirstItem;
  if (!lastItem) lastItem = FLastItem;
  for (TItemHeader* it = firstItem; it; it = it->Next) {
    OnGetCachedBuffer(ItemRecord(it), nullptr);
    if (it == lastItem) break;
  }
}

int32_t TMemData::PrepareRecNoCache() {
  if (FRecordNoCache.empty())
    for (TItemHeader* it = FFirstItem; it; it = it->Next)
      if (!OmitRecord(it)) FRecordNoCache.push_back(it);
  // The entry at index i is the record numbered i + 1, which lets SetRecordNo jump there without
  // walking.
  return int32_t(FRecordNoCache.size());
}

// ---- navigation ----

int32_t TMemData::RecordNo() const { return FCurrentItem ? NumberOf(FCurrentItem) : 0; }

void TMemData::SetRecordNo(int32_t value) {
  if (value <= 0 || !FFirstItem) return;
  // With the number cache filled, a value past its end puts the cursor at Eof. The walk below
  // behaves differently: if the number cannot be reached, the cursor stays where it was.
  if (!FRecordNoCache.empty()) {
    if (size_t(value) <= FRecordNoCache.size()) {
      FCurrentItem = FRecordNoCache[size_t(value) - 1];
      FBOF = FEOF = false;
    } else {
      FCurrentItem = nullptr;
      FBOF = false;
      FEOF = true;
    }
    return;
  }
  TItemHeader* last = FLastItem;
  while (last && OmitRecord(last)) last = last->Prev;
  if (!last) return;
  TItemHeader* current = FCurrentItem ? FCurrentItem : FFirstItem;
  // Starts from the nearest of front, cursor and last visible record. With 100 records and the
  // cursor on 40, value 5 starts at the front, 30 goes back from the cursor and 90 goes back from
  // the end. Value 130 starts at the last record and goes forward by fetching.
  const int64_t dLast = std::abs(int64_t(value) - NumberOf(last));
  const int64_t dCur = std::abs(int64_t(value) - NumberOf(current));
  TItemHeader* item;
  bool forward;
  if (value < dLast && value < dCur) {
    item = FFirstItem;
    forward = true;
  } else {
    item = dCur <= dLast ? current : last;
    forward = NumberOf(item) < value;
  }
  while (item) {
    if (!OmitRecord(item) && NumberOf(item) == value) {
      FCurrentItem = item;
      FBOF = FEOF = false;
      return;
    }
    if (!forward) {
      item = item->Prev;
    } else {
      // Rows not fetched yet are reached by fetching at the end of the list.
      if (item == FLastItem && !Fetch(false)) return;
      item = item->Next;
    }
  }
}

void TMemData::SetToBegin() {
  FCurrentItem = nullptr;
  FBOF = true;
  // An empty list keeps its Eof, so both ends can be true at once there.
  if (FFirstItem) FEOF = false;
}

void TMemData::SetToEnd() {
  FCurrentItem = nullptr;
  FEOF = true;
  if (FFirstItem) FBOF = false;
}

void TMemData::GetNextRecord(void* recBuf) {
  if (Eof()) return;
  TItemHeader* item;
  if (Bof()) {
    FBOF = false;
    item = FFirstItem;
  } else {
    item = FCurrentItem ? FCurrentItem->Next : FFirstItem;
  }
  while (item && OmitRecord(item)) item = item->Next;
  // Running off the end leaves no current record and sets FEOF, which together make Eof true. A
  // null recBuf moves the cursor without copying anything.
  FCurrentItem = item;
  if (!item) FEOF = true;
  else if (recBuf) GetRecord(recBuf);
}

void TMemData::GetPriorRecord(void* recBuf) {
  if (Bof()) return;
  TItemHeader* item;
  if (Eof()) {
    FEOF = false;
    item = FLastItem;
  } else {
    item = FCurrentItem ? FCurrentItem->Prev : FLastItem;
  }
  while (item && OmitRecord(item)) item = item->Prev;
  FCurrentItem = item;
  if (!item) FBOF = true;
  else if (recBuf) GetRecord(recBuf);
}

void TMemData::GetRecord(void* recBuf) {
  if (Bof() || Eof()) return;
  // A missing or hidden current record makes this a move: the cursor advances to the next visible
  // one. GetNextRecord calls back here only with a visible record, so the two do not recurse
  // further.
  if (!FCurrentItem || OmitRecord(FCurrentItem)) GetNextRecord(recBuf);
  else FBlockMan.GetRecord(FCurrentItem, recBuf);
}

void TMemData::GetOldRecord(void* recBuf) {
  if (Bof() || Eof() || !FCurrentItem) return;
  if (OmitRecord(FCurrentItem)) {
    GetNextRecord(nullptr);
    if (!FCurrentItem) return;
  }
  FBlockMan.GetRecord(FCurrentItem->Rollback ? FCurrentItem->Rollback : FCurrentItem, recBuf);
}

// ---- bookmarks ----

bool TMemData::IsLive(const TRecBookmark& bookmark) const {
  // Items of this filling stay in their blocks until the cache is cleared,
  // so their headers can be read even after the row was freed.
  return bookmark.RefreshIteration == FRefreshIteration && bookmark.Item &&
         bookmark.Item->Flag == TItemHeader::FlagUsed && bookmark.Item->Serial == bookmark.Serial;
}

void TMemData::GetBookmark(TRecBookmark& bookmark) {
  bookmark.RefreshIteration = FRefreshIteration;
  bookmark.Item = FCurrentItem;
  // Without a current record the bookmark gets Order -1, which BookmarkValid treats as having no
  // number.
  bookmark.Serial = FCurrentItem ? FCurrentItem->Serial : 0;
  bookmark.Order = FCurrentItem ? RecordNo() : -1;
}

void TMemData::SetToBookmark(const TRecBookmark* bookmark) {
  // A live bookmark leads straight to its item, wherever sorting has moved it since; the filter is
  // not consulted.
  if (bookmark && IsLive(*bookmark)) {
    FCurrentItem = bookmark->Item;
    FBOF = FEOF = false;
    return;
  }
  TData::SetToBookmark(bookmark);
}

bool TMemData::BookmarkValid(const TRecBookmark* bookmark) {
  if (!bookmark) return false;
  const bool live = IsLive(*bookmark);
  // Under a filter only a live, visible row is valid, because a stored number may now belong to
  // another record. Without one, a number within FRecordCount is enough even if the row itself is
  // gone.
  if (Filtered() && !(live && !OmitRecord(bookmark->Item))) return false;
  if (bookmark->Order != -1 && bookmark->Order <= FRecordCount) return true;
  return live && bookmark->Item->Order != -1 && NumberOf(bookmark->Item) <= FRecordCount;
}

int TMemData::CompareBookmarks(const TRecBookmark* bookmark1, const TRecBookmark* bookmark2) {
  if (!bookmark1 || !bookmark2) return TData::CompareBookmarks(bookmark1, bookmark2);
  if (IsLive(*bookmark1) && IsLive(*bookmark2)) {
    if (bookmark1->Item == bookmark2->Item) return 0;
    // The current Orders are compared, not those stored in the bookmarks, so the result follows a
    // later sort. The offset is the same for both and can be left out.
    const int32_t a = bookmark1->Item->Order, b = bookmark2->Item->Order;
    return a < b ? -1 : (a > b ? 1 : 0);
  }
  return TData::CompareBookmarks(bookmark1, bookmark2);
}

// ---- sorting ----

void TMemData::InitSortColumn(TSortColumn& column) {
  column.DescendingOrder = false;
  column.SortType = TSortType::stCaseSensitive;
}

void TMemData::FreeIndexFields() {
  FIndexFields.Clear();
  // The buffers are sized for the current record layout, so they go with the columns and
  // CalcBuffer allocates them again when needed.
  FCalcRecBuf[0].reset();
  FCalcRecBuf[1].reset();
}

uint8_t* TMemData::CalcBuffer(int which) {
  if (!FCalcRecBuf[which]) FCalcRecBuf[which] = std::make_unique<uint8_t[]>(size_t(FRecordSize + FCalcRecordSize));
  return FCalcRecBuf[which].get();
}

void TMemData::SetIndexFieldNames(WideStringView value) {
  if (value == FIndexFieldNames) return;
  FIndexFieldNames = WideString(value);
  // An open cache is sorted at once; a prepared one only resolves the names, and Reopen sorts
  // later. Otherwise just the text is kept until InitFields parses it.
  if (FActive) {
    ParseIndexFieldNames();
    SortItems();
  } else if (FPrepared) {
    ParseIndexFieldNames();
  }
}

// Entries separated by ";" or ","; each a field name (identifier, number,
// quoted text or "[any text]") with at most one of ASC/DESC and at most one
// of CIS/CS/BIN, in any order.
void TMemData::ParseIndexFieldNames() {
  FreeIndexFields();
  IndexSpecScanner scanner(FIndexFieldNames);
  WideString lexeme;
  bool expectName = true, direction = false, sortType = false;
  for (;;) {
    const IndexSpecScanner::Kind kind = scanner.Next(lexeme);
    // Accepted in either state, so an empty text gives no columns and a trailing separator does no
    // harm. Two separators in a row fail, since a symbol is not allowed where a name is expected.
    if (kind == IndexSpecScanner::Kind::End) return;
    if (expectName) {
      if (kind == IndexSpecScanner::Kind::Symbol) InvalidIndexFormat();
      TFieldDesc* field = FindField(lexeme);
      // A quoted name is first looked up with its quotes, then without them, so fields whose names
      // really contain quotes are found first.
      if (!field && kind == IndexSpecScanner::Kind::Quoted && (lexeme[0] == u'"' || lexeme.size() > 2))
        field = FindField(WideStringView(lexeme).substr(1, lexeme.size() - 2));
      if (!field) throw Exception(u"Field " + lexeme + u" not found");
      TSortColumn* column = FIndexFields.Emplace();
      column->FieldDesc = field;
      InitSortColumn(*column);
      expectName = direction = sortType = false;
      continue;
    }
    if (kind == IndexSpecScanner::Kind::Symbol && (lexeme == u";" || lexeme == u",")) {
      expectName = true;
      continue;
    }
    if (kind != IndexSpecScanner::Kind::Name) InvalidIndexFormat();
    TSortColumn* column = FIndexFields.Last();
    const WideString word = AsciiUpperCase(lexeme);
    // Any word other than ASC and DESC uses the sort-type flag; an unknown one is rejected at the
    // end of the chain. `Name DESC CIS` passes, while `Name ASC DESC` fails on the second
    // direction word.
    bool& seen = word == u"DESC" || word == u"ASC" ? direction : sortType;
    if (seen) InvalidIndexFormat();
    seen = true;
    if (word == u"DESC") column->DescendingOrder = true;
    else if (word == u"ASC") column->DescendingOrder = false;
    else if (word == u"CIS") column->SortType = TSortType::stCaseInsensitive;
    else if (word == u"CS") column->SortType = TSortType::stCaseSensitive;
    else if (word == u"BIN") column->SortType = TSortType::stBinary;
    else InvalidIndexFormat();
  }
}

// The first column that differs decides, and its sign is turned for a descending column. With no
// index columns the result is 0 for any pair.
int TMemData::CompareRecords(void* recBuf1, void* recBuf2) {
  bool completed = false;
  for (const TSortColumn* column : FIndexFields) {
    const TFieldDesc& field = *column->FieldDesc;
    void* rec1 = recBuf1;
    void* rec2 = recBuf2;
    if (field.FieldDescKind == TFieldDescKind::fdkCalculated) {
      // Calculated values exist only in completed copies, made once per comparison.
      if (!completed) {
        for (int i = 0; i < 2; ++i) {
          uint8_t* copy = CalcBuffer(i);
          std::memcpy(copy, i == 0 ? recBuf1 : recBuf2, size_t(FRecordSize));
          // The calculated part is cleared first, so values left from an earlier comparison cannot
          // influence this one.
          std::memset(copy + FRecordSize, 0, size_t(FCalcRecordSize));
          if (OnGetCachedBuffer) OnGetCachedBuffer(copy, i == 0 ? recBuf1 : recBuf2);
        }
        completed = true;
      }
      rec1 = CalcBuffer(0);
      rec2 = CalcBuffer(1);
    }
    const int c = CompareFields(rec1, rec2, field, GetSortOptions(*column), false);
    if (c != 0) return column->DescendingOrder ? -c : c;
  }
  return 0;
}

int TMemData::CompareItemsByIndex(TItemHeader* item1, TItemHeader* item2) {
  return CompareRecords(ItemRecord(item1), ItemRecord(item2));
}

int TMemData::CompareItemsBySavedOrder(TItemHeader* item1, TItemHeader* item2) {
  // Records added after the order was saved (0) go last.
  auto key = [](const TItemHeader* item) { return item->SavedOrder == 0 ? INT64_MAX : int64_t(item->SavedOrder); };
  const int64_t a = key(item1), b = key(item2);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// Quicksort over the items by `compare`, ties kept in list order (so the sort
// is stable), then the list is relinked in the new order. The smaller part is
// sorted by recursion and the larger by the loop, so the depth stays below
// log2 of the item count.
void TMemData::QuickSortItems(TItemCompare compare) {
  struct Entry {
    TItemHeader* Item;
    size_t Position;
  };
  std::vector<Entry> entries;
  for (TItemHeader* it = FFirstItem; it; it = it->Next) entries.push_back({it, entries.size()});
  auto less = [this, compare](const Entry& a, const Entry& b) {
    const int c = (this->*compare)(a.Item, b.Item);
    return c != 0 ? c < 0 : a.Position < b.Position;
  };
  auto sort = [&less, &entries](auto& self, size_t lo, size_t hi) -> void {  // [lo, hi)
    while (hi - lo > 1) {
      // A copy, because the swaps below may move the pivot's entry. On the first pass the scans
      // stop at the pivot at the latest, and later at entries already swapped, so they need no
      // bounds checks.
      const Entry pivot = entries[lo + (hi - lo - 1) / 2];  // never the last entry, so both parts shrink
      size_t i = lo, j = hi - 1;
      for (;;) {
        while (less(entries[i], pivot)) ++i;
        while (less(pivot, entries[j])) --j;
        if (i >= j) break;
        std::swap(entries[i], entries[j]);
        ++i;
        --j;
      }
      // entries[lo, j] <= pivot <= entries[j + 1, hi)
      if (j + 1 - lo < hi - j - 1) {
        self(self, lo, j + 1);
        lo = j + 1;
      } else {
        self(self, j + 1, hi);
        hi = j + 1;
      }
    }
  };
  sort(sort, 0, entries.size());
  // Appending each item rewrites both of its links, so the old chain needs no clearing.
  FFirstItem = FLastItem = nullptr;
  for (const Entry& entry : entries) LinkBefore(entry.Item, nullptr);
}

void TMemData::SortItems() {
  // Without index columns and without a saved order the list is still in arrival order, so there
  // is nothing to undo.
  if ((FIndexFields.Empty() && !FOrderSaved) || !FFirstItem) return;
  if (!FIndexFields.Empty()) {
    QuickSortItems(&TMemData::CompareItemsByIndex);
    RenumberItems(nullptr, 2);
    return;
  }
  // The index was removed: back to the order in which the rows arrived.
  QuickSortItems(&TMemData::CompareItemsBySavedOrder);
  RenumberItems(nullptr, 2);
  // Has to follow RenumberItems, which sets the flag again. Once it is false, the next full
  // renumbering saves the order anew, including rows that had no saved position.
  FOrderSaved = false;
}

void TMemData::MoveCurrentItem(int direction) {
  TItemHeader* item = FCurrentItem;
  if (!item || direction == 0) return;
  // Assumes the rest of the list is sorted, so swapping past neighbours until one fits is enough.
  // Equal neighbours stop the move. Order values are not updated; callers renumber afterwards.
  if (direction > 0) {
    while (item->Next && CompareItemsByIndex(item, item->Next) > 0) SwapWithNext(item);
  } else {
    while (item->Prev && CompareItemsByIndex(item, item->Prev) < 0) SwapWithNext(item->Prev);
  }
  FRecordNoCache.clear();
}

}  // namespace tarnell
