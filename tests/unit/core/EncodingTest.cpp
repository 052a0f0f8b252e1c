/*
 * Checks the text encodings from both sides: which object a code page number leads to, and which
 * bytes or characters that object produces. The lookup tests compare addresses, since the same
 * page has to give the same object on each call and in each thread. The conversion tests send text
 * through UTF-16, UTF-8, 866 and the ANSI page, then use offsets and counts on buffers filled with
 * 0xEE, so that a byte written out of place shows.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/Encoding.h"
#include "core/KdExceptions.h"

using namespace tarnell;

TEST(Encoding, SharedObjectsAndTheCache) {
  EXPECT_EQ(&Encoding::Default(), &Encoding::ANSI());
  EXPECT_EQ(&Encoding::ASCII(), &Encoding::ANSI());
  EXPECT_EQ(&Encoding::GetEncoding(1252), &Encoding::ANSI());
  EXPECT_EQ(&Encoding::GetEncoding(1200), &Encoding::Unicode());
  EXPECT_EQ(&Encoding::GetEncoding(1201), &Encoding::BigEndianUnicode());
  EXPECT_EQ(&Encoding::GetEncoding(65001), &Encoding::UTF8());
  // 866 is reached here by its number alone, so the second lookup has to find the object that the
  // first one returned.
  const Encoding& cp866 = Encoding::GetEncoding(866);
  EXPECT_EQ(&Encoding::GetEncoding(866), &cp866);
  EXPECT_EQ(cp866.CodePage(), 866u);
  EXPECT_THROW(Encoding::GetEncoding(4242), EOSError);
}

TEST(Encoding, CacheLookupsRaceSafely) {
  std::vector<std::thread> threads;
  std::vector<const Encoding*> seen(16);
  // Even threads ask for 850 and odd ones for 851. Each writes only its own slot of a vector sized
  // beforehand, so the test itself needs no lock.
  for (int t = 0; t < 16; ++t) threads.emplace_back([&seen, t] { seen[t] = &Encoding::GetEncoding(850 + (t % 2)); });
  for (auto& t : threads) t.join();
  for (int t = 2; t < 16; ++t) EXPECT_EQ(seen[t], seen[t % 2]);
}

TEST(Encoding, RoundTripsUtf16Utf8Ansi866) {
  const WideString text = u"Hi, Привет €";
  const Bytes utf8 = Encoding::UTF8().GetBytes(text);
  EXPECT_EQ(Encoding::UTF8().GetWideString(utf8), text);
  const Bytes le = Encoding::Unicode().GetBytes(text);
  // The text has 12 UTF-16 units, so 24 bytes are expected here and 12 in page 866 below.
  ASSERT_EQ(le.size(), text.size() * 2);
  const Bytes cp866 = Encoding::Convert(Encoding::UTF8(), Encoding::GetEncoding(866), utf8);
  EXPECT_EQ(cp866.size(), text.size());  // one byte each; € is not in 866 and becomes '?'
  EXPECT_EQ(Encoding::GetEncoding(866).GetWideString(cp866), u"Hi, Привет ?");
  EXPECT_EQ(Encoding::Convert(Encoding::GetEncoding(866), Encoding::UTF8(), cp866),
            Encoding::UTF8().GetBytes(u"Hi, Привет ?"));
  const WideString latin = u"Grüße €";
  const Bytes ansi = Encoding::Convert(Encoding::Unicode(), Encoding::ANSI(), Encoding::Unicode().GetBytes(latin));
  EXPECT_EQ(ansi, (Bytes{'G', 'r', 0xFC, 0xDF, 'e', ' ', 0x80}));
  EXPECT_EQ(Encoding::Convert(Encoding::ANSI(), Encoding::UTF8(), ansi), Encoding::UTF8().GetBytes(latin));
  EXPECT_EQ(Encoding::ANSI().GetAnsiString(ansi), std::string(ansi.begin(), ansi.end()));
  // Offset and count are in source bytes: 2 and 3 pick the third to fifth byte, even with the same
  // encoding on both sides.
  const Bytes same = Encoding::Convert(Encoding::ANSI(), Encoding::ANSI(), ansi, 2, 3);
  EXPECT_EQ(same, (Bytes{0xFC, 0xDF, 'e'}));
}

TEST(Encoding, Utf16Forms) {
  EXPECT_EQ(Encoding::Unicode().GetWideString(Bytes{'A', 0, 'B', 0, 'C'}), u"AB");  // odd byte dropped
  EXPECT_EQ(Encoding::BigEndianUnicode().GetBytes(u"AB"), (Bytes{0, 'A', 0, 'B'}));
  // The length 3 must be given, because a string built from the pointer alone would end at the
  // embedded zero.
  EXPECT_EQ(Encoding::BigEndianUnicode().GetWideString(Bytes{0, 'A', 0, 0, 0, 'B'}), WideString(u"A\0B", 3));
  EXPECT_EQ(Encoding::Unicode().GetAnsiString(Bytes{0xE9, 0}), "\xE9");
  EXPECT_EQ(Encoding::Unicode().GetBytes("\xE9"), (Bytes{0xE9, 0}));  // 8-bit text is ANSI
  EXPECT_EQ(Encoding::Unicode().GetMaxByteCount(3), 6);
  EXPECT_EQ(Encoding::Unicode().GetMaxCharCount(5), 2);
  // Three bytes for each UTF-16 unit are enough: a surrogate pair takes four bytes but counts as
  // two units.
  EXPECT_EQ(Encoding::UTF8().GetMaxByteCount(3), 9);
  EXPECT_EQ(Encoding::GetEncoding(932).GetMaxByteCount(3), 6);  // room for double bytes
}

TEST(Encoding, RangeForms) {
  Bytes bytes(6, 0xEE);
  // Units 1 and 2 are é and €, 2 + 3 bytes. Written from index 1 they end exactly at the sixth
  // byte, and byte 0 keeps its 0xEE.
  EXPECT_EQ(Encoding::UTF8().GetBytes(u"xé€y", 1, 2, bytes, 1), 5);
  EXPECT_EQ(bytes, (Bytes{0xEE, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}));
  Bytes small(4, 0xEE);
  try {
    Encoding::UTF8().GetBytes(u"xé€y", 1, 2, small, 0);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid buffer length");
  }
  EXPECT_EQ(small, Bytes(4, 0xEE));  // nothing written
  EXPECT_EQ(Encoding::UTF8().GetBytes("abc", 0, 0, small, 0), 0);
  EXPECT_EQ(Encoding::BigEndianUnicode().GetBytes(u"ABC", 1, 2, bytes, 2), 4);
  EXPECT_EQ(Bytes(bytes.begin() + 2, bytes.end()), (Bytes{0, 'B', 0, 'C'}));
  EXPECT_THROW(Encoding::Unicode().GetBytes(u"ABC", 0, 3, bytes, 1), Exception);  // 6 bytes from 1
  EXPECT_EQ(Encoding::ANSI().GetBytes("hello", 1, 3, bytes, 0), 3);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 3), (Bytes{'e', 'l', 'l'}));
  EXPECT_EQ(Encoding::UTF8().GetWideString(Bytes{'a', 0xC3, 0xA9, 'b'}, 1, 2), u"é");
  EXPECT_EQ(Encoding::UTF8().GetWideString(Bytes{0xC3}, 0, 0), u"");
  // The lead byte without its continuation becomes one U+FFFD, and the 'a' after it is not
  // swallowed.
  EXPECT_EQ(Encoding::UTF8().GetWideString(Bytes{0xC3, 'a'}), u"\uFFFDa");
}
