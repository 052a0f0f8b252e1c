/*
 * Compiles a textual field description into a tree of THvLexemInfo nodes, then either matches DER
 * data against that tree or encodes the tree's stored values as DER. The root is an unnamed holder
 * whose children are the top-level elements of the text. Matching records where values lie in the
 * stream instead of copying them, so the stream must outlive the tree. Building reads FBuffer and
 * not those positions, so parsed values are not written out again unless they are stored first. A
 * mismatch gives false while a malformed header or description throws seWrongDataFormat, and
 * callers of Parse have to handle both.
 */
#include "crypto/TdsASN1Compiler.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tarnell {

namespace {

using DT = THvASN1DataType;

[[noreturn]] void WrongFormat() { RaiseHvError(THvErrorCode::seWrongDataFormat); }

// Types that may be followed by a "{...}" body. CHOICE, SEQ and SET must have one; for BIT and
// OCTET STRING it describes elements encoded inside the content.
bool HasBody(DT t) {
  return t == DT::dtImplicitArray || t == DT::dtChoice || t == DT::dtBit || t == DT::dtOctetString ||
         t == DT::dtSequence || t == DT::dtSet;
}

// The sign test matters: an untagged ANY has identifier -1, whose bits would otherwise pass the
// mask.
bool IsContextTag(int identifier) { return identifier >= 0 && (identifier & 0xC0) != 0; }

// Tag and definite length of one element header.
struct THeader {
  int Tag = 0;
  int64_t HeaderSize = 0;
  uint64_t Length = 0;
};

}  // namespace

// Shortest definite form, as DER demands: 5 gives 05, while 300 (0x012C) needs two octets and
// gives 82 01 2C.
void PutDerLength(Bytes& out, uint64_t length) {
  if (length < 128) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  int n = 0;
  for (uint64_t v = length; v != 0; v >>= 8) ++n;
  out.push_back(static_cast<uint8_t>(0x80 | n));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
}

// ---- compiling ----------------------------------------------------------------

struct TASN1DescriptionReader {
  std::string_view Text;

  void SkipBlanks(size_t& pos, size_t end) const {
    while (pos < end && Text[pos] == ' ') ++pos;
  }
  bool Word(size_t& pos, size_t end, std::string_view word) const {
    // The compared slice is cut at `end`, so a keyword running past the current range compares
    // unequal and `pos` stays put.
    if (Text.substr(pos, std::min(word.size(), end - pos)) != word) return false;
    pos += word.size();
    return true;
  }

  void Compile(THvLexemInfo& parent, size_t pos, size_t end) const {
    const bool closes = parent.DataType() != DT::dtAny && parent.DataType() != DT::dtImplicitArray;
    while (true) {
      while (pos < end && (Text[pos] == ' ' || Text[pos] == ',' || Text[pos] == '\r' || Text[pos] == '\n')) ++pos;
      if (pos >= end) return;
      if (closes && Text[pos] == '}') return;
      pos = CompileElement(parent, pos, end);
    }
  }

