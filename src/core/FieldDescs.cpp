/*
 * Keeps column descriptors and resolves member paths inside structured column types. A descriptor
 * takes its type flags from the record-set class it was made with, and tracks both a unique name
 * and the name the result gave. Field lookup scans the descriptor list in order. Attribute lookup
 * parses a path such as A[2].B, walks from one object type to the next, and builds a doubly linked
 * chain with one link per step; the find and get methods are thin layers over that parser. The
 * chain owns its links but not the attributes they point to.
 */
#include "core/FieldDescs.h"

#include "core/DataTypeCodes.h"
#include "core/KdExceptions.h"
#include "core/MemUtils.h"

namespace tarnell {

// Lengths are compared first, so the counted comparison never reads past the shorter name.
bool SameFieldName(WideStringView a, WideStringView b) {
  return a.size() == b.size() && CompareWideCountedNoCase(a.data(), b.data(), a.size()) == 0;
}

// ---- TFieldDesc ----

TFieldDesc::TFieldDesc(TRecordSetClass recordSetClass) : FRecordSetClass(recordSetClass) {}

TFieldDesc::~TFieldDesc() = default;

void TFieldDesc::SetDataType(uint16_t value) {
  FDataType = value;
  FIsBlob = FRecordSetClass->IsBlobDataType(value);
  FIsObject = FRecordSetClass->IsObjectDataType(value);
  FIsSharedObject = FRecordSetClass->IsSharedObjectDataType(value);
  FIsComplex = FRecordSetClass->IsComplexDataType(value);
}

void TFieldDesc::SetObjectType(TObjectType* value) {
  if (value != FObjectType.Get()) FObjectType = Ref<TObjectType>::Share(value);
}

void TFieldDesc::MakeUniqueName(WideString unique) {
  // Saved only on the first change: ID made ID1 and then ID2 still has the result name ID. The
  // copy must come before Name is overwritten.
  if (!FUniqueName) FResultName = Name;
  FUniqueName = true;
  Name = std::move(unique);
}

void TFieldDesc::Rename(WideStringView name) {
  Name = WideString(name);
  FResultName.clear();
  // With the flag off, ResultName() answers the new Name, and a later MakeUniqueName saves that
  // one.
  FUniqueName = false;
}

void TFieldDesc::Assign(const TFieldDesc& source) {
  Name = source.Name;
  FResultName = source.FResultName;
  FUniqueName = source.FUniqueName;
  ActualName = source.ActualName;
  // Goes through the setter so the flags are derived by this descriptor's own record-set class,
  // which may classify the type differently from the source's. ActualFieldNo, the object type and
  // the parent are left as they were.
  SetDataType(source.DataType());
  SetSubDataType(source.SubDataType());
  Length = source.Length;
  Scale = source.Scale;
  Size = source.Size;
  Offset = source.Offset;
  TextLengthOffset = source.TextLengthOffset;
  Required = source.Required;
  FieldNo = source.FieldNo;
}

// ---- TFieldDescs ----

TFieldDesc* TFieldDescs::FindField(WideStringView name) const {
  // A full pass over top-level names comes first, so a child field earlier in the list cannot hide
  // a top-level field of the same name.
  for (TFieldDesc* field : *this)
    if (field && !field->HasParent() && SameFieldName(field->Name, name)) return field;
  for (TFieldDesc* field : *this)
    if (field && ((field->HasParent() && SameFieldName(field->Name, name)) || SameFieldName(field->ActualName, name)))
      return field;
  return nullptr;
}

TFieldDesc* TFieldDescs::FieldByName(WideStringView name) const {
  TFieldDesc* field = FindField(name);
  if (!field) throw Exception(u"Field " + WideString(name) + u" not found");
  return field;
}

TFieldDesc* TFieldDescs::FieldByActualFieldNo(int32_t actualFieldNo) const {
  // Answers the first match; -1, the default number, finds the first field that was never
  // numbered.
  for (TFieldDesc* field : *this)
    if (field && field->ActualFieldNo == actualFieldNo) return field;
  return nullptr;
}

// ---- TAttribute ----

void TAttribute::SetObjectType(TObjectType* value) {
  if (value != FObjectType.Get()) FObjectType = Ref<TObjectType>::Share(value);
}

// ---- TAttributeChain ----

TAttributeChain::TAttributeChain(TAttribute* attribute, TAttributeChain* prev, int32_t index)
    : FAttribute(attribute), FPrev(prev), FIndex(index) {
  // `prev` should be the last link, because its forward pointer is overwritten.
  if (prev) prev->FNext = this;
}

// Deleting a neighbour runs this same destructor on it, which moves outward to that end of the
// chain. The attributes are not freed.
TAttributeChain::~TAttributeChain() {
  // Each neighbour is detached first, so it frees only its own side.
  if (TAttributeChain* prev = FPrev) {
    prev->FNext = nullptr;
    delete prev;
  }
  if (TAttributeChain* next = FNext) {
    next->FPrev = nullptr;
    delete next;
  }
}

TAttributeChain* TAttributeChain::First() {
  TAttributeChain* link = this;
  while (link->FPrev) link = link->FPrev;
  return link;
}

TAttributeChain* TAttributeChain::Last() {
  TAttributeChain* link = this;
  while (link->FNext) link = link->FNext;
  return link;
}

WideString TAttributeChain::AsString() const {
  WideString text;
  for (const TAttributeChain* link = this; link; link = link->FNext) {
    // An index of 0 or more marks an element link, printed as its number instead of its attribute
    // name. Links A, element 2 and B give A[2].B, the dot being added only before a name that
    // follows other text.
    if (link->FIndex >= 0) {
      text += u'[';
      text += Utf8ToUtf16(std::to_string(link->FIndex));
      text += u']';
    } else {
      if (!text.empty()) text += u".";
      text += link->FAttribute->Name;
    }
  }
  return text;
}

// ---- TObjectType ----

namespace {

// Relies on the object type codes being contiguous from dtObject to dtTable.
bool IsObjectValued(uint16_t dataType) { return dataType >= dtObject && dataType <= dtTable; }

// A decimal element index; false for anything else.
bool ParseIndex(WideStringView text, int32_t& index) {
  // Nine digits at most keep the value at 999999999 or less, within int32_t, so the loop needs no
  // overflow check.
  if (text.empty() || text.size() > 9) return false;
  index = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    index = index * 10 + (c - u'0');
  }
  return true;
}

}  // namespace

