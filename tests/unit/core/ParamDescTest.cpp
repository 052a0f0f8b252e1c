/*
 * Checks how a parameter stores what it is given: one value, an array of rows, or large values
 * held as counted objects. The null flag, the type and the array size each affect how a value
 * reads back, and changing the type or the sizes discards rows. With an encryptor set, storing a
 * value passes its bytes through the callback first. The last two tests cover lookup by name in a
 * parameter list and copying of items in a list of parameter positions.
 */
#include <gtest/gtest.h>

#include "core/Blob.h"
#include "core/ParamDesc.h"

using namespace tarnell;

namespace {

// These are the codes given to SetDataType. The encryption test spells out 9 in its expected
// message, so kInt32 and that text must change together.
constexpr uint16_t kInt32 = 9, kWStr = 3, kAStr = 1, kVarBytes = 28, kBlob = 30, kWideMemo = 32, kFloat = 16;

Variant Rows(std::vector<Variant> items) { return Variant::FromArray(std::move(items)); }

}  // namespace

// A new parameter counts as one row, so index 0 is valid before anything is set. It is null
// although its value is empty rather than Null.
TEST(TParamDesc, NewParameter) {
  TParamDesc p;
  EXPECT_TRUE(p.GetNull());
  EXPECT_TRUE(p.GetIsBound());
  EXPECT_EQ(p.GetArraySize(), 1);
  EXPECT_EQ(p.GetDataType(), 0);
  EXPECT_EQ(p.GetParamType(), TParamDirection::pdUnknown);
  EXPECT_TRUE(p.GetValue().IsEmpty());
  EXPECT_TRUE(p.GetItemNull(0));
}

// The null flag and the value are separate states. An empty value can go with either flag,
// depending on which setter put it there, so neither can be worked out from the other.
TEST(TParamDesc, SingleValueAndNullRules) {
  TParamDesc p;
  p.SetValue(Variant(int32_t{5}));
  EXPECT_FALSE(p.GetNull());
  EXPECT_EQ(p.GetItemValue(0).AsInteger(), 5);  // row 0 is the value itself
  p.SetValue(Variant::Null());
  EXPECT_TRUE(p.GetNull());
  p.SetItemValue(0, Variant(u"x"));
  EXPECT_FALSE(p.GetNull());
  p.SetItemNull(0, false);  // does nothing
  EXPECT_EQ(p.GetValue().AsString(), u"x");
  p.SetNull(false);  // no object: the value becomes empty
  EXPECT_TRUE(p.GetValue().IsEmpty());
  EXPECT_FALSE(p.GetNull());
  p.SetNull(true);
  EXPECT_TRUE(p.GetValue().IsNull());
  // Storing an empty value sets the null flag, while SetNull(false) above also leaves an empty
  // value but clears the flag.
  p.SetValue(Variant());
  EXPECT_TRUE(p.GetNull());
}

