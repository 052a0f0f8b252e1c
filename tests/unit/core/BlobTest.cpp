/*
 * Exercises blobs that keep their value in a linked list of pieces, as 8-bit or UTF-16 text or as
 * raw bytes. Many tests choose tiny piece sizes or write a few bytes at a time, so that
 * characters, line ends and overwrites fall across piece boundaries. Others cover the rollback
 * copy, stores shared between clones, and streams and files. The later tests turn to the
 * compressed variant, whose stored form changes with the kind of access and is checked byte by
 * byte.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <numeric>
#include <sstream>

#include "core/Blob.h"
#include "core/KdCodePage.h"
#include "core/KdExceptions.h"

using namespace tarnell;

namespace {

// A small pieceSize forces even short values to be split over several pieces.
Ref<TBlob> NewBlob(bool unicode = false, int32_t pieceSize = TKdBlobData::DefaultPieceSize) {
  auto blob = MakeShared<TBlob>(unicode);
  blob->SetPieceSize(pieceSize);
  return blob;
}

std::string Text(TBlob& blob) { return blob.AsAnsiString(); }

// Writes the text in pieces of the given lengths, one Write each.
void WriteInParts(TBlob& blob, std::string_view text, std::initializer_list<size_t> parts) {
  size_t pos = 0;
  for (size_t n : parts) {
    blob.Write(int64_t(pos), int64_t(n), text.data() + pos);
    pos += n;
  }
  // The parts must cover the text exactly. ASSERT_EQ returns from this helper alone, so the
  // calling test runs on after a failure here.
  ASSERT_EQ(pos, text.size());
}

// Lists the allocated size of each piece, not the bytes in use, so pieces emptied by a truncation
// would still show. A blob without pieces gives an empty list.
std::vector<int32_t> PieceSizes(TBlob& blob) {
  std::vector<int32_t> sizes;
  for (TPieceHeader* p = blob.FirstPiece(); p; p = p->Next) sizes.push_back(p->Size);
  return sizes;
}

// Sets the process ANSI code page for one test.
class AnsiCodePageScope {
 public:
  // The member initializer saves the old code page before the body replaces it. The destructor
  // restores it even when a failed ASSERT leaves the test early.
  explicit AnsiCodePageScope(uint32_t cp) : FSaved(AnsiCodePage()) { SetAnsiCodePage(cp); }
  ~AnsiCodePageScope() { SetAnsiCodePage(FSaved); }

 private:
  uint32_t FSaved;
};

}  // namespace

TEST(TBlob, PiecesAndReadsAcrossThem) {
  auto blob = NewBlob();
  std::vector<uint8_t> data(100000);
  std::iota(data.begin(), data.end(), uint8_t(0));
  blob->Write(0, int64_t(data.size()), data.data());
  const int32_t piece = TKdBlobData::DefaultPieceSize;
  // Header and data together fill 64 KiB, so 100000 bytes need two pieces and the second holds the
  // remainder.
  EXPECT_EQ(piece + int32_t(sizeof(TPieceHeader)), 65536);
  EXPECT_EQ(PieceSizes(*blob), (std::vector<int32_t>{piece, piece}));
  EXPECT_EQ(blob->FirstPiece()->Next->Used, 100000 - piece);
  uint8_t buf[10];
  // This read takes four bytes from the first piece and six from the second. Reads near the end
  // are cut short: five bytes remain at 99995 and none at 100000.
  EXPECT_EQ(blob->Read(piece - 4, 10, buf), 10);
  EXPECT_EQ(std::memcmp(buf, data.data() + piece - 4, 10), 0);
  EXPECT_EQ(blob->Read(99995, 10, buf), 5);
  EXPECT_EQ(blob->Read(100000, 10, buf), 0);
  EXPECT_EQ(blob->AsBytes(), Bytes(data.begin(), data.end()));

  auto small = NewBlob();
  small->Write(0, 10, "0123456789");
  // A short first write gets a piece of its own length instead of a default-sized one.
  EXPECT_EQ(PieceSizes(*small), std::vector<int32_t>{10});
}

TEST(TBlob, WritesNeverLeaveGapsNorInsert) {
  auto blob = NewBlob(false, 8);
  blob->Write(0, 5, "hello");
  blob->Write(100, 6, " world");  // beyond the end: appended
  EXPECT_EQ(Text(*blob), "hello world");
  // Positions 4 to 6 hold "o w"; the write replaces them and leaves the length at 11.
  blob->Write(4, 3, "O_W");  // overwrite across pieces
  EXPECT_EQ(Text(*blob), "hellO_World");

  // Truncate keeps the later pieces allocated and empty; SetSize then appends
  // zeros after them. A write in the middle still overwrites in place.
  auto b = NewBlob(false, 10);
  b->Write(0, 20, "abcdefghijklmnopqrst");
  b->Truncate(10);
  EXPECT_EQ(Text(*b), "abcdefghij");
  b->SetSize(30);
  Bytes expected{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
  expected.resize(30, 0);
  EXPECT_EQ(b->AsBytes(), expected);
  // Position 10 now lies behind the emptied second piece, so the write has to pass over it and
  // land on the first of the zeros.
  b->Write(10, 5, "KLMNO");
  EXPECT_EQ(b->Size(), 30);
  // The explicit length of 16 keeps the zero byte in the expected string; it shows that the byte
  // after the overwrite was left alone.
  EXPECT_EQ(Text(*b).substr(0, 16), std::string("abcdefghijKLMNO\0", 16));
}

TEST(TBlob, NullEmptyAndClear) {
  auto blob = NewBlob();
  EXPECT_TRUE(blob->IsNull());
  EXPECT_TRUE(blob->IsEmpty());
  // Null and empty are different states: setting a value of no bytes ends the null state, and
  // Clear brings it back and drops the pieces.
  blob->SetAsBytes({});
  EXPECT_FALSE(blob->IsNull());  // written, though empty
  blob->Write(0, 3, "abc");
  blob->Clear();
  EXPECT_TRUE(blob->IsNull());
  EXPECT_EQ(blob->FirstPiece(), nullptr);
}

TEST(TBlob, DefragAndCompress) {
  auto blob = NewBlob(false, 10);
  std::string text;
  for (int i = 0; i < 95; ++i) text += char('a' + i % 26);
  blob->Write(0, 95, text.data());
  // 95 bytes at 10 per piece make nine full pieces and one holding five.
  EXPECT_EQ(PieceSizes(*blob).size(), 10u);
  blob->Defrag(30);
  auto sizes = PieceSizes(*blob);
  // The last piece may be smaller than the requested minimum, so it is left out. Writing the bound
  // as i + 1 also avoids unsigned wraparound on an empty list.
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_GE(sizes[i], 30);
  EXPECT_EQ(Text(*blob), text);
  // Without an argument the whole value ends up in one piece of exactly its size.
  blob->Defrag();
  EXPECT_EQ(PieceSizes(*blob), std::vector<int32_t>{95});
  EXPECT_EQ(Text(*blob), text);

  auto c = NewBlob(false, 100);
  c->Write(0, 7, "compact");
  c->Compress();
  EXPECT_EQ(PieceSizes(*c), std::vector<int32_t>{7});
}

TEST(TBlob, LineEnds8Bit) {
  // The removed text is what RemoveCR makes of AddCR's result, not of the original text. A CR is
  // dropped only directly before a line feed, and one per line feed: "\r\r\n" passes AddCR
  // unchanged and then becomes "\r\n".
  struct Case {
    std::string text;
    std::initializer_list<size_t> parts;
    std::string added, removed;
  } cases[] = {
      {"a\nb\r\nc", {6}, "a\r\nb\r\nc", "a\nb\nc"},
      {"a\r\nb", {2, 2}, "a\r\nb", "a\nb"},     // the pair split between two pieces
      {"ab\n\ncd", {3, 3}, "ab\r\n\r\ncd", "ab\n\ncd"},  // a line feed that ends a piece
      {"x\r", {2}, "x\r\n", "x\n"},             // a last CR is paired in the 8-bit form
      {"\r\r\n", {1, 1, 1}, "\r\r\n", "\r\n"},
  };
  for (const auto& c : cases) {
    auto blob = NewBlob(false, 3);
    WriteInParts(*blob, c.text, c.parts);
    blob->AddCR();
    EXPECT_EQ(Text(*blob), c.added) << c.text;
    blob->RemoveCR();
    EXPECT_EQ(Text(*blob), c.removed) << c.text;
  }
  auto big = NewBlob(false, 64);
  std::string lines;
  for (int i = 0; i < 500; ++i) lines += "line\n";
  big->SetAsAnsiString(lines);
  big->AddCR();
  // 500 lines of five bytes are 2500 bytes, and one CR for each line makes 3000.
  EXPECT_EQ(big->Size(), 3000);
  big->RemoveCR();
  EXPECT_EQ(Text(*big), lines);
}

TEST(TBlob, LineEndsUtf16WithUnitsSplitBetweenPieces) {
  const WideString text = u"a\nb\r\nc\r";
  auto blob = NewBlob(true, 3);
  // Odd pieces: the units of the pair fall across piece boundaries.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // The seven units are 14 bytes, written as 3, 3, 3, 3 and 2. The first line feed occupies bytes
  // 2 and 3 and is therefore split between two writes.
  for (size_t pos = 0; pos < text.size() * 2; pos += 3)
    blob->Write(int64_t(pos), int64_t(std::min<size_t>(3, text.size() * 2 - pos)), bytes + pos);
  blob->AddCR();
  EXPECT_EQ(blob->AsWideString(), u"a\r\nb\r\nc\r");  // a last CR stays alone in UTF-16
  blob->RemoveCR();
  EXPECT_EQ(blob->AsWideString(), u"a\nb\nc\r");
}

TEST(TBlob, SizesBetweenTheTwoFormsSingleByte) {
  AnsiCodePageScope cp(1252);
  auto wide = NewBlob(true);
  wide->SetAsWideString(u"0123456789");
  EXPECT_EQ(wide->SizeAsAnsi(), 10);
  // An embedded zero is text like any other character.
  wide->SetAsWideString(WideString(u"ab\0cd\u20AC", 6));
  EXPECT_EQ(wide->SizeAsAnsi(), 6);
  // The argument is a position in the ANSI form and the result is a byte offset in the stored
  // UTF-16: 4 characters in, 8 bytes. TranslatePositionToUni on a narrow blob goes the other way,
  // from UTF-16 offset 8 to stored byte 4.
  EXPECT_EQ(wide->TranslatePositionToAnsi(4), 8);
  auto narrow = NewBlob(false, 3);
  narrow->SetAsAnsiString(std::string("ab\0cd\x80", 6));
  EXPECT_EQ(narrow->SizeAsUnicode(), 12);
  EXPECT_EQ(narrow->TranslatePositionToUni(8), 4);
  EXPECT_EQ(narrow->AsWideString(), WideString(u"ab\0cd\u20AC", 6));
  // A narrow blob answers for the other form only; asking it for its ANSI size is an assertion
  // failure.
  EXPECT_THROW(narrow->SizeAsAnsi(), EAssertionFailed);
}

TEST(TBlob, SizesAcrossPiecesWithMultiByteCharacters) {
  // The samples make the two lengths differ: U+1F600 takes four UTF-8 bytes and two UTF-16 units,
  // while U+3042 takes two bytes in code page 932 and one unit. The literals are broken before "b"
  // and "c" because a hex escape would otherwise swallow these letters as further digits.
  struct Case {
    uint32_t codePage;
    std::string ansi;  // the text in that code page
    WideString wide;
  } cases[] = {
      {65001, "a\xF0\x9F\x98\x80" "b\xC3\xA9", u"a\U0001F600b\u00E9"},
      {932, "a\x82\xA0" "b\x82\xA2" "c", u"a\u3042b\u3044c"},
  };
  for (const auto& c : cases) {
    AnsiCodePageScope cp(c.codePage);
    for (int32_t pieceSize : {1, 2, 3, 5}) {
      auto narrow = NewBlob(false, pieceSize);
      // One write per byte, together with the small piece sizes, puts boundaries inside multi-byte
      // characters; the conversions must join them again.
      for (size_t i = 0; i < c.ansi.size(); ++i) narrow->Write(int64_t(i), 1, &c.ansi[i]);
      EXPECT_EQ(narrow->SizeAsUnicode(), int64_t(c.wide.size() * 2)) << c.codePage << "/" << pieceSize;
      EXPECT_EQ(narrow->AsWideString(), c.wide);

      auto wide = NewBlob(true, pieceSize);
      const auto* bytes = reinterpret_cast<const uint8_t*>(c.wide.data());
      for (size_t i = 0; i < c.wide.size() * 2; ++i) wide->Write(int64_t(i), 1, bytes + i);
      EXPECT_EQ(wide->SizeAsAnsi(), int64_t(c.ansi.size())) << c.codePage << "/" << pieceSize;

      // Every character boundary maps both ways; a place inside a character is refused.
      int64_t ansiPos = 0, uniPos = 0;
      // ansiPos counts bytes and uniPos counts UTF-16 units, hence the doubling below. In the
      // UTF-8 sample, "a" ends at 1 and 2; the next character adds four bytes and two units, so it
      // ends at byte 5 and offset 6.
      for (size_t i = 0; i < c.wide.size();) {
        // A high surrogate starts a pair, which has to be converted and stepped over as one
        // character.
        const size_t units = (c.wide[i] >= 0xD800 && c.wide[i] <= 0xDBFF) ? 2 : 1;
        const int64_t ansiLen = int64_t(WideToCodePage(c.codePage, WideStringView(c.wide).substr(i, units)).size());
        if (ansiLen > 1) {
          EXPECT_THROW(wide->TranslatePositionToAnsi(ansiPos + 1), Exception);
        }
        if (units > 1) {
          // This offset falls between the two halves of a surrogate pair.
          EXPECT_THROW(narrow->TranslatePositionToUni(2 * uniPos + 2), Exception);
        }
        ansiPos += ansiLen;
        uniPos += int64_t(units);
        i += units;
        EXPECT_EQ(wide->TranslatePositionToAnsi(ansiPos), 2 * uniPos);
        EXPECT_EQ(narrow->TranslatePositionToUni(2 * uniPos), ansiPos);
      }
      // The end of the text was still accepted as a boundary in the last pass of the loop; one
      // byte beyond it is refused.
      EXPECT_THROW(wide->TranslatePositionToAnsi(ansiPos + 1), Exception);
    }
  }
}

TEST(TBlob, IsUnicodeChangesOnlyWhenEmpty) {
  auto blob = NewBlob();
  blob->SetIsUnicode(true);
  EXPECT_TRUE(blob->IsUnicode());
  blob->SetAsWideString(u"x");
  EXPECT_THROW(blob->SetIsUnicode(false), Exception);
  blob->SetIsUnicode(true);  // no change: allowed
}

TEST(TBlob, TextViews) {
  AnsiCodePageScope cp(1252);
  auto narrow = NewBlob();
  narrow->SetAsAnsiString("\x80 5");
  EXPECT_EQ(narrow->AsWideString(), u"\u20AC 5");
  // Text is converted to the blob's own form on the way in: the same word takes four bytes here
  // and eight in the wide blob below.
  narrow->SetAsWideString(u"caf\u00E9");
  EXPECT_EQ(narrow->AsBytes(), (Bytes{'c', 'a', 'f', 0xE9}));
  auto wide = NewBlob(true);
  wide->SetAsAnsiString("caf\xE9");
  EXPECT_EQ(wide->Size(), 8);
  EXPECT_EQ(wide->AsWideString(), u"caf\u00E9");
  EXPECT_EQ(wide->AsAnsiString(), "caf\xE9");
  EXPECT_EQ(wide->AsString(), u"caf\u00E9");
}

TEST(TBlob, RollbackAndUseRollback) {
  auto blob = NewBlob();
  blob->SetAsAnsiString("before");
  EXPECT_THROW(blob->KeepRollbackCopy(), Exception);  // not in cached mode
  blob->EnableRollback();
  // The first change after EnableRollback preserves the old value; the second write must not
  // replace that copy with the half-changed text.
  blob->Write(0, 3, "BEF");
  blob->Write(6, 4, " now");
  EXPECT_TRUE(blob->CanRollback());
  EXPECT_EQ(Text(*blob), "BEFore now");
  // Switches which value the reads see without discarding either, so switching back shows the
  // changed text again.
  blob->SetUseRollback(true);
  EXPECT_TRUE(blob->UseRollback());
  EXPECT_EQ(Text(*blob), "before");
  blob->SetUseRollback(false);
  EXPECT_EQ(Text(*blob), "BEFore now");
  blob->Cancel();
  EXPECT_EQ(Text(*blob), "before");
  EXPECT_FALSE(blob->CanRollback());

  // Cancel dropped the copy but not the cached mode, so this change makes a new copy without
  // another EnableRollback. Commit then keeps the shortened text and discards the copy.
  blob->Truncate(3);
  EXPECT_TRUE(blob->CanRollback());
  blob->Commit();
  EXPECT_FALSE(blob->CanRollback());
  EXPECT_EQ(Text(*blob), "bef");
}

TEST(TBlob, ClonesShareTheStoreAndAssignCopies) {
  auto blob = NewBlob(true);
  blob->SetAsWideString(u"shared");
  Ref<TBlob> clone = blob->Clone();
  EXPECT_EQ(clone->GetData(), blob->GetData());
  // Two bytes are one UTF-16 unit. The change shows through the original because both objects
  // point to the same data.
  clone->Write(0, 2, u"S");
  EXPECT_EQ(blob->AsWideString(), u"Shared");
  // With both arguments false the clone comes without the content.
  EXPECT_EQ(blob->Clone(false, false)->Size(), 0);

  blob->EnableRollback();
  blob->SetAsWideString(u"new");
  // Passing true gives the value from before the uncommitted change, whereas Assign below takes
  // the current one.
  EXPECT_EQ(blob->Clone(true)->AsWideString(), u"Shared");

  auto copy = NewBlob();
  // Assign also takes over the Unicode form, but puts the content in a store of its own.
  copy->Assign(*blob);
  EXPECT_TRUE(copy->IsUnicode());
  EXPECT_NE(copy->GetData(), blob->GetData());
  EXPECT_EQ(copy->AsWideString(), u"new");
}

TEST(TBlob, LivenessWithoutTouchingFreedMemory) {
  Ref<TBlob> blob = NewBlob();
  // A plain pointer holds no reference, so the Reset below releases the last one and destroys the
  // blob.
  const TBlob* raw = blob.Get();
  EXPECT_TRUE(TBlob::IsAlive(raw));
  EXPECT_NO_THROW(blob->CheckAlive());
  blob.Reset();
  EXPECT_FALSE(TBlob::IsAlive(raw));  // looks at the address only (ASan would see a read)
}

TEST(TBlob, StreamsAndFiles) {
  auto blob = NewBlob(false, 4);
  // The length is given because the text contains a zero byte, at which a plain literal would end.
  std::istringstream in(std::string("stream \0 data", 13));
  blob->LoadFromStream(in);
  EXPECT_EQ(Text(*blob), std::string("stream \0 data", 13));
  std::ostringstream out;
  blob->SaveToStream(out);
  EXPECT_EQ(out.str(), std::string("stream \0 data", 13));

  // mkstemp writes the generated name into this array, so it must be writable. The descriptor is
  // closed at once, since SaveToFile takes the name.
  char name[] = "/tmp/tarnell-blob-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  blob->SaveToFile(name);
  auto loaded = NewBlob();
  loaded->LoadFromFile(name);
  EXPECT_EQ(loaded->AsBytes(), blob->AsBytes());
  std::remove(name);
  EXPECT_THROW(loaded->LoadFromFile("/nonexistent/dir/file"), Exception);
  std::istringstream empty;
  loaded->LoadFromStream(empty);
  // Loading from an empty stream gives a null blob, unlike SetAsBytes with no bytes, which leaves
  // it empty but not null.
  EXPECT_TRUE(loaded->IsNull());
}

// ---- Compressed values ----

namespace {
Ref<TCompressedBlob> CompressedBlob(const Bytes& value) {
  auto blob = MakeShared<TCompressedBlob>();
  blob->SetAsBytes(value);
  return blob;
}
// A fixed seed gives the same bytes on every call. The output comes from bits 16 to 23, because
// the low bits of such a generator repeat after short periods.
Bytes Random(size_t n) {
  Bytes b(n);
  uint32_t x = 12345;
  for (auto& v : b) v = uint8_t((x = x * 1103515245 + 12345) >> 16);
  return b;
}
}  // namespace

TEST(TCompressedBlob, Thresholds) {
  auto fifty = CompressedBlob(Bytes(50, 'a'));
  fifty->SetCompressed(true);
  EXPECT_FALSE(fifty->Compressed());  // 50 bytes are never compressed
  auto random = CompressedBlob(Random(51));
  random->SetCompressed(true);
  EXPECT_FALSE(random->Compressed());  // its compressed form would not be smaller
  // A value in plain form has no compressed size to report.
  EXPECT_THROW(random->CompressedSize(), Exception);

  auto same = CompressedBlob(Bytes(10000, 'x'));
  EXPECT_FALSE(same->Compressed());  // writes are plain
  same->SetCompressed(true);
  ASSERT_TRUE(same->Compressed());
  // The stored form is one piece: a 16-byte marker, the plain length in four little-endian bytes,
  // then the zlib stream from offset 20. 10000 is 0x2710, hence 10 27 00 00.
  TPieceHeader* piece = same->FirstPiece();
  ASSERT_EQ(piece->Next, nullptr);
  EXPECT_EQ(std::memcmp(piece->Data(), TCompressedBlobData::Marker, 16), 0);
  EXPECT_EQ(Bytes(piece->Data() + 16, piece->Data() + 20), (Bytes{0x10, 0x27, 0, 0}));  // 10000 LE
  EXPECT_EQ(piece->Data()[20], 0x78);  // a zlib stream
  EXPECT_LT(same->CompressedSize(), 100);
  // The compressed size includes the marker and the length field, while Size still reports the
  // plain length.
  EXPECT_EQ(same->CompressedSize(), piece->Used);
  EXPECT_EQ(same->Size(), 10000);
}

TEST(TCompressedBlob, ReadsWholeKeepTheFormPartialReadsDecompress) {
  Bytes text;
  for (int i = 0; i < 2000; ++i) text.push_back(uint8_t("compressible text "[i % 18]));
  auto blob = CompressedBlob(text);
  blob->SetCompressed(true);
  ASSERT_TRUE(blob->Compressed());
  EXPECT_EQ(blob->AsBytes(), text);
  EXPECT_TRUE(blob->Compressed());
  uint8_t buf[10];
  // Even a read can change the store: asking for part of the value leaves it decompressed,
  // although the whole read above did not.
  EXPECT_EQ(blob->Read(5, 10, buf), 10);
  EXPECT_EQ(Bytes(buf, buf + 10), Bytes(text.begin() + 5, text.begin() + 15));
  EXPECT_FALSE(blob->Compressed());
}

TEST(TCompressedBlob, WritesAndSizes) {
  const Bytes text(3000, 'z');
  auto blob = CompressedBlob(text);
  blob->SetCompressed(true);
  ASSERT_TRUE(blob->Compressed());
  // A whole-value overwrite compresses again; a partial one decompresses first.
  const Bytes other(3000, 'y');
  blob->Write(0, 3000, other.data());
  EXPECT_TRUE(blob->Compressed());
  EXPECT_EQ(blob->AsBytes(), other);
  blob->Write(10, 2, "ab");
  EXPECT_FALSE(blob->Compressed());
  EXPECT_EQ(blob->Size(), 3000);
  blob->SetCompressed(true);
  blob->Truncate(100);
  EXPECT_FALSE(blob->Compressed());
  EXPECT_EQ(blob->Size(), 100);
  blob->SetCompressed(true);
  // SetSize refuses to shorten the value here, although Truncate did so above by decompressing it
  // first.
  EXPECT_THROW(blob->SetSize(50), EAssertionFailed);
  blob->SetSize(100);  // its own size: accepted
  blob->Clear();
  EXPECT_TRUE(blob->IsNull());
}

TEST(TCompressedBlob, RollbackCopyOfACompressedValue) {
  const Bytes text(4000, 'r');
  auto blob = CompressedBlob(text);
  blob->SetCompressed(true);
  blob->EnableRollback();
  // A one-byte write decompresses the value, yet Cancel must still bring back the original bytes.
  blob->Write(0, 1, "R");
  Bytes changed = text;
  changed[0] = 'R';
  EXPECT_EQ(blob->AsBytes(), changed);
  blob->Cancel();
  EXPECT_EQ(blob->AsBytes(), text);
}

TEST(TCompressedBlob, DamagedValuesGiveErrors) {
  struct Case {
    size_t offset;
    uint8_t value;
    const char* message;
  } cases[] = {
      {3, 0xFF, nullptr},                            // marker broken: read as a plain value
      {16, 0x11, "Invalid uncompressed blob size"},  // size field disagrees with the stream
      {25, 0xFF, "Invalid compressed blob data"},    // the stream is damaged
  };
  for (const auto& c : cases) {
    auto blob = CompressedBlob(Bytes(5000, 'd'));
    blob->SetCompressed(true);
    ASSERT_TRUE(blob->Compressed());
    const int32_t stored = blob->FirstPiece()->Used;
    // XOR with a nonzero value is certain to change the byte. For 5000, which is 0x1388, the low
    // length byte 0x88 becomes 0x99, so the field claims 5017.
    blob->FirstPiece()->Data()[c.offset] ^= c.value;
    if (!c.message) {
      EXPECT_FALSE(blob->Compressed());
      // Without a valid marker the stored bytes are themselves the value, so Size gives their
      // count and not 5000.
      EXPECT_EQ(blob->Size(), stored);
      continue;
    }
    try {
      blob->SetCompressed(false);
      // Reached only if the decompression did not throw; without this the case would pass
      // silently.
      ADD_FAILURE() << c.message;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_TRUE(blob->Compressed());  // a failed decompression leaves the store as it was
    EXPECT_EQ(blob->FirstPiece()->Used, stored);
  }
}

TEST(TCompressedBlob, CopiesArePlainBlobs) {
  auto blob = CompressedBlob(Bytes(100, 'c'));
  Ref<TBlob> copy = blob->Clone(false, false);
  // The clone is a plain TBlob even though its source is the compressed class.
  EXPECT_EQ(dynamic_cast<TCompressedBlob*>(copy.Get()), nullptr);
}
