/*
 * Stores large values as a doubly linked chain of pieces, with reading, writing, repacking,
 * line-end conversion and position mapping between 8-bit and UTF-16 text. TBlob wraps a shared
 * store and adds the text form, a registry of live blobs under one lock, and a rollback copy taken
 * before the first change in cached mode. The compressed store keeps its value as one piece made
 * of a marker, the plain size and the compressed stream. It serves whole-value reads from that
 * piece and turns itself back into plain pieces for partial access.
 */
#include "core/Blob.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <istream>
#include <mutex>
#include <ostream>
#include <unordered_set>
#include <vector>

#include "core/KdCodePage.h"
#include "core/KdExceptions.h"
#include "core/KdFork.h"
#include "core/MemUtils.h"

namespace tarnell {

namespace {

[[noreturn]] void Raise(std::string_view message) { throw Exception(message); }

constexpr uint8_t CR = 13;
constexpr uint8_t LF = 10;
constexpr size_t kTextChunk = 65536;

// Releases the memory only; the caller must already have taken the piece out of its chain, or be
// discarding the chain.
void FreePieceMemory(TPieceHeader* piece) { ::operator delete(piece); }

// ---- Characters of the two text forms ----

bool IsHighSurrogate(uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Copies the two bytes because `d` may be at an odd address.
uint16_t UnitAt(const uint8_t* d) {
  uint16_t u;
  std::memcpy(&u, d, 2);
  return u;
}

// Bytes of the UTF-16 character at d (a unit, or a surrogate pair), given n bytes.
size_t Utf16CharLength(const uint8_t* d, size_t n) {
  if (n >= 4 && IsHighSurrogate(UnitAt(d)) && IsLowSurrogate(UnitAt(d + 2))) return 4;
  return 2;
}

// Bytes of the character at d in an 8-bit code page. A multi-byte character
// may answer more than n: it continues past what is at hand.
size_t AnsiCharLength(uint32_t codePage, const uint8_t* d, size_t n) {
  const uint8_t b = d[0];
  if (b < 0x80) return 1;
  switch (codePage) {
    case CP_UTF8:
      // Continuation bytes and bytes that cannot start a UTF-8 character count as one byte, so a
      // scan keeps advancing through malformed text.
      return b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 1;
    case 932:
      return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC) ? 2 : 1;
    case 936:
    case 949:
    case 950:
      return b >= 0x81 && b <= 0xFE ? 2 : 1;
    case 54936:
      if (b < 0x81 || b > 0xFE) return 1;
      // The second byte decides between 2 and 4. While it is not at hand, answering 2 exceeds `n`
      // and tells the caller that the character is cut.
      if (n < 2) return 2;
      return d[1] >= 0x30 && d[1] <= 0x39 ? 4 : 2;
    default:
      return 1;
  }
}

// The returned view points into `scratch`, which must outlive it. An odd last byte is left out.
WideStringView UnitsOf(const uint8_t* d, size_t n, WideString& scratch) {
  scratch.resize(n / 2);
  std::memcpy(scratch.data(), d, scratch.size() * 2);
  return scratch;
}

// Length of a run of text in the other form: ANSI bytes of UTF-16 text, or
// UTF-16 bytes of ANSI text.
int64_t ConvertedLength(bool unicode, uint32_t codePage, const uint8_t* d, size_t n) {
  if (unicode) {
    WideString scratch;
    return int64_t(WideToCodePage(codePage, UnitsOf(d, n, scratch)).size());
  }
  return 2 * int64_t(CodePageToWide(codePage, d, n).size());
}

// ---- Live blobs ----

struct LiveBlobTable {
  std::mutex Lock;
  std::unordered_set<const TBlob*> Blobs;
};

// A plain global lets the captureless callback below reach the lock. It is set before the callback
// is registered, so the callback finds the table in place.
LiveBlobTable* gLiveBlobs = nullptr;

LiveBlobTable& LiveBlobs() {
  // Never destroyed: blobs may outlive static destruction.
  static LiveBlobTable* const table = [] {
    gLiveBlobs = new LiveBlobTable;
    KdAtForkRenewLock(TKdForkOrder::foBlobs, []() noexcept { return &gLiveBlobs->Lock; });
    return gLiveBlobs;
  }();
  return *table;
}

// ---- A new chain written byte by byte ----

class ChainWriter {
 public:
  template <class Capacity>
  void Put(uint8_t b, Capacity&& nextCapacity) {
    // The capacity is asked for only when a new piece is needed, so it can depend on how much
    // input is left at that moment.
    if (!FLast || FLast->Used == FLast->Size) Grow(nextCapacity());
    FLast->Data()[FLast->Used++] = b;
  }
  // Hands the chain to the caller. FLast still points into it, so nothing may be put afterwards.
  TPieceHeader* Release() { return std::exchange(FFirst, nullptr); }
  // Frees a chain that was not released, as when an allocation throws halfway.
  ~ChainWriter() {
    while (FFirst) FreePieceMemory(std::exchange(FFirst, FFirst->Next));
  }