TEST(TParamDesc, RowsOfAnArray) {
  TParamDesc p;
  p.SetDataType(kInt32);
  p.SetArraySize(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(p.GetItemNull(i));
  p.SetItemValue(2, Variant(int32_t{42}));
  EXPECT_EQ(p.GetItemValue(2).AsInteger(), 42);
  EXPECT_FALSE(p.GetItemNull(2));
  EXPECT_TRUE(p.GetItemNull(1));
  p.SetItemValue(1, Variant(int32_t{7}));
  p.SetItemNull(1, true);
  EXPECT_TRUE(p.GetItemNull(1));
  // Clearing a row's null mark keeps its 42, unlike SetNull(false) on a single value, which
  // empties it.
  p.SetItemNull(2, false);
  EXPECT_EQ(p.GetItemValue(2).AsInteger(), 42);

  p.SetArraySize(3);  // unchanged: the rows stay
  EXPECT_EQ(p.GetItemValue(2).AsInteger(), 42);
  p.SetSize(10);  // a new size drops the rows
  EXPECT_TRUE(p.GetItemNull(2));
  // Row 2 is filled again so that the type change below has something to drop. The count of 3
  // survives that change; only the contents go.
  p.SetItemValue(2, Variant(int32_t{1}));
  p.SetDataType(kFloat);  // so does a new type
  EXPECT_EQ(p.GetArraySize(), 3);
  EXPECT_TRUE(p.GetItemValue(2).IsEmpty());
  p.SetItemValue(0, Variant(1.5));
  p.SetArraySize(4);  // and a new array size
  EXPECT_TRUE(p.GetItemValue(0).IsEmpty());
}

// With three rows the valid indexes are 0 to 2. The loop tries the first one past the end, one
// further and a negative one, and every row accessor has to refuse them with the same exception
// type.
TEST(TParamDesc, RangeErrors) {
  TParamDesc p;
  p.SetArraySize(3);
  for (int index : {3, 4, -1}) {
    try {
      p.SetItemValue(index, Variant(int32_t{1}));
      FAIL() << index;
    } catch (const ERangeError& e) {
      EXPECT_EQ(e.Message(), u"Array index out of range");
    }
    EXPECT_THROW(p.GetItemValue(index), ERangeError);
    EXPECT_THROW(p.GetItemNull(index), ERangeError);
    EXPECT_THROW(p.SetItemNull(index, true), ERangeError);
    EXPECT_THROW(p.GetItemObject(index), ERangeError);
    EXPECT_THROW(p.SetItemObject(index, nullptr), ERangeError);
  }
  // Without SetArraySize the only valid row is 0. A size of zero is refused as well, so a
  // parameter cannot be set to have no rows this way.
  TParamDesc single;
  EXPECT_THROW(single.GetItemValue(1), ERangeError);
  EXPECT_NO_THROW(single.GetItemValue(0));
  EXPECT_THROW(single.SetArraySize(0), ERangeError);
}

// Only rows are dropped by a new type. A single value set before its type has to survive, so the
// two calls may come in either order.
TEST(TParamDesc, ChangingTheTypeKeepsASingleValue) {
  TParamDesc p;
  p.SetValue(Variant(u"text"));
  p.SetDataType(kWStr);
  EXPECT_EQ(p.GetValue().AsString(), u"text");
}

TEST(TParamDesc, AnArrayValueIsSharedNotBorrowed) {
  TParamDesc p;
  {
    Variant rows = Rows({Variant(int32_t{1}), Variant::Null(), Variant(u"three")});
    p.SetValue(rows);
    // The caller's writes reach the rows the parameter holds: no copy was made.
    rows.Array()->Items[0] = Variant(int32_t{10});
  }  // the caller's variant is gone; the rows live on in the parameter
  EXPECT_EQ(p.GetArraySize(), 3);
  EXPECT_FALSE(p.GetNull());
  EXPECT_EQ(p.GetItemValue(0).AsInteger(), 10);
  EXPECT_TRUE(p.GetItemNull(1));
  EXPECT_EQ(p.GetItemValue(2).AsString(), u"three");
  EXPECT_THROW(p.GetItemValue(3), ERangeError);

  // Rows shortened behind the parameter's back are a range error, not a read past the end.
  Variant shared = p.GetValue();
  // Both variants refer to one array, so this leaves two items in the parameter's rows as well.
  // Index 2 was valid a moment ago, so the check has to look at the items actually present.
  shared.Array()->Items.pop_back();
  EXPECT_THROW(p.GetItemValue(2), ERangeError);
}

TEST(TParamDesc, ArraysOfOneOrNoRowAndScalarsAfterRows) {
  TParamDesc p;
  p.SetValue(Rows({Variant(int32_t{4})}));
  EXPECT_EQ(p.GetArraySize(), 1);
  EXPECT_EQ(p.GetItemValue(0).AsInteger(), 4);
  // An array without items makes the parameter null instead of raising a range error, although
  // SetArraySize(0) is refused.
  p.SetValue(Rows({}));
  EXPECT_TRUE(p.GetNull());
  p.SetArraySize(3);
  p.SetValue(Variant(int32_t{8}));  // one value: the rows go
  EXPECT_EQ(p.GetArraySize(), 1);
  EXPECT_EQ(p.GetItemValue(0).AsInteger(), 8);
  // A byte array is one binary value, not rows.
  p.SetValue(Variant::FromBytes(Bytes{1, 2, 3}));
  EXPECT_EQ(p.GetArraySize(), 1);
  EXPECT_EQ(p.GetValue().Array()->Data.size(), 3u);
}

TEST(TParamDesc, ObjectValues) {
  TParamDesc p;
  p.SetDataType(kWideMemo);
  EXPECT_TRUE(p.IsObjectValue());
  p.SetArraySize(2);
  // Creates one blob for each row. Sharing one between rows would make a write to row 0 show up in
  // row 1, hence the check that the pointers differ.
  p.CheckObject();
  auto* first = dynamic_cast<TBlob*>(p.GetItemObject(0));
  auto* second = dynamic_cast<TBlob*>(p.GetItemObject(1));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_TRUE(first->IsUnicode() && second->IsUnicode());
  EXPECT_EQ(first->RefCount(), 1);  // each held once, by its row
  EXPECT_EQ(second->RefCount(), 1);
  EXPECT_TRUE(p.GetItemNull(0));  // an empty large value reads null
  const char16_t text[] = u"hi";
  // The count is in bytes: two UTF-16 units of two bytes each make 4.
  first->Write(0, 4, text);
  EXPECT_FALSE(p.GetItemNull(0));
  p.SetItemNull(0, true);  // clears the blob, keeps it
  EXPECT_EQ(p.GetItemObject(0), first);
  EXPECT_TRUE(p.GetItemNull(0));

  Ref<TBlob> other = MakeShared<TBlob>(true);
  // The row takes its own reference beside the one held by other, giving 2. Setting the same
  // object again must not add a third, because the nullptr below gives back only one and the count
  // has to return to 1.
  p.SetItemObject(1, other.Get());
  EXPECT_EQ(other->RefCount(), 2);
  p.SetItemObject(1, other.Get());  // the same object: no second reference
  EXPECT_EQ(other->RefCount(), 2);
  p.SetItemObject(1, nullptr);
  EXPECT_EQ(other->RefCount(), 1);
  EXPECT_TRUE(p.GetItemNull(1));

  p.FreeObject();
  EXPECT_EQ(p.GetItemObject(0), nullptr);
}

TEST(TParamDesc, SingleObjectValue) {
  TParamDesc p;
  p.SetDataType(kBlob);
  p.CheckObject();
  auto* blob = dynamic_cast<TBlob*>(p.GetObject());
  ASSERT_NE(blob, nullptr);
  EXPECT_FALSE(blob->IsUnicode());
  EXPECT_EQ(p.GetItemObject(0), blob);
  // A second call must keep the existing blob, or data already written to it would be lost.
  p.CheckObject();  // already there
  EXPECT_EQ(p.GetObject(), blob);
  const uint8_t bytes[] = {1, 2};
  blob->Write(0, 2, bytes);
  p.Clear();  // empties the own large value, keeps the object
  EXPECT_EQ(p.GetObject(), blob);
  EXPECT_EQ(blob->Size(), 0);

  TParamDesc scalar;
  scalar.SetValue(Variant(int32_t{1}));
  // Asking for the object of a scalar is a usage error, whereas a null value simply has no object
  // and gives nullptr.
  EXPECT_THROW(scalar.GetObject(), EAssertionFailed);
  scalar.SetValue(Variant::Null());
  EXPECT_EQ(scalar.GetObject(), nullptr);
}

// Every source field gets a value that differs from a new parameter's, so a field that was not
// copied shows up. The scale is one of those: it reads 0 in the copy although the source was given
// 3.
TEST(TParamDesc, AssignCopiesTheDescriptionOnly) {
  TParamDesc source;
  source.SetName(u"a");
  source.SetDataType(kInt32);
  source.SetSubDataType(2);
  source.SetParamType(TParamDirection::pdInputOutput);
  source.SetSize(4);
  source.SetScale(3);
  source.SetNational(true);
  source.SetConvertEOL(true);
  source.SetIsBound(false);
  source.SetValue(Variant(int32_t{9}));
  TParamDesc copy;
  copy.Assign(source);
  EXPECT_EQ(copy.GetName(), u"a");
  EXPECT_EQ(copy.GetDataType(), kInt32);
  EXPECT_EQ(copy.GetSubDataType(), 2);
  EXPECT_EQ(copy.GetParamType(), TParamDirection::pdInputOutput);
  EXPECT_EQ(copy.GetSize(), 4);
  EXPECT_EQ(copy.GetScale(), 0);
  EXPECT_TRUE(copy.GetNational());
  EXPECT_TRUE(copy.GetConvertEOL());
  EXPECT_FALSE(copy.GetIsBound());
  EXPECT_FALSE(copy.GetNull());        // the flag is copied...
  EXPECT_TRUE(copy.GetValue().IsEmpty());  // ...the value is not
}

TEST(TParamDesc, EncryptionCallback) {
  struct Call {
    uint16_t group;
    Bytes data;
  };
  std::vector<Call> calls;
  // The length comes in as the number of plain bytes and goes out as the callback's answer, where
  // 0 means the returned variant is ignored. The bytes are copied during the call, so the checks
  // do not depend on the pointer staying valid.
  auto encryptor = [&](const void* data, uint16_t group, uint32_t& length) {
    const auto* p = static_cast<const uint8_t*>(data);
    calls.push_back({group, Bytes(p, p + length)});
    if (length == 1) length = 0;  // refuses: the plain value is stored
    return Variant::FromBytes(Bytes{0xEE});
  };
  TParamDesc p;
  p.SetEncryptor(encryptor);

  // Each case pairs a type with the group and bytes the callback should receive. The same text
  // "ab" arrives as two bytes for kAStr and as four, low byte first, for kWStr. A string stored
  // under kBlob is reported as group 27, while a blob object further down is reported as kBlob
  // itself.
  struct Case {
    uint16_t dataType;
    Variant value;
    uint16_t group;
    Bytes data;
  } cases[] = {
      {kAStr, Variant(u"ab"), 1, Bytes{'a', 'b'}},
      {kWStr, Variant(u"ab"), 3, Bytes{'a', 0, 'b', 0}},
      {kVarBytes, Variant::FromBytes(Bytes{7, 8}), 27, Bytes{7, 8}},
      {kBlob, Variant(u"xy"), 27, Bytes{'x', 'y'}},
  };
  for (const auto& c : cases) {
    calls.clear();
    // The type has to be set before the value, because storing the value is what runs the callback
    // and the type decides the group and byte form.
    p.SetDataType(c.dataType);
    p.SetValue(c.value);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].group, c.group);
    EXPECT_EQ(calls[0].data, c.data);
    EXPECT_EQ(p.GetValue().Array()->Data, Bytes{0xEE});
  }
  calls.clear();
  p.SetDataType(kAStr);
  p.SetValue(Variant(u"z"));  // length 1: the callback answers 0
  EXPECT_EQ(p.GetValue().AsString(), u"z");
  p.SetValue(Variant::Null());  // no value: no call
  // The one call is the refused one for "z".
  EXPECT_EQ(calls.size(), 1u);

  p.SetDataType(kInt32);
  try {
    p.SetValue(Variant(int32_t{1}));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Data type cannot be encrypted: 9");
  }

  // A large value is encrypted into a copy; the original stays as it was.
  p.SetDataType(kBlob);
  Ref<TBlob> blob = MakeShared<TBlob>(false);
  const uint8_t plain[] = {1, 2, 3};
  blob->Write(0, 3, plain);
  calls.clear();
  p.SetObject(blob.Get());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].group, kBlob);
  auto* stored = dynamic_cast<TBlob*>(p.GetObject());
  ASSERT_TRUE(stored && stored != blob.Get());
  uint8_t read[4] = {};
  // Four bytes are asked for and one comes back, since the stored copy holds only the callback's
  // single byte.
  EXPECT_EQ(stored->Read(0, 4, read), 1);
  EXPECT_EQ(read[0], 0xEE);
  EXPECT_EQ(blob->Size(), 3);
}

