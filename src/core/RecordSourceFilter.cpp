// TData: the filter text, the evaluation of filter and constraint trees
// against one record, and the constraint checks.
#include <algorithm>

#include "core/KdFilter.h"
#include "core/MemUtils.h"
#include "core/RecordSource.h"

namespace tarnell {

namespace {

// Accepts null, so the result of FieldOf can be passed straight in: an operand that is a constant
// simply counts as no date field.
bool IsDateField(const TFieldDesc* field) {
  if (!field) return false;
  switch (field->DataType()) {
    case dtDate:
    case dtTime:
    case dtDateTime:
    case dtSQLTimeStamp:
    case dtSQLTimeStampOffset: return true;
    default: return false;
  }
}

// The field description is tested before its type is read, so a field node without one gives
// false.
bool IsFieldOfType(const TExpressionNode* node, std::initializer_list<uint16_t> types) {
  return node->NodeType == TExpressionType::ntField && node->FieldDesc &&
         std::find(types.begin(), types.end(), node->FieldDesc->DataType()) != types.end();
}

// Null stands for any operand that is not a field, which IsDateField answers with false.
const TFieldDesc* FieldOf(const TExpressionNode* node) {
  return node->NodeType == TExpressionType::ntField ? node->FieldDesc : nullptr;
}

// varUInt64 is left out because its upper half does not fit a signed 64-bit integer. Two such
// values have their own branch in CompareFilterValues, and one against a signed integer is
// compared as floating point.
bool IsIntegral(const Variant& v) {
  switch (v.Type()) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varBoolean: return true;
    default: return false;
  }
}

// The order of two non-null values: text by code units, numbers by value
// (text against a number is read as a number), time stamps as dates.
int CompareFilterValues(const Variant& a, const Variant& b) {
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (a.IsString() && b.IsString()) return sign(a.AsString(), b.AsString());
  // Byte arrays are ordered by the first differing byte, and when one is a prefix of the other the
  // shorter comes first: {1, 2} against {1, 2, 0} gives -1. An array never compares with a scalar,
  // which raises an error.
  if (a.IsArray() || b.IsArray()) {
    const VariantArray* x = a.Array();
    const VariantArray* y = b.Array();
    if (!x || !y) throw EConvertError("Could not compare a byte array with another value");
    const size_t common = std::min(x->Data.size(), y->Data.size());
    for (size_t i = 0; i < common; ++i)
      if (x->Data[i] != y->Data[i]) return sign(x->Data[i], y->Data[i]);
    return sign(x->Data.size(), y->Data.size());
  }
  // Decimals are taken before the floating-point fallback, so a BCD value on either side is
  // compared without passing through a double.
  if (a.Type() == varFMTBcd || b.Type() == varFMTBcd) return CompareBcdValues(a.AsBcd(), b.AsBcd());
  // Integers stay in 64 bits, since a double cannot tell 9007199254740993 from 9007199254740992.
  if (IsIntegral(a) && IsIntegral(b)) return sign(a.AsInt64(), b.AsInt64());
  if (a.Type() == varUInt64 && b.Type() == varUInt64) return sign(a.AsUInt64(), b.AsUInt64());
  auto real = [](const Variant& v) {
    return v.Type() == varSQLTimeStamp || v.Type() == varSQLTimeStampOffset ? v.AsDate() : v.AsDouble();
  };
  return sign(real(a), real(b));
}

// Values other than text, nulls included, are left as they are, so callers need not test the type
// first.
void ApplyCase(Variant& value, bool upper) {
  if (value.IsString()) value = upper ? WideUpperCase(value.AsString()) : WideLowerCase(value.AsString());
}

}  // namespace

WideString TData::FilterText() const { return FFilterCondition ? FFilterCondition->Text() : WideString(); }

void TData::SetFilterText(WideStringView value) {
  if (!FFilterCondition) FFilterCondition = std::make_unique<TFilter>(this, value);
  FFilterCondition->SetText(value);
  // The expression tree is built here only while the data is active; otherwise just the text is
  // kept.
  if (FActive) FFilterCondition->CreateExpression();
}

// A record must pass every test that is set, and a test that is not set lets it through. The two
// callbacks run first, then the expression, then the range, and the first refusal ends the work.
bool TData::RecordPassesFilter(void* recBuf) {
  if (FilterFunc && !FilterFunc(recBuf)) return false;
  if (FilterMDFunc && !FilterMDFunc(recBuf)) return false;
  if (const TExpressionNode* expression = FilterExpression()) {
    // FilterOperand reads the fields from FilterRecBuf, so it has to point at this record before
    // the tree is evaluated.
    FilterRecBuf = recBuf;
    if (!Eval(expression)) return false;
  }
  return !FilterRangeFunc || FilterRangeFunc(recBuf);
}