TAttribute* TObjectType::AddAttribute(std::unique_ptr<TAttribute> attribute) {
  attribute->Owner = this;
  // Numbers start at 1, taken from the count before the member is added.
  attribute->AttributeNo = uint16_t(FAttributes.Count() + 1);
  // Taken before the move, which empties the unique_ptr.
  TAttribute* added = attribute.get();
  FAttributes.Add(std::move(attribute));
  return added;
}

std::unique_ptr<TAttributeChain> TObjectType::ResolveChain(WideStringView name) {
  std::unique_ptr<TAttributeChain> first;
  TAttributeChain* last = nullptr;
  TObjectType* type = this;
  WideStringView text = name;
  for (;;) {
    while (!text.empty() && text.front() <= u' ') text.remove_prefix(1);
    const size_t dot = text.find(u'.');
    const size_t bracket = text.find(u'[');
    const bool hadDot = dot != WideStringView::npos;
    const bool hadBracket = bracket != WideStringView::npos;
    int32_t index = -1;
    WideStringView member, rest;
    if (!text.empty() && text.front() == u'[') {
      const size_t close = text.find(u']');
      if (close == WideStringView::npos || !ParseIndex(text.substr(1, close - 1), index)) return nullptr;
      rest = text.substr(close + 1);
      if (!rest.empty() && rest.front() == u'.') rest.remove_prefix(1);
      member = u"ELEMENT";
    } else if (hadDot && (!hadBracket || dot < bracket)) {
      member = text.substr(0, dot);
      rest = text.substr(dot + 1);
    } else if (!hadBracket) {
      member = text;
    } else {
      // The bracket stays in `rest`, so the next round reads it as an element step.
      member = text.substr(0, bracket);
      rest = text.substr(bracket);
    }
    TAttribute* found = nullptr;
    // A member without an object type leaves `type` null, so any further step fails to resolve.
    if (type)
      for (TAttribute* attribute : type->FAttributes)
        if (SameFieldName(attribute->Name, member)) {
          found = attribute;
          break;
        }
    if (!found) return nullptr;
    last = new TAttributeChain(found, last, index);
    if (!first) first.reset(last);
    // The dot may lie further along: in A[0].NAME, A itself must already be object-valued. A[2]
    // has no dot and skips this test.
    if (hadDot && !IsObjectValued(found->DataType)) return nullptr;
    type = found->ObjectType();
    if (!hadDot && (!hadBracket || rest.empty())) return first;
    text = rest;
  }
}

TAttribute* TObjectType::FindAttribute(WideStringView name) {
  std::unique_ptr<TAttributeChain> chain = ResolveChain(name);
  // The chain is freed on return, but the attribute belongs to its type and outlives it.
  return chain ? chain->Last()->Attribute() : nullptr;
}

TAttribute* TObjectType::GetAttribute(WideStringView name) {
  // Uses the virtual lookup, so a subclass override applies here; GetAttributeChain calls the
  // parser directly.
  TAttribute* attribute = FindAttribute(name);
  if (!attribute) throw Exception(u"Attribute " + WideString(name) + u" not found");
  return attribute;
}

std::unique_ptr<TAttributeChain> TObjectType::GetAttributeChain(WideStringView name) {
  std::unique_ptr<TAttributeChain> chain = ResolveChain(name);
  if (!chain) throw Exception(u"Attribute " + WideString(name) + u" not found");
  return chain;
}

// ---- TDBObject ----

void TDBObject::AssignObjectType(TObjectType* value) {
  if (value != FObjectType.Get()) FObjectType = Ref<TObjectType>::Share(value);
}

// The base class holds no member values and reports each one as blank and null, matching
// IsAttributeNull; writes are ignored.
void TDBObject::ReadAttribute(WideStringView, void*& attrBuf, bool& isBlank, bool& isNull) {
  attrBuf = nullptr;
  isBlank = true;
  isNull = true;
}

void TDBObject::WriteAttribute(WideStringView, const void*) {}

bool TDBObject::IsAttributeNull(WideStringView) { return true; }

}  // namespace tarnell