  // Reads one element in the fixed order name, OPTIONAL, [n], IMPLICIT, keyword, [], then a body
  // or a fixed OID, and returns the position after it. Everything before the keyword may be
  // absent, but parts in another order are not recognised.
  size_t CompileElement(THvLexemInfo& parent, size_t pos, size_t end) const {
    std::string name;
    if (Text[pos] == '"') {
      const size_t close = Text.find('"', pos + 1);
      if (close == std::string_view::npos || close >= end) WrongFormat();
      name = std::string(Text.substr(pos + 1, close - pos - 1));
      pos = close + 1;
      SkipBlanks(pos, end);
    }
    const bool optional = Word(pos, end, "OPTIONAL");
    SkipBlanks(pos, end);
    int tagNo = -1;
    if (pos < end && Text[pos] == '[') {
      size_t p = pos + 1;
      // The n < 31 condition stops the scan once the number is too large, so a long digit string
      // cannot overflow; the check below then refuses it.
      int n = 0;
      while (p < end && Text[p] >= '0' && Text[p] <= '9' && n < 31) n = n * 10 + (Text[p++] - '0');
      if (p >= end || Text[p] != ']' || p == pos + 1 || n > 30) WrongFormat();  // single-octet tags only
      tagNo = n;
      pos = p + 1;
      SkipBlanks(pos, end);
    }
    const bool implicit = Word(pos, end, "IMPLICIT");
    SkipBlanks(pos, end);
    const size_t kw = pos;
    while (pos < end && ((Text[pos] >= 'A' && Text[pos] <= 'Z') || (Text[pos] >= '0' && Text[pos] <= '9'))) ++pos;
    const int typeNo = ASN1TypeOfKeyword(Text.substr(kw, pos - kw));
    if (typeNo >= kASN1DataTypeCount) WrongFormat();
    const DT type = static_cast<DT>(typeNo);
    // IMPLICIT replaces a type's own tag, so it needs a [n] and a type that has a tag; ANY, ARRAY
    // and CHOICE have none.
    if (implicit && (tagNo < 0 || type == DT::dtAny || type == DT::dtImplicitArray || type == DT::dtChoice))
      WrongFormat();
    bool array = type == DT::dtImplicitArray;
    if (pos < end && Text[pos] == '[') {
      if (pos + 1 >= end || Text[pos + 1] != ']') WrongFormat();
      array = true;
      pos += 2;
    }
    SkipBlanks(pos, end);

    THvLexemInfo& node = parent.AddElem();
    node.FLexemData.FDataType = type;
    node.FName = std::move(name);
    node.FIsOptional = optional;
    node.FIsImplicit = implicit;
    node.FIsArray = array;
    // The identifier is the first octet expected in the data. "[1] IMPLICIT INT" gives 0x81,
    // whereas "[1] INT" and "[1] IMPLICIT SEQ" give 0xA1, because a wrapper and a SEQ are
    // constructed. An untagged ANY gets -1, which equals no real tag.
    if (tagNo < 0)
      node.FIdentifier = type == DT::dtAny ? -1 : ASN1TagOf(type);
    else if (implicit && type != DT::dtSequence && type != DT::dtSet)
      node.FIdentifier = 0x80 | tagNo;
    else
      node.FIdentifier = 0xA0 | tagNo;
    if (type == DT::dtNull) node.FIsNull = false;

    if (HasBody(type) && pos < end && Text[pos] == '{') {
      const size_t close = ClosingBrace(pos, end);
      Compile(node, pos + 1, close);
      pos = close + 1;
    } else if (type == DT::dtChoice || type == DT::dtSequence || type == DT::dtSet) {
      WrongFormat();
    }
    if (type == DT::dtObjectIdentifier && pos < end && Text[pos] == '(') {
      const size_t close = Text.find(')', pos);
      if (close == std::string_view::npos || close >= end) WrongFormat();
      // A fixed OID serves both directions: matching compares the data with FBuffer, and building
      // writes it without the caller setting anything. MarkPresent also clears FIsNull on the
      // enclosing nodes, since Encode would otherwise skip them and the OID with them.
      node.FTemplateOId = std::string(Text.substr(pos + 1, close - pos - 1));
      node.FLexemData.FBuffer = EncodeOID(node.FTemplateOId);
      node.MarkPresent();
      pos = close + 1;
    }
    SkipBlanks(pos, end);
    return pos;
  }

  // The brace closing the body that opens at `open`, counting nested braces.
  size_t ClosingBrace(size_t open, size_t end) const {
    int depth = 1;
    for (size_t p = open + 2; p < end; ++p) {
      if (Text[p] == '{') ++depth;
      if (Text[p] == '}' && --depth == 0) return p;
    }
    WrongFormat();
  }
};

// ---- matching -----------------------------------------------------------------

struct TASN1Matcher {
  MemoryStream* Stream;
  const uint8_t* Data;

  // The header at `pos` inside [pos, end): seWrongDataFormat when it runs past
  // the end or has more than 8 length octets.
  THeader ReadHeader(int64_t pos, int64_t end) const {
    THeader h;
    if (end - pos < 2) WrongFormat();
    h.Tag = Data[pos];
    const uint8_t first = Data[pos + 1];
    h.HeaderSize = 2;
    // A first length octet of 0x80 enters neither branch and leaves Length 0. Longer forms need
    // not be minimal: 82 00 05 is read as 5 with a header of 4 octets.
    if (first < 0x80) {
      h.Length = first;
    } else if (first > 0x80) {
      const int n = first & 0x7F;
      if (n > 8 || end - pos < 2 + n) WrongFormat();
      for (int i = 0; i < n; ++i) h.Length = (h.Length << 8) | Data[pos + 2 + i];
      h.HeaderSize += n;
    }
    return h;
  }