// Walks the condition nodes recursively and hands constraintField and value down unchanged to the
// comparisons. And and Or stop as soon as the left side decides, so a conversion error on the
// right side is not raised in that case.
bool TData::Eval(const TExpressionNode* node, const TFieldDesc* constraintField, const Variant* value) {
  switch (node->NodeType) {
    case TExpressionType::ntAnd:
      return Eval(node->LeftOperand, constraintField, value) && Eval(node->RightOperand, constraintField, value);
    case TExpressionType::ntOr:
      return Eval(node->LeftOperand, constraintField, value) || Eval(node->RightOperand, constraintField, value);
    case TExpressionType::ntNot: return !Eval(node->LeftOperand, constraintField, value);
    case TExpressionType::ntTrue: return true;
    case TExpressionType::ntFalse: return false;
    case TExpressionType::ntEqual:
    case TExpressionType::ntMore:
    case TExpressionType::ntLess:
    case TExpressionType::ntMoreEqual:
    case TExpressionType::ntLessEqual:
    case TExpressionType::ntNoEqual:
    case TExpressionType::ntLike:
    case TExpressionType::ntNotLike:
    case TExpressionType::ntIn:
    case TExpressionType::ntNotIn: return EvalComparison(node, constraintField, value);
    default: return false;  // an operand is no condition
  }
}

// Gives the value of one side of a comparison: a field's mapped value or the node's constant. Node
// types other than these two give null.
Variant TData::FilterOperand(const TExpressionNode* node, const TFieldDesc* constraintField, const Variant* value) {
  Variant result;
  if (node->NodeType == TExpressionType::ntField) {
    // While a field constraint is checked, the pending value stands in for the checked field,
    // matched by description pointer. Other fields in the expression still come from the record.
    if (value && node->FieldDesc == constraintField) result = *value;
    else GetMappedFieldAsVariant(*node->FieldDesc, FilterRecBuf, result, FFilterUseRollback);
  } else if (node->NodeType == TExpressionType::ntValue) {
    result = node->Value;
  }
  // Empty is turned into null so that the comparisons need to test only IsNull.
  return result.IsEmpty() ? Variant::Null() : result;
}

