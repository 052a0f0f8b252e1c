/*
 * Checks the field descriptors, the list that holds them, and the object types whose attributes
 * are reached by paths such as PHONES[2]. A descriptor gets its blob and complex flags from its
 * data type together with the record-source class given to its constructor. The list is searched
 * by name, actual name or actual number, while an object type turns a path into a chain of linked
 * attributes. The last tests cover ownership: the links of a chain are freed together, and a
 * descriptor holds one reference to its object type.
 */
#include "core/FieldDescs.h"

#include <gtest/gtest.h>

#include "core/RecordSource.h"

using namespace tarnell;

namespace {

std::unique_ptr<TFieldDesc> Desc(WideStringView name, uint16_t type = dtInt32) {
  auto field = std::make_unique<TFieldDesc>(&TData::ClassInfo());
  field->Name = WideString(name);
  field->SetDataType(type);
  return field;
}

// A record-source class whose large values include the XML type.
class XmlClassInfo : public TDataClassInfo {
 public:
  bool IsBlobDataType(uint16_t dataType) const override {
    // Types other than XML still go to the base class, so the ordinary blob types remain blobs
    // here.
    return dataType == dtXml || TDataClassInfo::IsBlobDataType(dataType);
  }
};

}  // namespace

TEST(TFieldDesc, NewDescriptorDefaults) {
  TFieldDesc field(&TData::ClassInfo());
  EXPECT_EQ(field.ActualFieldNo, -1);
  EXPECT_TRUE(field.Updateable);
  EXPECT_EQ(field.DataType(), 0);
  EXPECT_FALSE(field.HasParent());
  EXPECT_EQ(field.FieldDescKind, TFieldDescKind::fdkData);
}

TEST(TFieldDesc, DataTypeDerivesFlagsFromTheRecordSourceClass) {
  struct Case {
    uint16_t Type;
    bool Blob, Complex;
  };
  // The rows separate the two flags: the dtExt types and dtVariant are complex without being
  // blobs, while blobs are both. The sharing flag has no column of its own because it follows
  // Blob.
  for (const Case& c : {Case{dtInt32, false, false}, Case{dtExtAStr, false, true}, Case{dtExtWStr, false, true},
                        Case{dtExtVarBytes, false, true}, Case{dtVariant, false, true}, Case{dtBlob, true, true},
                        Case{dtMemo, true, true}, Case{dtWideMemo, true, true}, Case{dtXml, false, false}}) {
    TFieldDesc field(&TData::ClassInfo());
    field.SetDataType(c.Type);
    EXPECT_EQ(field.IsBlob(), c.Blob) << c.Type;
    EXPECT_EQ(field.IsComplex(), c.Complex) << c.Type;
    EXPECT_EQ(field.IsSharedObject(), c.Blob) << c.Type;
    EXPECT_FALSE(field.IsObject());
  }
  static const XmlClassInfo xml;
  // dtXml was neither blob nor complex in the last row above. With this class behind the
  // descriptor it is both, so the class decides and not the type number alone.
  TFieldDesc field(&xml);
  field.SetDataType(dtXml);
  EXPECT_TRUE(field.IsBlob());
  EXPECT_TRUE(field.IsComplex());
}