  static bool Fits(const THeader& h, int64_t pos, int64_t end) {
    // Compared unsigned, because an 8-octet length can exceed int64_t. ReadHeader has already
    // ensured that the header lies inside the range, so the subtraction cannot go negative. Length
    // may be cast to int64_t only after this test has passed.
    return h.Length <= static_cast<uint64_t>(end - pos - h.HeaderSize);
  }

  // Matches the children of `parent` over [pos, end); `pos` ends after the last element used.
  bool MatchElements(THvLexemInfo& parent, int64_t& pos, int64_t end) const {
    const auto& elems = parent.FElems;
    size_t i = 0;
    for (; i < elems.size(); ++i) {
      // Fewer than two octets cannot hold a header, so matching stops here and the loop at the end
      // decides whether the remaining fields may be absent.
      if (end - pos < 2) break;
      THvLexemInfo* e = elems[i].get();
      if (e->DataType() == DT::dtImplicitArray) {
        // An ARRAY has no header of its own, hence the 0, and it takes the whole rest of the
        // range. Fields described after it therefore find no data left.
        Record(*e, pos, 0, end - pos);
        if (!MatchArray(*e, pos, end)) return false;
        pos = end;
        continue;
      }
      THeader h = ReadHeader(pos, end);
      if (!Fits(h, pos, end)) return false;
      // Elements the data skipped: optional ones whose tag differs.
      while (true) {
        // Only a context tag can rule out an optional field at this point; an optional field with
        // a universal tag is skipped further down, when its identifier differs from h.Tag.
        const bool skippedTag = IsContextTag(e->FIdentifier) && e->FIdentifier != h.Tag;
        if (e->DataType() == DT::dtChoice && !(e->FIsOptional && skippedTag)) {
          const int result = MatchChoice(*e, h, pos);
          if (result < 0) return false;
          if (result > 0) break;
        } else if (!(e->FIsOptional && skippedTag) && ((e->DataType() == DT::dtAny && !IsContextTag(e->FIdentifier)) || e->FIdentifier == h.Tag)) {
          if (!MatchOne(*e, h, pos)) return false;
          break;
        } else if (!e->FIsOptional) {
          return false;
        }
        // The same header is now tried against the next description field. With "OPTIONAL [0] INT,
        // INT" and data starting with 02, the first field stays null and the second takes the
        // element. When the description runs out, the match succeeds and `pos` stays before the
        // unused element.
        if (++i == elems.size()) return true;
        e = elems[i].get();
      }
    }
    // The data is used up: what remains must be optional or an ARRAY, which may have no values.
    for (; i < elems.size(); ++i)
      if (!elems[i]->FIsOptional && elems[i]->DataType() != DT::dtImplicitArray) return false;
    return true;
  }

  // -1 no match, 0 skipped (optional), 1 matched.
  int MatchChoice(THvLexemInfo& choice, const THeader& outer, int64_t& pos) const {
    THeader h = outer;
    int64_t wrapper = 0;
    if (IsContextTag(choice.FIdentifier)) {
      if (choice.FIdentifier != outer.Tag) return choice.FIsOptional ? 0 : -1;
      // The alternatives are compared with the tag inside the wrapper. The casts rely on the
      // caller having checked `outer` with Fits.
      h = ReadHeader(pos + outer.HeaderSize, pos + outer.HeaderSize + static_cast<int64_t>(outer.Length));
      if (!Fits(h, pos + outer.HeaderSize, pos + outer.HeaderSize + static_cast<int64_t>(outer.Length))) return -1;
      wrapper = outer.HeaderSize;
    }
    for (size_t k = 0; k < choice.FElems.size(); ++k) {
      THvLexemInfo& alt = *choice.FElems[k];
      if (alt.FIdentifier != h.Tag) continue;
      choice.FChoiceNo = static_cast<int>(k);
      const int64_t start = pos;
      int64_t inner = pos + wrapper;
      if (!MatchOne(alt, h, inner)) return -1;
      // The alternative's element counts the CHOICE's wrapper as header.
      alt.FLexemData.FStartPos = start;
      // MatchOne counted only the alternative's own header. For A0 05 02 03 followed by three
      // octets, the offset grows from 2 to 4 and the start moves back to the A0, so start, offset
      // and size together span the complete encoding.
      alt.FLexemData.FOffset += wrapper;
      Record(choice, start, alt.FLexemData.FOffset, alt.FLexemData.FSize);
      pos = inner;
      return 1;
    }
    return choice.FIsOptional ? 0 : -1;
  }