// Both operands are first brought to comparable form (dates, then letter case). Ordering operators
// are answered at once, while equality, like and in share one loop that looks for a match and is
// negated at the end.
bool TData::EvalComparison(const TExpressionNode* node, const TFieldDesc* constraintField, const Variant* value) {
  const TExpressionNode* leftNode = node->LeftOperand;
  const TExpressionNode* rightNode = node->RightOperand;
  Variant left = FilterOperand(leftNode, constraintField, value);
  Variant right = FilterOperand(rightNode, constraintField, value);
  // Text compared with a date field is converted to a date, so the two are ordered by time and not
  // as characters. Both lines test the operand's node, because the value alone does not show that
  // it came from a date field.
  if (IsDateField(FieldOf(leftNode)) && right.IsString()) right = right.ChangeType(varDate);
  if (IsDateField(FieldOf(rightNode)) && left.IsString()) left = left.ChangeType(varDate);
  if (FilterCaseInsensitive) {
    ApplyCase(left, true);
    ApplyCase(right, true);
    // The items are copied, changed and wrapped in a new array, because the list is reached
    // through a pointer to const. Only arrays of variants are lists; a byte array is skipped.
    if (VariantArray* list = right.Array(); list && list->ElemType == varVariant) {
      std::vector<Variant> items = list->Items;
      for (Variant& item : items) ApplyCase(item, true);
      right = Variant::FromArray(std::move(items));
    }
  }
  // An operand node's own left child is a marker for a case function: ntUpper gives upper case and
  // another marker lower case. Null operands are skipped.
  for (auto [operand, operandNode] : {std::pair{&left, leftNode}, std::pair{&right, rightNode}})
    if (const TExpressionNode* marker = operandNode->LeftOperand; marker && !operand->IsNull())
      ApplyCase(*operand, marker->NodeType == TExpressionType::ntUpper);

  const TExpressionType type = node->NodeType;
  switch (type) {
    case TExpressionType::ntMore:
    case TExpressionType::ntLess:
    case TExpressionType::ntMoreEqual:
    case TExpressionType::ntLessEqual: {
      // Null has no order, so even >= between two nulls is false, although the equality loop below
      // treats two nulls as equal.
      if (left.IsNull() || right.IsNull()) return false;
      const int order = CompareFilterValues(left, right);
      return type == TExpressionType::ntMore   ? order > 0
             : type == TExpressionType::ntLess ? order < 0
             : type == TExpressionType::ntMoreEqual ? order >= 0
                                                    : order <= 0;
    }
    default: break;
  }

  const bool isList = type == TExpressionType::ntIn || type == TExpressionType::ntNotIn;
  const bool isLike = type == TExpressionType::ntLike || type == TExpressionType::ntNotLike;
  std::vector<Variant> candidates;
  // An in-list supplies one candidate per item, and anything else is a single candidate. With an
  // empty list the loop does not run, so ntIn gives false and ntNotIn true.
  if (const VariantArray* list = right.Array(); isList && list && list->ElemType == varVariant) candidates = list->Items;
  else candidates.push_back(right);
  // If either side is a Boolean field, both values are compared as truth values and not as
  // numbers.
  const bool boolean = IsFieldOfType(leftNode, {dtBool}) || IsFieldOfType(rightNode, {dtBool});
  bool matched = false;
  for (const Variant& candidate : candidates) {
    // Text goes through pattern matching, even for plain equality, unless FilterNoPartialCompare
    // is set and the operator is not a like. A number on the left of ntEqual is kept out, so 5 =
    // '5' is compared by value.
    if ((!FilterNoPartialCompare || isLike) &&
        (left.IsString() || (candidate.IsString() && type != TExpressionType::ntEqual))) {
      matched = MatchFilterPattern(left.AsString(), candidate.AsString(), FilterNoPartialCompare);
    } else if (left.IsNull() || candidate.IsNull()) {
      // Two nulls match and a null never matches a value, so null <> 5 comes out true after the
      // negation.
      matched = left.IsNull() && candidate.IsNull();
    } else if (boolean) {
      matched = left.AsBoolean() == candidate.AsBoolean();
    } else {
      // Floating values compare exactly: the process's tolerances are 0.
      matched = CompareFilterValues(left, candidate) == 0;
    }
    if (matched) break;
  }
  // The negated operators use the same search and turn its result round: 2 not in (1, 2) finds a
  // match and therefore gives false.
  const bool negated =
      type == TExpressionType::ntNoEqual || type == TExpressionType::ntNotLike || type == TExpressionType::ntNotIn;
  return negated ? !matched : matched;
}

// A constraint without an expression passes. With a null field and value, as CheckConstraints
// calls it, the expression sees only what the record holds.
void TData::CheckConstraint(const TFieldDesc* field, void* recBuf, const Variant* value, TConstraint& constraint) {
  FilterRecBuf = recBuf;
  if (const TExpressionNode* expression = constraint.Expression(); expression && !Eval(expression, field, value))
    constraint.ConstraintError();
}

void TData::CheckConstraints(void* recBuf, ObjectList<TConstraint>& constraints) {
  for (TConstraint* constraint : constraints) CheckConstraint(nullptr, recBuf, nullptr, *constraint);
}

// The value about to be stored, in the in-place form of the field's type
// (PutField takes the text of a heap string, not its reference); a converted
// value in the slot form of the field's mapped type. Large and structured
// values are not checked here.
void TData::CheckFieldConstraint(const TFieldDesc& field, void* recBuf, const void* source, bool converted) {
  auto* constraint = field.CustomConstraint;
  // A complex constraint is left out here, and without a source there is no value to test.
  if (!constraint || !source || constraint->ComplexConstraint() || !constraint->Expression()) return;
  uint16_t type = converted ? field.MappedDataType() : field.DataType();
  if (converted) {
    if (IsComplexDataType(type) && type != dtExtAStr && type != dtExtWStr && type != dtExtVarBytes) return;
  } else {
    // The source points at the characters or bytes themselves, so the heap types are swapped for
    // their in-place ones. Left as they are, GetDataAsVariant would load the first bytes of the
    // text as a pointer.
    switch (type) {
      case dtExtAStr: type = dtAStr; break;
      case dtExtWStr: type = dtWStr; break;
      case dtExtVarBytes: type = dtVarBytes; break;
      default:
        if (field.IsComplex()) return;
    }
  }
  Variant value;
  const int32_t length = converted ? field.MappedLength() : field.Length;
  GetDataAsVariant(source, type, field.SubDataType(), length, false, field.Fixed, value, false);
  CheckConstraint(&field, recBuf, &value, *constraint);
}

}  // namespace tarnell