// Names match without regard to case, and an empty name finds the parameter whose name is empty.
// For an unknown name FindParam returns nullptr, while ParamByName fails an assertion.
TEST(TParamDescs, FindParam) {
  TParamDescs params;
  params.Emplace()->SetName(u"First");
  params.Emplace()->SetName(u"");
  params.Emplace()->SetName(u"second");
  EXPECT_EQ(params.FindParam(u"FIRST"), params[0]);
  EXPECT_EQ(params.FindParam(u"Second"), params[2]);
  EXPECT_EQ(params.FindParam(u""), params[1]);
  EXPECT_EQ(params.FindParam(u"third"), nullptr);
  EXPECT_EQ(params.ParamByName(u"first"), params[0]);
  EXPECT_THROW(params.ParamByName(u"third"), EAssertionFailed);
}

TEST(TRwParamsInfo, ItemsCopyEveryField) {
  TRwParamsInfo info;
  TParamDesc param;
  TRwParamInfo& item = info.Add();
  item.ParamName = u"a";
  item.ParamRef = &param;
  item.StartPosition = 3;
  item.EndPosition = 4;
  item.Old = true;
  item.ParamType = TParamDirection::pdOutput;
  item.Builder = std::make_shared<WideStringBuilder>();
  info.Add();
  // Overwrites the blank second item with the first, so every value checked below can only have
  // come from the copy.
  info.SetItems(1, info.Items(0));
  const TRwParamInfo& copy = info.Items(1);
  EXPECT_EQ(copy.ParamName, u"a");
  EXPECT_EQ(copy.ParamRef, &param);
  EXPECT_EQ(copy.StartPosition, 3);
  EXPECT_EQ(copy.EndPosition, 4);
  EXPECT_TRUE(copy.Old);
  EXPECT_EQ(copy.ParamType, TParamDirection::pdOutput);
  // The pointer is copied, not the builder, so text added through one item is visible through the
  // other.
  EXPECT_EQ(copy.Builder, info.Items(0).Builder);
  // Two items exist, so index 2 is the first invalid one. This list reports it as an assertion
  // failure, not as the ERangeError a parameter's rows use.
  EXPECT_THROW(info.Items(2), EAssertionFailed);
}