  // One element whose tag fits `e`: its type, its record, its content checks.
  bool MatchOne(THvLexemInfo& e, const THeader& outer, int64_t& pos) const {
    THeader h = outer;
    int64_t header = outer.HeaderSize;
    const int64_t outerEnd = pos + outer.HeaderSize + static_cast<int64_t>(outer.Length);
    DT type = e.DataType();
    // The data's tag is tested too, so a wrapper is unpacked only if the header really carries a
    // context or other non-universal tag class.
    const bool explicitWrapper = !e.FIsImplicit && IsContextTag(e.FIdentifier) && (h.Tag & 0xC0) != 0;
    if (explicitWrapper) {
      h = ReadHeader(pos + header, outerEnd);
      if (!Fits(h, pos + header, outerEnd)) return false;
      header += h.HeaderSize;
    }
    // An implicit tag hides the universal one, so the type can be checked against the data only
    // for other nodes.
    if (!e.FIsImplicit) {
      const int tagType = h.Tag <= 63 ? ASN1TypeOfTag(h.Tag) : kASN1DataTypeCount;
      if (tagType == static_cast<int>(DT::dtAny)) WrongFormat();
      if (type == DT::dtAny) {
        // An ANY node takes on the type found in the data, or dtPrintableString for an unknown
        // tag. This changes the tree itself, which is one reason Parse compiles a new one for each
        // match.
        e.FLexemData.FDataType = tagType < kASN1DataTypeCount ? static_cast<DT>(tagType) : DT::dtPrintableString;
        type = e.DataType();
      } else if (tagType != static_cast<int>(type)) {
        return false;
      }
    }
    const int64_t size = static_cast<int64_t>(h.Length);
    Record(e, pos, header, size);
    const int64_t contentStart = pos + header;
    pos = contentStart + size;
    if (!CheckContent(e, contentStart, size)) return false;
    if (e.FElems.empty()) return true;
    if (e.FIsArray) return MatchArray(e, contentStart, pos);
    // BIT STRING content begins with the octet counting unused bits; nested elements start after
    // it.
    int64_t inner = contentStart + (type == DT::dtBit ? 1 : 0);
    if (type == DT::dtBit && size < 1) return false;
    return MatchElements(e, inner, pos);
  }

  bool CheckContent(const THvLexemInfo& e, int64_t start, int64_t size) const {
    switch (e.DataType()) {
      case DT::dtBoolean:
        return size == 1;
      case DT::dtInteger:
      case DT::dtUTCTime:
      case DT::dtGeneralizedTime:
        return size >= 1;
      case DT::dtBit:
        return size >= 1 || !e.FElems.empty();
      case DT::dtNull:
        return size == 0;
      case DT::dtObjectIdentifier: {
        if (size < 1) return false;
        if (e.FTemplateOId.empty()) return true;
        // The sizes are compared first, which keeps memcmp within both buffers.
        const Bytes& fixed = e.FLexemData.FBuffer;
        return static_cast<int64_t>(fixed.size()) == size && std::memcmp(fixed.data(), Data + start, fixed.size()) == 0;
      }
      default:
        return true;
    }
  }

  // One value per repetition of the array's pattern over [pos, end).
  bool MatchArray(THvLexemInfo& array, int64_t pos, int64_t end) const {
    // Each round adds a copy of the pattern and matches it where the last one ended. For SEQ[]
    // {INT} with content 02 01 05 02 01 07 this gives two values of size 3, with header 0 because
    // a repetition has no tag of its own. Empty content gives no values.
    while (pos < end) {
      array.SetValueCount(array.ValueCount() + 1);
      THvLexemInfo& value = *array.FArray.back();
      const int64_t start = pos;
      // A round that uses no octets, for instance when every field of the pattern is optional and
      // skipped, must fail or the loop would never end.
      if (!MatchElements(value, pos, end) || pos == start) return false;
      Record(value, start, 0, pos - start);
    }
    return true;
  }