 private:
  // The new pieces have no Blob yet; whoever takes the chain has to set it.
  void Grow(int64_t capacity) {
    TPieceHeader* piece = TKdBlobData::AllocPiece(capacity);
    piece->Prev = FLast;
    if (FLast) FLast->Next = piece;
    else FFirst = piece;
    FLast = piece;
  }
  TPieceHeader* FFirst = nullptr;
  TPieceHeader* FLast = nullptr;
};

}  // namespace

// ---- TKdBlobData: pieces ----

TKdBlobData::~TKdBlobData() { ClearPieces(); }

// Header and data share one block. The data bytes are uninitialized, and Used starts at 0 to say
// so.
TPieceHeader* TKdBlobData::AllocPiece(int64_t size) {
  KD_ASSERT(size > 0 && size <= INT32_MAX, "Invalid piece size");
  auto* piece = static_cast<TPieceHeader*>(::operator new(sizeof(TPieceHeader) + size_t(size)));
  *piece = TPieceHeader{nullptr, int32_t(size), 0, nullptr, nullptr};
  return piece;
}

void TKdBlobData::ReallocPiece(TPieceHeader*& piece, int64_t size) {
  TPieceHeader* const old = piece;  // `piece` may be the chain head itself
  // The reference is cleared before the piece is freed. If it is FFirstPiece itself, DeletePiece
  // then sets the head to the next piece; in the opposite order the null would overwrite that and
  // lose the rest of the chain.
  if (size == 0) {
    piece = nullptr;
    FreePiece(old);
    return;
  }
  TPieceHeader* fresh = AllocPiece(size);
  // Shrinking below Used cuts the data off. The replacement then takes over the old piece's owner
  // and both links.
  fresh->Used = std::min(old->Used, fresh->Size);
  std::memcpy(fresh->Data(), old->Data(), size_t(fresh->Used));
  fresh->Blob = old->Blob;
  fresh->Prev = old->Prev;
  fresh->Next = old->Next;
  if (fresh->Prev) fresh->Prev->Next = fresh;
  else if (FFirstPiece == old) FFirstPiece = fresh;
  if (fresh->Next) fresh->Next->Prev = fresh;
  FreePieceMemory(old);
  piece = fresh;
}

void TKdBlobData::FreePiece(TPieceHeader* piece) {
  // A set Blob means the piece is still linked and has to leave its chain first.
  if (piece->Blob) DeletePiece(piece);
  FreePieceMemory(piece);
}

// Takes ownership of the piece. The end is found by walking the chain, so the cost grows with the
// number of pieces.
void TKdBlobData::AppendPiece(TPieceHeader* piece) {
  piece->Blob = this;
  piece->Next = nullptr;
  TPieceHeader* last = FFirstPiece;
  while (last && last->Next) last = last->Next;
  piece->Prev = last;
  if (last) last->Next = piece;
  else FFirstPiece = piece;
}

// Unlinks without freeing: the piece belongs to the caller afterwards.
void TKdBlobData::DeletePiece(TPieceHeader* piece) {
  KD_ASSERT(piece->Blob == this, "Piece of another blob");
  if (piece->Prev) piece->Prev->Next = piece->Next;
  else FFirstPiece = piece->Next;
  if (piece->Next) piece->Next->Prev = piece->Prev;
  piece->Blob = nullptr;
  piece->Prev = piece->Next = nullptr;
}

void TKdBlobData::CompressPiece(TPieceHeader*& piece) {
  // A piece with no data at all is removed, which leaves `piece` null or, for the chain head, at
  // the next piece.
  if (piece->Used < piece->Size) ReallocPiece(piece, piece->Used);
}

void TKdBlobData::ClearPieces() {
  while (FFirstPiece) FreePieceMemory(std::exchange(FFirstPiece, FFirstPiece->Next));
}

// Replaces the current pieces and makes this store the owner of the whole chain; AllocPiece leaves
// Blob null and a moved chain still names its old store.
void TKdBlobData::AdoptChain(TPieceHeader* first) {
  ClearPieces();
  FFirstPiece = first;
  for (TPieceHeader* p = first; p; p = p->Next) p->Blob = this;
}

// ---- TKdBlobData: value ----

int64_t TKdBlobData::GetSize() {
  int64_t size = 0;
  for (TPieceHeader* p = FFirstPiece; p; p = p->Next) size += p->Used;
  return size;
}

void TKdBlobData::SetSize(int64_t value) {
  const int64_t size = GetSize();
  if (value < size) {
    Truncate(value);
  } else if (value > size) {
    // Growth adds one zero-filled piece of exactly the missing length, so a single step is bound
    // by the piece size limit of INT32_MAX.
    TPieceHeader* piece = AllocPiece(value - size);
    std::memset(piece->Data(), 0, size_t(piece->Size));
    piece->Used = piece->Size;
    AppendPiece(piece);
  }
}

void TKdBlobData::Clear() {
  Truncate(0);
  // Truncate does not touch the null flag, so an emptied value becomes null only here.
  FIsNull = true;
}

void TKdBlobData::Truncate(int64_t newSize) {
  if (newSize <= 0) {
    ClearPieces();
    return;
  }
  int64_t offset = 0;
  for (TPieceHeader* p = FFirstPiece; p; p = p->Next) {
    // Pieces of 10, 10 and 10 cut to 15 keep 10, 5 and 0. The emptied pieces stay in the chain as
    // spare room that Write fills again.
    const int64_t keep = std::clamp<int64_t>(newSize - offset, 0, p->Used);
    offset += p->Used;
    p->Used = int32_t(keep);
  }
}

int64_t TKdBlobData::Read(int64_t position, int64_t count, void* dest) {
  // The qualified call counts the bytes held in the pieces, even where a derived class reports
  // another size.
  const int64_t size = TKdBlobData::GetSize();
  if (!FFirstPiece || position < 0 || position >= size) return 0;
  // A count of 0, or one that is too large, means everything up to the end; `dest` must have room
  // for that.
  if (count <= 0 || count > size - position) count = size - position;
  auto* out = static_cast<uint8_t*>(dest);
  int64_t offset = 0, copied = 0;
  for (TPieceHeader* p = FFirstPiece; p && copied < count; p = p->Next) {
    // `from` and `to` are positions in the value. With two pieces of 10, reading 5 bytes at 8
    // takes 8..9 from the first and 10..12 from the second.
    const int64_t from = std::max(position + copied, offset);
    const int64_t to = std::min(position + count, offset + p->Used);
    if (from < to) {
      std::memcpy(out + copied, p->Data() + (from - offset), size_t(to - from));
      copied += to - from;
    }
    offset += p->Used;
  }
  return copied;
}

void TKdBlobData::Write(int64_t position, int64_t count, const void* source) {
  // Cleared before the count is looked at: writing nothing still turns a null value into an empty
  // one.
  FIsNull = false;
  if (count <= 0) return;
  const int64_t size = TKdBlobData::GetSize();
  // A position past the end becomes the end, so a write leaves no gap.
  position = std::clamp<int64_t>(position, 0, size);
  const auto* in = static_cast<const uint8_t*>(source);

  // Bytes inside the value overwrite it in place.
  int64_t offset = 0, done = 0;
  TPieceHeader* lastWithData = nullptr;
  for (TPieceHeader* p = FFirstPiece; p; p = p->Next) {
    const int64_t from = std::max(position + done, offset);
    const int64_t to = std::min(position + count, offset + p->Used);
    if (from < to) {
      std::memcpy(p->Data() + (from - offset), in + done, size_t(to - from));
      done += to - from;
    }
    offset += p->Used;
    if (p->Used > 0) lastWithData = p;
  }
  if (done == count) return;

  // The rest goes at the end: into the spare room after the last data (never
  // into a piece in the middle, which would insert), then into new pieces.
  TPieceHeader* p = lastWithData ? lastWithData : FFirstPiece;
  // Any pieces after the last one with data are empty, so filling them in order keeps the bytes in
  // sequence.
  for (; p && done < count; p = p->Next) {
    const int64_t n = std::min<int64_t>(p->Size - p->Used, count - done);
    std::memcpy(p->Data() + p->Used, in + done, size_t(n));
    p->Used += int32_t(n);
    done += n;
  }
  // Small writes get a piece of their own size, larger ones are split at FPieceSize.
  const int64_t capacity = std::min<int64_t>(FPieceSize, count);
  while (done < count) {
    TPieceHeader* piece = AllocPiece(capacity);
    piece->Used = int32_t(std::min(capacity, count - done));
    std::memcpy(piece->Data(), in + done, size_t(piece->Used));
    done += piece->Used;
    AppendPiece(piece);
  }
}

void TKdBlobData::Compress() {
  for (TPieceHeader* p = FFirstPiece; p;) {
    // Read first, because CompressPiece may free `p`.
    TPieceHeader* next = p->Next;
    CompressPiece(p);
    p = next;
  }
}

void TKdBlobData::Defrag(int64_t minPieceSize) {
  if (!FFirstPiece) return;
  const int64_t size = TKdBlobData::GetSize();
  // A minimum of 0 asks for one single piece, which the compressed store relies on.
  if (minPieceSize <= 0 || minPieceSize > size) minPieceSize = size;
  // Keep the leading pieces that are already large enough (or hold the last data).
  TPieceHeader* p = FFirstPiece;
  int64_t offset = 0;
  // Pieces of 10, 3 and 4 with a minimum of 5 keep the 10 and repack the other 7 bytes as 5 and 2.
  // An empty piece ends the kept part, so spare pieces are released too.
  while (p && p->Used > 0 && (p->Used >= minPieceSize || offset + p->Used == size)) {
    offset += p->Used;
    p = p->Next;
  }
  if (!p) return;
  // Repack the rest into pieces of minPieceSize, freeing the old ones as they empty.
  TPieceHeader* rest = p;
  // Cuts the chain before `rest`, so the store no longer refers to pieces that are about to be
  // freed.
  if (rest->Prev) rest->Prev->Next = nullptr;
  else FFirstPiece = nullptr;
  ChainWriter writer;
  int64_t remaining = size - offset;
  while (rest) {
    TPieceHeader* next = rest->Next;
    // The capacity is evaluated before `remaining` drops, so it still includes the byte being
    // written.
    for (int32_t i = 0; i < rest->Used; ++i)
      writer.Put(rest->Data()[i], [&] { return std::min(minPieceSize, remaining); }), --remaining;
    FreePieceMemory(rest);
    rest = next;
  }
  for (TPieceHeader* q = writer.Release(); q;) {
    // Read first, because AppendPiece resets Next.
    TPieceHeader* next = q->Next;
    AppendPiece(q);
    q = next;
  }
}

// The destination receives the original pieces, while this store goes on with a fresh copy in one
// piece. The copy must be filled before the chain is handed over, since Read needs it.
void TKdBlobData::CopyTo(TKdBlobData& dest) {
  dest.ClearPieces();
  dest.FIsNull = FIsNull;
  const int64_t size = GetSize();
  if (size <= 0) return;
  TPieceHeader* copy = AllocPiece(size);
  copy->Used = int32_t(Read(0, size, copy->Data()));
  dest.AdoptChain(std::exchange(FFirstPiece, nullptr));
  AppendPiece(copy);
}

// ---- Line ends ----

template <class Convert>
void TKdBlobData::ConvertLineEnds(int unitSize, bool adding, Convert&& convert) {
  // The old chain is detached and its pieces are freed as they are consumed, so the value is
  // rebuilt in one pass.
  TPieceHeader* old = std::exchange(FFirstPiece, nullptr);
  int64_t remaining = 0;
  for (TPieceHeader* p = old; p; p = p->Next) remaining += p->Used;
  ChainWriter writer;
  auto capacity = [&]() -> int64_t {
    const int64_t rest = std::max<int64_t>(remaining, 4);
    // Adding can at most double the text, as when every unit is an LF. With 10 bytes left the
    // piece therefore gets 20, which holds the worst case.
    if (adding) return rest < FPieceSize / 2 ? 2 * rest : FPieceSize;
    return std::min<int64_t>(FPieceSize, rest);
  };
  // Writes the low byte first, the same order in which the units are gathered below.
  auto put = [&](uint32_t unit) {
    for (int i = 0; i < unitSize; ++i) writer.Put(uint8_t(unit >> (8 * i)), capacity);
  };
  // Units are gathered byte by byte, so one split between pieces stays whole.
  uint32_t unit = 0;
  int have = 0;
  for (TPieceHeader* p = old; p;) {
    for (int32_t i = 0; i < p->Used; ++i) {
      unit |= uint32_t(p->Data()[i]) << (8 * have);
      --remaining;
      if (++have == unitSize) {
        convert(unit, put);
        unit = 0;
        have = 0;
      }
    }
    TPieceHeader* next = p->Next;
    FreePieceMemory(p);
    p = next;
  }
  convert(uint32_t(-1), put);  // end of the value
  for (int i = 0; i < have; ++i) writer.Put(uint8_t(unit >> (8 * i)), capacity);  // a last odd byte
  FFirstPiece = writer.Release();
  for (TPieceHeader* q = FFirstPiece; q; q = q->Next) q->Blob = this;
}

namespace {
// Units have at most 16 bits, so this value cannot be mistaken for text.
constexpr uint32_t kEnd = uint32_t(-1);

// LF not after CR becomes CR LF; with `pairLastCR` a CR that ends the value gets its LF.
auto AddCRConverter(bool pairLastCR) {
  return [pairLastCR, prev = kEnd](uint32_t u, auto& put) mutable {
    if (u == kEnd) {
      if (pairLastCR && prev == CR) put(LF);
      return;
    }
    if (u == LF && prev != CR) put(CR);
    put(u);
    // Remembers the source unit, not an inserted CR. An existing CR LF therefore passes unchanged.
    prev = u;
  };
}

auto RemoveCRConverter() {
  return [pendingCR = false](uint32_t u, auto& put) mutable {
    // A CR is held back until the next unit is known: CR LF becomes LF, and CR CR LF becomes CR
    // LF. The end marker is not LF either, so a last CR is written before the return below.
    if (pendingCR && u != LF) put(CR);
    pendingCR = false;
    if (u == kEnd) return;
    if (u == CR) pendingCR = true;
    else put(u);
  };
}
}  // namespace

void TKdBlobData::AddCRString() { ConvertLineEnds(1, true, AddCRConverter(true)); }
// Unlike the 8-bit form, a CR at the very end stays alone here.
void TKdBlobData::AddCRUnicode() { ConvertLineEnds(2, true, AddCRConverter(false)); }
void TKdBlobData::RemoveCRString() { ConvertLineEnds(1, false, RemoveCRConverter()); }
void TKdBlobData::RemoveCRUnicode() { ConvertLineEnds(2, false, RemoveCRConverter()); }

// ---- Sizes and positions between the two text forms ----

// Visits the value in chunks that end on whole characters (a character split
// between pieces or chunks goes whole into the next chunk). Zeros are text.
template <class Visit>
void TKdBlobData::ScanTextChunks(bool unicode, Visit&& visit) {
  const uint32_t codePage = AnsiCodePage();
  // In a single-byte code page any cut falls between characters, so the scan for whole ones is
  // skipped.
  const bool singleByte = !unicode && IsSingleByteCodePage(codePage);
  const int64_t size = GetSize();
  std::vector<uint8_t> buf(kTextChunk);
  for (int64_t pos = 0; pos < size;) {
    const size_t n = size_t(Read(pos, int64_t(buf.size()), buf.data()));
    if (n == 0) return;
    // At the end of the value there is no next chunk to complete a cut character, so an 8-bit one
    // is passed on as it is.
    const bool atEnd = pos + int64_t(n) >= size;
    size_t whole = n;
    if (unicode) {
      whole = n & ~size_t(1);
      // The last unit opens a surrogate pair whose other half is in the next chunk, so it is held
      // back.
      if (!atEnd && whole >= 2 && IsHighSurrogate(UnitAt(buf.data() + whole - 2))) whole -= 2;
    } else if (!singleByte) {
      size_t i = 0;
      while (i < n) {
        const size_t len = AnsiCharLength(codePage, buf.data() + i, n - i);
        if (i + len > n) break;
        i += len;
      }
      if (!atEnd) whole = i;
    }
    if (whole == 0) return;  // only an odd last byte of UTF-16 text is left
    // The visitor stops the scan by answering false.
    if (!visit(buf.data(), whole)) return;
    pos += int64_t(whole);
  }
}

int64_t TKdBlobData::GetSizeAnsi() {
  const uint32_t codePage = AnsiCodePage();
  int64_t total = 0;
  // Chunk lengths can simply be added up because no character is split between two chunks.
  ScanTextChunks(true, [&](const uint8_t* d, size_t n) {
    total += ConvertedLength(true, codePage, d, n);
    return true;
  });
  return total;
}

int64_t TKdBlobData::GetSizeUni() {
  const uint32_t codePage = AnsiCodePage();
  if (IsSingleByteCodePage(codePage)) return 2 * GetSize();  // every byte is one character
  int64_t total = 0;
  ScanTextChunks(false, [&](const uint8_t* d, size_t n) {
    total += ConvertedLength(false, codePage, d, n);
    return true;
  });
  return total;
}

// `position` counts in the other form; the answer is the same place in this store.
int64_t TKdBlobData::TranslatePosition(bool unicodeStore, int64_t position) {
  if (position == 0) return 0;
  const uint32_t codePage = AnsiCodePage();
  int64_t other = 0, here = 0, found = -1;
  ScanTextChunks(unicodeStore, [&](const uint8_t* d, size_t n) {
    const int64_t chunk = ConvertedLength(unicodeStore, codePage, d, n);
    // Chunks that end before the target are skipped as a whole; the one that reaches it is walked
    // character by character.
    if (other + chunk < position) {
      other += chunk;
      here += int64_t(n);
      return true;
    }
    for (size_t i = 0; i < n && other < position;) {
      const size_t len = std::min(n - i, unicodeStore ? Utf16CharLength(d + i, n - i)
                                                      : AnsiCharLength(codePage, d + i, n - i));
      other += ConvertedLength(unicodeStore, codePage, d + i, len);
      here += int64_t(len);
      i += len;
    }
    // A target inside a character is overshot and stays unfound. With UTF-8 as the other form, a
    // two-byte character followed by "x" has valid positions 0, 2 and 3, but 1 raises, as does a
    // position past the end.
    if (other == position) found = here;
    return false;
  });
  if (found < 0) Raise("Invalid BLOB position");
  return found;
}

int64_t TKdBlobData::TranslatePositionToAnsi(int64_t position) { return TranslatePosition(true, position); }
int64_t TKdBlobData::TranslatePositionToUni(int64_t position) { return TranslatePosition(false, position); }

// ---- TBlob ----

TBlob::TBlob(bool isUnicode) : TBlob(isUnicode, MakeShared<TKdBlobData>()) {}

// Registers the address, so that IsAlive can tell later whether a pointer still names a blob.
TBlob::TBlob(bool isUnicode, Ref<TKdBlobData> store) : FData(std::move(store)), FIsUnicode(isUnicode) {
  auto& live = LiveBlobs();
  std::lock_guard lock(live.Lock);
  live.Blobs.insert(this);
}

TBlob::~TBlob() {
  auto& live = LiveBlobs();
  std::lock_guard lock(live.Lock);
  live.Blobs.erase(this);
}

// Compares the address alone and does not read through `blob`. The answer describes the moment the
// lock was held.
bool TBlob::IsAlive(const TBlob* blob) {
  auto& live = LiveBlobs();
  std::lock_guard lock(live.Lock);
  return live.Blobs.count(blob) != 0;
}

void TBlob::CheckAlive() const {
  if (!IsAlive(this)) Raise("Invalid BLOB");
}

Ref<TBlob> TBlob::MakeEmptyCopy() { return MakeShared<TBlob>(FIsUnicode); }

Ref<TKdBlobData> TBlob::NewDataStore() { return MakeShared<TKdBlobData>(); }

void TBlob::KeepRollbackCopy() {
  if (!FNeedRollback) Raise("Blob must be in cached mode");
  // NewDataStore lets a derived blob keep its rollback copy in its own kind of store.
  Ref<TKdBlobData> store = NewDataStore();
  FData->CopyTo(*store);
  // Assigned last, so a copy that throws leaves no half-filled rollback store behind.
  FRollback = std::move(store);
}

void TBlob::PrepareChange() {
  // Only the first change takes a copy; later ones keep it, so Cancel returns to the state before
  // all of them.
  if (FNeedRollback && !FRollback) KeepRollbackCopy();
}

int64_t TBlob::Size() { return FData->GetSize(); }
void TBlob::SetSize(int64_t value) { FData->SetSize(value); }

void TBlob::SetIsUnicode(bool value) {
  if (value == FIsUnicode) return;
  // The flag changes how the bytes are read without converting them, so it may change only while
  // there are none.
  if (Size() > 0) Raise("Cannot change IsUnicode if Size > 0");
  FIsUnicode = value;
}

int64_t TBlob::SizeAsAnsi() {
  KD_ASSERT(FIsUnicode, "SizeAsAnsi of an 8-bit blob");
  return FData->GetSizeAnsi();
}

int64_t TBlob::SizeAsUnicode() {
  KD_ASSERT(!FIsUnicode, "SizeAsUnicode of a UTF-16 blob");
  return FData->GetSizeUni();
}

int64_t TBlob::Read(int64_t position, int64_t count, void* dest) {
  CheckAlive();
  ValidateValue();
  return FData->Read(position, count, dest);
}

void TBlob::Write(int64_t position, int64_t count, const void* source) {
  CheckAlive();
  // Must come before the write, or the rollback copy would already contain the new bytes.
  PrepareChange();
  FData->Write(position, count, source);
}

void TBlob::Clear() {
  if (FData->IsNull()) {
    // Already null, so the value does not change and no rollback copy is taken; only leftover
    // pieces are released.
    if (FData->FirstPiece()) FData->Clear();
    return;
  }
  PrepareChange();
  FData->Clear();
}

void TBlob::Truncate(int64_t newSize) {
  PrepareChange();
  FData->Truncate(newSize);
}

void TBlob::Defrag(int64_t minPieceSize) { FData->Defrag(minPieceSize); }

bool TBlob::IsEmpty() { return FData->IsEmpty(); }

bool TBlob::IsNull() {
  ValidateValue();
  return FData->IsNull();
}

void TBlob::Compress() { FData->Compress(); }

void TBlob::AddCR() {
  CheckAlive();
  PrepareChange();
  if (FIsUnicode) FData->AddCRUnicode();
  else FData->AddCRString();
}

void TBlob::RemoveCR() {
  CheckAlive();
  PrepareChange();
  if (FIsUnicode) FData->RemoveCRUnicode();
  else FData->RemoveCRString();
}

int64_t TBlob::TranslatePositionToAnsi(int64_t position) {
  KD_ASSERT(FIsUnicode, "TranslatePositionToAnsi of an 8-bit blob");
  return FData->TranslatePositionToAnsi(position);
}

int64_t TBlob::TranslatePositionToUni(int64_t position) {
  KD_ASSERT(!FIsUnicode, "TranslatePositionToUni of a UTF-16 blob");
  return FData->TranslatePositionToUni(position);
}

void TBlob::SetData(TKdBlobData* value) {
  if (value == FData.Get()) return;
  // While UseRollback is on, the current data is parked in FStoredData, and turning it off would
  // overwrite a store set here.
  KD_ASSERT(!UseRollback(), "SetData while UseRollback is on");
  KD_ASSERT(value != nullptr, "SetData without a store");
  // Both holders refer to the same store afterwards; no bytes are copied.
  FData = Ref<TKdBlobData>::Share(value);
}

Ref<TBlob> TBlob::Clone(bool fromRollback, bool cloneData) {
  Ref<TBlob> copy = MakeEmptyCopy();
  // Falls back to the current data when no rollback copy exists. Without either flag the clone
  // keeps its own empty store.
  if (fromRollback) copy->SetData(FRollback ? FRollback.Get() : FData.Get());
  else if (cloneData) copy->SetData(FData.Get());
  return copy;
}

void TBlob::Assign(TBlob& source) {
  // Clearing comes first because SetIsUnicode refuses a blob that has data. The bytes are then
  // copied unconverted, as both sides have the same form.
  Clear();
  SetIsUnicode(source.IsUnicode());
  std::vector<uint8_t> buf(65536);
  for (int64_t pos = 0;;) {
    const int64_t n = source.Read(pos, int64_t(buf.size()), buf.data());
    if (n == 0) break;
    Write(pos, n, buf.data());
    pos += n;
  }
}

void TBlob::LoadFromStream(std::istream& stream) {
  Clear();
  // Loads the stream from its beginning, wherever it stood, so it must be seekable. If it is empty
  // or its end cannot be determined, the blob stays cleared.
  stream.seekg(0, std::ios::end);
  const auto end = stream.tellg();
  if (end <= 0) return;
  stream.seekg(0);
  std::vector<char> buf(size_t(std::max(PieceSize(), 1)));
  for (int64_t pos = 0; stream;) {
    stream.read(buf.data(), std::streamsize(buf.size()));
    // A short last read puts the stream in a failed state but still delivers bytes, so they are
    // counted and written before the loop condition ends the loop.
    const int64_t n = stream.gcount();
    if (n <= 0) break;
    Write(pos, n, buf.data());
    pos += n;
  }
}

void TBlob::SaveToStream(std::ostream& stream) {
  // At least one byte, because Read takes a count of 0 as a request for the whole rest.
  std::vector<char> buf(size_t(std::max(PieceSize(), 1)));
  for (int64_t pos = 0;;) {
    const int64_t n = Read(pos, int64_t(buf.size()), buf.data());
    if (n == 0) break;
    stream.write(buf.data(), std::streamsize(n));
    pos += n;
  }
}

void TBlob::LoadFromFile(const std::string& fileName) {
  // Binary mode keeps line ends from being translated.
  std::ifstream file(fileName, std::ios::binary);
  if (!file) Raise("Cannot open file \"" + fileName + "\"");
  LoadFromStream(file);
}

void TBlob::SaveToFile(const std::string& fileName) {
  std::ofstream file(fileName, std::ios::binary | std::ios::trunc);
  if (!file) Raise("Cannot create file \"" + fileName + "\"");
  SaveToStream(file);
  // SaveToStream does not check the stream, so write errors surface here.
  if (!file.flush()) Raise("Cannot write file \"" + fileName + "\"");
}

// The current data stands. Cached mode remains on, so the next change takes a new copy.
void TBlob::Commit() { FRollback.Reset(); }

void TBlob::Cancel() {
  // Without a rollback copy nothing was changed through PrepareChange, and the data stays.
  if (FRollback) FData = std::move(FRollback);
}

void TBlob::SetUseRollback(bool value) {
  if (value) {
    // Shows the rollback copy as the value and parks the current data. Turning it on twice, or
    // without a copy, does nothing, so the parked data is not overwritten.
    if (!FStoredData && FRollback) {
      FStoredData = std::move(FData);
      FData = FRollback;
    }
  } else if (FStoredData) {
    FData = std::move(FStoredData);
  }
}

WideString TBlob::AsWideString() {
  if (!FIsUnicode) {
    const Bytes bytes = AsBytes();
    return CodePageToWide(AnsiCodePage(), bytes.data(), bytes.size());
  }
  const int64_t size = Size();
  // Rounds up: an odd last byte fills half of a unit whose other half stays 0.
  WideString text(size_t((size + 1) / 2), u'\0');
  Read(0, size, text.data());
  return text;
}

void TBlob::SetAsWideString(WideStringView value) {
  if (!FIsUnicode) {
    const std::string ansi = WideToCodePage(AnsiCodePage(), value);
    SetAsBytes(Bytes(ansi.begin(), ansi.end()));
    return;
  }
  Clear();
  // Runs for empty text as well: Clear made the value null, and this write of 0 bytes makes it
  // empty instead.
  Write(0, int64_t(value.size()) * 2, value.data());
}

std::string TBlob::AsAnsiString() {
  if (FIsUnicode) return WideToCodePage(AnsiCodePage(), AsWideString());
  const Bytes bytes = AsBytes();
  return std::string(bytes.begin(), bytes.end());
}

void TBlob::SetAsAnsiString(std::string_view value) {
  if (FIsUnicode) {
    // Converts to UTF-16 first, as the bytes cannot be stored as they are in this form.
    SetAsWideString(CodePageToWide(AnsiCodePage(), reinterpret_cast<const uint8_t*>(value.data()), value.size()));
    return;
  }
  Clear();
  Write(0, int64_t(value.size()), value.data());
}

Bytes TBlob::AsBytes() {
  const int64_t size = Size();
  Bytes bytes(static_cast<size_t>(size));
  if (size > 0) Read(0, size, bytes.data());
  return bytes;
}

void TBlob::SetAsBytes(const Bytes& value) {
  Clear();
  Write(0, int64_t(value.size()), value.data());
}

}  // namespace tarnell