TEST(TFieldDesc, AssignCopiesTheLayoutAndKeepsTheRest) {
  auto source = Desc(u"SRC", dtMemo);
  source->ActualName = u"src_col";
  source->SetSubDataType(5);
  source->Length = 10;
  source->Scale = 2;
  source->Size = 8;
  source->Offset = 16;
  source->Required = true;
  source->FieldNo = 3;
  source->ActualFieldNo = 7;
  source->IsKey = true;
  auto target = Desc(u"T", dtInt32);
  // These three must survive Assign: IsKey differs from the source, and ReadOnly and Hidden are
  // set on the target only.
  target->IsKey = false;
  target->ReadOnly = true;
  target->Hidden = true;
  target->Assign(*source);
  EXPECT_EQ(target->Name, u"SRC");
  EXPECT_EQ(target->ActualName, u"src_col");
  EXPECT_EQ(target->DataType(), dtMemo);
  EXPECT_TRUE(target->IsBlob());
  EXPECT_TRUE(target->IsComplex());
  EXPECT_EQ(target->SubDataType(), 5);
  EXPECT_EQ(target->Length, 10);
  EXPECT_EQ(target->Scale, 2);
  EXPECT_EQ(target->Size, 8);
  EXPECT_EQ(target->Offset, 16);
  EXPECT_TRUE(target->Required);
  EXPECT_EQ(target->FieldNo, 3);
  // The source's 7 is not copied; the target still has the -1 of a new descriptor.
  EXPECT_EQ(target->ActualFieldNo, -1);
  EXPECT_FALSE(target->IsKey);
  EXPECT_TRUE(target->ReadOnly);
  EXPECT_TRUE(target->Hidden);
}

TEST(TFieldDescs, FindFieldPrefersTopLevelNames) {
  TFieldDescs fields;
  TFieldDesc* object = fields.Emplace(&TData::ClassInfo());
  object->Name = u"OBJ";
  auto child = Desc(u"ID");
  child->SetParentField(object);
  // The raw pointer is taken before the move, since the unique_ptr is empty once the list has the
  // field.
  TFieldDesc* childRaw = child.get();
  fields.Add(std::move(child));
  fields.Add(Desc(u"ID"));
  TFieldDesc* top = fields.Last();
  auto renamed = Desc(u"NAME_1");
  renamed->ActualName = u"NAME";
  TFieldDesc* renamedRaw = renamed.get();
  fields.Add(std::move(renamed));

  EXPECT_EQ(fields.FindField(u"id"), top);  // the top-level field, although the child comes first
  // Case is ignored, and NAME is found although the field's Name is NAME_1.
  EXPECT_EQ(fields.FindField(u"name"), renamedRaw);  // by its actual name
  EXPECT_EQ(fields.FindField(u"Name_1"), renamedRaw);
  EXPECT_EQ(fields.FindField(u"missing"), nullptr);
  fields.Delete(fields.IndexOf(top));
  EXPECT_EQ(fields.FindField(u"ID"), childRaw);  // then the child by name
  try {
    // Unlike FindField, which returns null, this form throws, with the name as it was asked for in
    // the message.
    fields.FieldByName(u"nope");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Field nope not found");
  }
}

TEST(TFieldDescs, FieldByActualFieldNo) {
  TFieldDescs fields;
  fields.Add(Desc(u"A"));
  fields.Add(Desc(u"B"));
  fields[0]->ActualFieldNo = 4;
  // Both fields carry the number 4, so the lookup has to settle on the first in list order.
  fields[1]->ActualFieldNo = 4;
  EXPECT_EQ(fields.FieldByActualFieldNo(4), fields[0]);
  EXPECT_EQ(fields.FieldByActualFieldNo(5), nullptr);
}

namespace {

// PERSON { NAME (string), ADDRESS { CITY }, PHONES (array of PHONE { NUMBER }) }
struct Types {
  // These references keep the four types alive as long as the fixture, so the raw pointers passed
  // to Add stay valid while a test follows the paths.
  Ref<TObjectType> Person = MakeShared<TObjectType>();
  Ref<TObjectType> Address = MakeShared<TObjectType>();
  Ref<TObjectType> Phones = MakeShared<TObjectType>();
  Ref<TObjectType> Phone = MakeShared<TObjectType>();

  static TAttribute* Add(TObjectType& type, WideStringView name, uint16_t dataType, TObjectType* objectType = nullptr) {
    auto attribute = std::make_unique<TAttribute>();
    attribute->Name = WideString(name);
    attribute->DataType = dataType;
    attribute->SetObjectType(objectType);
    return type.AddAttribute(std::move(attribute));
  }