  void Record(THvLexemInfo& e, int64_t start, int64_t header, int64_t size) const {
    e.FLexemData.FStream = Stream;
    e.FLexemData.FStartPos = start;
    e.FLexemData.FOffset = header;
    e.FLexemData.FSize = size;
    // The cached stream slice belongs to the previous position, so it is dropped.
    e.FStreamInfo.reset();
    e.MarkPresent();
  }
};

// ---- building -----------------------------------------------------------------

struct TASN1Builder {
  // Must run before Encode, which indexes FElems with FChoiceNo unchecked. For an array only the
  // values are visited, since the pattern in FElems is never encoded. Elsewhere the walk includes
  // null fields and alternatives that were not chosen.
  static void CheckChoices(const THvLexemInfo& node) {
    if (node.DataType() == DT::dtChoice && node.FChoiceNo < 0) RaiseHvError(THvErrorCode::seChoiceLexemNotDefined);
    if (node.FIsArray) {
      for (const auto& v : node.FArray) CheckChoices(*v);
    } else {
      for (const auto& e : node.FElems) CheckChoices(*e);
    }
  }

  // A complete element: tag (and explicit wrapper), length, content. `reserved`
  // gains the content octets left to the caller.
  static void Element(Bytes& out, int tag, uint64_t contentLength, const Bytes& content) {
    out.push_back(static_cast<uint8_t>(tag));
    PutDerLength(out, contentLength);
    out.insert(out.end(), content.begin(), content.end());
  }

  // The encodings of the node's children, or of its values for an array. A SET's
  // members are put in the order DER requires: ascending as octet strings.
  static Bytes Children(const THvLexemInfo& node, int64_t& reserved) {
    std::vector<Bytes> parts;
    if (node.FIsArray) {
      for (const auto& v : node.FArray) {
        // A value with stored octets is copied as it stands; the others are encoded field by
        // field.
        if (v->FIsEncodedData || !v->FLexemData.FBuffer.empty()) parts.push_back(v->FLexemData.FBuffer);
        else parts.push_back(Children(*v, reserved));
      }
    } else {
      for (const auto& e : node.FElems) {
        parts.emplace_back();
        Encode(*e, parts.back(), reserved);
      }
    }
    // Each part is one complete encoding, so sorting moves whole members. Fields left out are
    // empty parts and add nothing.
    if (node.DataType() == DT::dtSet) std::sort(parts.begin(), parts.end(), DerSetOrder);
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  }