// ---- Compressed values ----

namespace tarnell {

// Recognizes a compressed value from its first piece alone, so marker and header must lie together
// in that piece.
bool TCompressedBlobData::IsCompressed() const {
  return FFirstPiece && FFirstPiece->Used > HeaderSize &&
         std::memcmp(FFirstPiece->Data(), Marker, sizeof Marker) == 0;
}

int64_t TCompressedBlobData::UnCompressedSize() const {
  KD_ASSERT(IsCompressed(), "Blob is not compressed");
  uint8_t le[4];
  std::memcpy(le, FFirstPiece->Data() + sizeof Marker, 4);
  // The plain size is stored low byte first whatever the machine: the bytes 0, 1, 0, 0 mean 256.
  return int64_t(le[0]) | int64_t(le[1]) << 8 | int64_t(le[2]) << 16 | int64_t(le[3]) << 24;
}

int64_t TCompressedBlobData::GetCompressedSize() const {
  if (!IsCompressed()) Raise("Blob is not compressed");
  // Includes the marker and size header, not just the stream.
  return FFirstPiece->Used;
}

// Replaces the value by its compressed form, or answers false and leaves the pieces as they are.
bool TCompressedBlobData::CompressData(const void* source, int64_t size) {
  CheckCompressorsLinked();
  // The header has four bytes for the plain size, which sets the upper limit.
  if (size <= 0 || size > int64_t(UINT32_MAX)) return false;
  // Leaves room for a stream that comes out longer than its source: 100 bytes get a piece of 152.
  TPieceHeader* piece = AllocPiece(size + size / 5 + 32);
  size_t streamLen = size_t(piece->Size - HeaderSize);
  try {
    CallCompressor(piece->Data() + HeaderSize, streamLen, static_cast<const uint8_t*>(source), size_t(size));
  } catch (const Exception&) {
    FreePieceMemory(piece);  // a failed attempt leaves the value plain
    return false;
  }
  // Without a saving, header included, the compressed form is dropped.
  if (int64_t(streamLen) + HeaderSize >= size) {
    FreePieceMemory(piece);
    return false;
  }
  std::memcpy(piece->Data(), Marker, sizeof Marker);
  const uint8_t le[4] = {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
  std::memcpy(piece->Data() + sizeof Marker, le, 4);
  piece->Used = int32_t(streamLen) + HeaderSize;
  // The old pieces go only now, because `source` may point into the first of them, as it does when
  // SetCompressed calls.
  ClearPieces();
  AppendPiece(piece);
  CompressPiece(FFirstPiece);
  return true;
}

// On entry `size` is the room at `dest`, on return the number of bytes produced.
void TCompressedBlobData::DecompressData(void* dest, int64_t& size) {
  KD_ASSERT(FFirstPiece != nullptr, "No compressed data");
  // The uncompressor takes one contiguous block, so the stored bytes are gathered into a single
  // piece first.
  TKdBlobData::Defrag(0);
  KD_ASSERT(FFirstPiece->Next == nullptr, "Compressed data in several pieces");
  if (FFirstPiece->Used <= HeaderSize) Raise("Invalid compressed blob size");
  if (std::memcmp(FFirstPiece->Data(), Marker, sizeof Marker) != 0) Raise("Invalid compressed blob header");
  CheckCompressorsLinked();
  size_t produced = size_t(size);
  try {
    CallUncompressor(static_cast<uint8_t*>(dest), produced, FFirstPiece->Data() + HeaderSize,
                     size_t(FFirstPiece->Used - HeaderSize));
  } catch (const Exception&) {
    Raise("Invalid compressed blob data");
  }
  size = int64_t(produced);
}

bool TCompressedBlobData::SetCompressed(bool value) {
  // False means there was nothing to switch. When compressing, true does not promise a compressed
  // value: short or incompressible data stays plain.
  if (!FFirstPiece || IsCompressed() == value) return false;
  if (value) {
    if (TKdBlobData::GetSize() >= MinCompressSize) {
      TKdBlobData::Defrag(0);
      CompressData(FFirstPiece->Data(), FFirstPiece->Used);
    }
    return true;
  }
  const int64_t size = UnCompressedSize();
  if (size <= 0) Raise("Invalid uncompressed blob size");
  // Expands into a separate piece, and the compressed one is dropped only after the length has
  // been verified.
  TPieceHeader* piece = AllocPiece(size);
  try {
    int64_t produced = size;
    DecompressData(piece->Data(), produced);
    if (produced != size) Raise("Invalid uncompressed blob size");
  } catch (...) {
    FreePieceMemory(piece);  // the compressed value stays
    throw;
  }
  piece->Used = int32_t(size);
  ClearPieces();
  AppendPiece(piece);
  return true;
}

int64_t TCompressedBlobData::GetSize() {
  if (!IsCompressed()) return TKdBlobData::GetSize();
  const int64_t size = UnCompressedSize();
  KD_ASSERT(size > 0, "Invalid uncompressed blob size");
  return size;
}

void TCompressedBlobData::SetSize(int64_t value) {
  // A compressed value can only be emptied or keep its size; other sizes need plain pieces first.
  if (IsCompressed()) KD_ASSERT(value == 0 || value == UnCompressedSize(), "Size of a compressed blob");
  TKdBlobData::SetSize(value);
}

void TCompressedBlobData::Truncate(int64_t newSize) {
  // Cutting in the middle needs the plain bytes. Truncating to 0 discards everything, so expanding
  // would be wasted work.
  if (newSize > 0 && IsCompressed()) SetCompressed(false);
  TKdBlobData::Truncate(newSize);
}

int64_t TCompressedBlobData::Read(int64_t position, int64_t count, void* dest) {
  if (IsCompressed()) {
    const int64_t size = UnCompressedSize();
    // A whole-value read expands straight into `dest` and the store stays compressed. For a value
    // of 100 bytes, Read(0, 100) does this, while Read(0, 50) turns the store into plain pieces
    // for good.
    if (position == 0 && (count == 0 || count == size)) {
      int64_t produced = size;
      DecompressData(dest, produced);
      KD_ASSERT(produced == size, "Invalid uncompressed blob size");
      return produced;
    }
    SetCompressed(false);
  }
  return TKdBlobData::Read(position, count, dest);
}

void TCompressedBlobData::Write(int64_t position, int64_t count, const void* source) {
  if (IsCompressed()) {
    // Replacing the whole value needs none of the old bytes, so they are dropped without
    // expanding. If the new ones are too few or do not shrink, the plain write below fills the
    // empty chain.
    if (position == 0 && count == UnCompressedSize()) {
      ClearPieces();
      // Set here because a successful CompressData returns without reaching the base Write, which
      // otherwise clears the flag.
      FIsNull = false;
      if (count >= MinCompressSize && CompressData(source, count)) return;
    } else {
      SetCompressed(false);
    }
  }
  TKdBlobData::Write(position, count, source);
}

TCompressedBlob::TCompressedBlob(bool isUnicode) : TBlob(isUnicode, MakeShared<TCompressedBlobData>()) {}

Ref<TKdBlobData> TCompressedBlob::NewDataStore() { return MakeShared<TCompressedBlobData>(); }

// SetData accepts any kind of store, so this is null when the blob currently holds a plain one;
// callers check for it.
TCompressedBlobData* TCompressedBlob::Store() const { return dynamic_cast<TCompressedBlobData*>(FData.Get()); }

bool TCompressedBlob::Compressed() const {
  const TCompressedBlobData* store = Store();
  return store && store->IsCompressed();
}

void TCompressedBlob::SetCompressed(bool value) {
  CheckAlive();
  ValidateValue();
  // On a store of another kind the request is silently ignored.
  if (TCompressedBlobData* store = Store()) store->SetCompressed(value);
}

int64_t TCompressedBlob::CompressedSize() const {
  const TCompressedBlobData* store = Store();
  if (!store) Raise("Blob is not compressed");
  return store->GetCompressedSize();
}

}  // namespace tarnell