  Types() {
    Add(*Address, u"CITY", dtAStr);
    Add(*Phone, u"NUMBER", dtAStr);
    // An array type is an object type with a single attribute for its elements. PHONES[2].NUMBER
    // therefore goes from PHONES to ELEMENT with index 2, then to NUMBER.
    Add(*Phones, u"ELEMENT", dtObject, Phone.Get());
    Add(*Person, u"NAME", dtAStr);
    Add(*Person, u"ADDRESS", dtObject, Address.Get());
    Add(*Person, u"PHONES", dtArray, Phones.Get());
  }
};

}  // namespace

TEST(TObjectType, ResolvesMemberPaths) {
  Types types;
  EXPECT_EQ(types.Person->AttributeCount(), 3);
  // Attributes are indexed from 0 but numbered from 1, so index 2 has number 3.
  EXPECT_EQ(types.Person->Attributes(2)->AttributeNo, 3);
  EXPECT_EQ(types.Person->Attributes(0)->Owner, types.Person.Get());

  auto city = types.Person->GetAttributeChain(u"address.city");
  ASSERT_NE(city->Next(), nullptr);
  EXPECT_EQ(city->Next()->Attribute()->Name, u"CITY");
  // The text is rebuilt from the attributes' own names, so the lower-case path comes back in upper
  // case.
  EXPECT_EQ(city->AsString(), u"ADDRESS.CITY");

  auto phone = types.Person->GetAttributeChain(u"PHONES[2]");
  ASSERT_NE(phone->Next(), nullptr);
  EXPECT_EQ(phone->Next()->Attribute()->Name, u"ELEMENT");
  // The subscript has a link of its own: the index 2 sits on ELEMENT, not on PHONES, and AsString
  // joins the two without a dot.
  EXPECT_EQ(phone->Next()->Index(), 2);
  EXPECT_EQ(phone->AsString(), u"PHONES[2]");

  // Starting from the array type itself, the path begins with the subscript.
  auto number = types.Phones->GetAttributeChain(u"[0].NUMBER");
  EXPECT_EQ(number->Last()->Attribute()->Name, u"NUMBER");
  EXPECT_EQ(number->AsString(), u"[0].NUMBER");

  EXPECT_EQ(types.Person->FindAttribute(u" NAME"), types.Person->Attributes(0));
}

TEST(TObjectType, UnresolvedPathsFailWithTheirText) {
  Types types;
  // In turn: an unknown name, a member of a plain string, an index that is no number, a missing
  // bracket, nothing after the dot, and an empty index.
  for (WideStringView path : {u"NOPE", u"NAME.X", u"PHONES[x]", u"PHONES[2", u"ADDRESS.", u"PHONES[]"}) {
    EXPECT_EQ(types.Person->FindAttribute(path), nullptr) << Utf16ToUtf8(path);
    try {
      types.Person->GetAttributeChain(path);
      // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining paths are still tried.
      ADD_FAILURE() << Utf16ToUtf8(path);
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), u"Attribute " + WideString(path) + u" not found");
    }
  }
}

TEST(TAttributeChain, FreeingAnyLinkFreesTheChain) {
  Types types;
  // Each link is given its attribute, the link before it and its index, with -1 for no subscript.
  auto* first = new TAttributeChain(types.Person->Attributes(1), nullptr, -1);
  auto* middle = new TAttributeChain(types.Address->Attributes(0), first, -1);
  auto* last = new TAttributeChain(types.Phone->Attributes(0), middle, 3);
  EXPECT_EQ(last->First(), first);
  EXPECT_EQ(first->Last(), last);
  // Only one link may be deleted. A second delete, or an owning pointer to each link, would free
  // the same memory twice.
  delete middle;  // the other two go with it (the leak checker sees to it)
}

TEST(TFieldDesc, HoldsOneReferenceToItsObjectType) {
  Ref<TObjectType> type = MakeShared<TObjectType>();
  {
    TFieldDesc field(&TData::ClassInfo());
    field.SetObjectType(type.Get());
    // Setting the same type again must not count twice: one reference is the local Ref's and one
    // the field's, hence 2.
    field.SetObjectType(type.Get());
    EXPECT_EQ(type->RefCount(), 2);
  }
  EXPECT_EQ(type->RefCount(), 1);
}