  // X.690 11.6: compared octet by octet, the shorter padded with zeros at its end.
  static bool DerSetOrder(const Bytes& a, const Bytes& b) {
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      const uint8_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
      if (x != y) return x < y;
    }
    return false;
  }

  static void Encode(const THvLexemInfo& node, Bytes& out, int64_t& reserved) {
    const DT type = node.DataType();
    // Unset nodes write nothing, optional or not. NULL is exempt because it has no value that
    // could be set.
    if (node.FIsNull && type != DT::dtNull) return;
    // Copied without adding any tag or wrapper, so the stored octets must already contain those
    // the description calls for.
    if (node.FIsEncodedData || (type == DT::dtAny && !node.FLexemData.FBuffer.empty())) {
      out.insert(out.end(), node.FLexemData.FBuffer.begin(), node.FLexemData.FBuffer.end());
      return;
    }
    // Counts octets that are announced in the lengths but not written. An OCTET STRING with a
    // predefined size of 1000 and no content writes just 04 82 03 E8. The caller supplies those
    // octets afterwards, so nothing else should be encoded behind such a node.
    int64_t inner = node.FLexemData.FPreDefinedSize;
    Bytes content;
    int universal = ASN1TagOf(type);
    if (type == DT::dtChoice) {
      Encode(*node.FElems[static_cast<size_t>(node.FChoiceNo)], content, inner);
      universal = -1;  // the alternative carries its own tag
    } else if (!node.FLexemData.FBuffer.empty()) {
      content = node.FLexemData.FBuffer;
    } else if (!node.FElems.empty()) {
      content = Children(node, inner);
      // Nested elements fill whole octets, so the count of unused bits is 0.
      if (type == DT::dtBit) content.insert(content.begin(), 0);
    } else if (type == DT::dtInteger) {
      // An INTEGER needs at least one content octet, so a present but empty one is written as 02
      // 01 00.
      content = Bytes{0};
    } else if (type == DT::dtObjectIdentifier && !node.FTemplateOId.empty()) {
      content = EncodeOID(node.FTemplateOId);
    }
    // The values stand directly in the parent's content, without tag or length.
    if (type == DT::dtImplicitArray) {
      out.insert(out.end(), content.begin(), content.end());
      reserved += inner;
      return;
    }
    const uint64_t length = content.size() + static_cast<uint64_t>(inner);
    if (!IsContextTag(node.FIdentifier)) {
      if (universal < 0) out.insert(out.end(), content.begin(), content.end());
      else Element(out, universal, length, content);
    } else if (node.FIsImplicit) {
      Element(out, node.FIdentifier, length, content);
    } else {
      Bytes wrapped;
      if (universal < 0) wrapped = content;
      else Element(wrapped, universal, length, content);
      // `wrapped` holds the inner header but not the reserved octets, so they are added here
      // again. With 1000 reserved, the four octets 04 82 03 E8 get an outer length of 1004.
      Element(out, node.FIdentifier, wrapped.size() + static_cast<uint64_t>(inner), wrapped);
    }
    // Passed up so that the length of every enclosing element includes them.
    reserved += inner;
  }
};

// ---- the compiler -------------------------------------------------------------

THvASN1Compiler::THvASN1Compiler() = default;
THvASN1Compiler::~THvASN1Compiler() = default;

// The new tree replaces the old one only after compiling succeeds; a description that throws
// leaves the old tree in place.
bool THvASN1Compiler::Parse(std::string_view description) {
  if (description.size() < 4) WrongFormat();
  auto root = std::make_unique<THvLexemInfo>();
  TASN1DescriptionReader{description}.Compile(*root, 0, description.size());
  FLexemInfo = std::move(root);
  return true;
}

bool THvASN1Compiler::Parse(std::string_view description, const Bytes& data) {
  auto stream = std::make_unique<MemoryStream>(static_cast<int>(data.size()));
  stream->Write(data, 0, static_cast<int>(data.size()));
  stream->SetPosition(0);
  // The old nodes may point into the old stream, so the tree goes before the stream is replaced.
  FLexemInfo.reset();
  FStream = std::move(stream);
  return Parse(description, *FStream);
}

bool THvASN1Compiler::Parse(std::string_view description, MemoryStream& stream) {
  Parse(description);
  const TASN1Matcher matcher{&stream, stream.GetBuffer().data()};
  // Matching starts at the stream's current position and does not move it. Recorded positions
  // count from the start of the buffer.
  int64_t pos = stream.Position();
  const int64_t end = stream.Length();
  if (FLexemInfo->FElems.empty()) return false;
  if (!matcher.MatchElements(*FLexemInfo, pos, end)) return false;
  // Data too short for even the first element is no match.
  return !FLexemInfo->FElems.front()->FIsNull || FLexemInfo->FElems.front()->FIsOptional;
}

// The first top-level element, not the holder node. The reference is valid until the next
// successful Parse replaces the tree.
THvLexemInfo& THvASN1Compiler::Root() const {
  if (!FLexemInfo || FLexemInfo->FElems.empty()) RaiseHvError(THvErrorCode::seInternalError);
  return *FLexemInfo->FElems.front();
}

Bytes THvASN1Compiler::Build() const {
  if (!FLexemInfo || FLexemInfo->FElems.empty()) RaiseHvError(THvErrorCode::seInternalError);
  TASN1Builder::CheckChoices(*FLexemInfo);
  Bytes out;
  // The total is not returned: a caller using predefined sizes has to know how many octets are
  // still to follow the result.
  int64_t reserved = 0;
  for (const auto& e : FLexemInfo->FElems) TASN1Builder::Encode(*e, out, reserved);
  return out;
}

}  // namespace tarnell
