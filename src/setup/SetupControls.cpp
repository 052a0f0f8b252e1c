/*
 * Holds the state of a form's controls and reports its changes. Setters store the value and then
 * call Changed, which runs the one handler a view may have installed; without a view the controls
 * work the same. OnClick and OnChange run after the new state is stored and reported, so they can
 * read it from the control. Modal runs are handed to the process-wide services, which must be
 * installed first.
 */
#include "setup/SetupControls.h"

#include <atomic>

#include "core/KdExceptions.h"
#include "core/KdStrings.h"

namespace tarnell {

namespace {
// Not owned: whoever installs the services must keep them alive for as long as they are set.
std::atomic<TUIServices*> gUIServices{nullptr};
}  // namespace

TControl::TControl(TControlKind kind, WideString name, WideString caption)
    : FKind(kind), FName(std::move(name)), FCaption(std::move(caption)) {}

TControl::~TControl() = default;

void TControl::Changed() const {
  if (FOnStateChanged) FOnStateChanged();
}

void TControl::SetCaption(WideString value) {
  FCaption = std::move(value);
  Changed();
}

void TControl::SetHint(WideString value) {
  FHint = std::move(value);
  Changed();
}

void TControl::SetEnabled(bool value) {
  FEnabled = value;
  Changed();
}

void TControl::SetVisible(bool value) {
  FVisible = value;
  Changed();
}

// Depth first, this control before its children, so of two equal names the first in child order is
// found.
TControl* TControl::Find(WideStringView name) {
  if (FName == name) return this;
  for (const auto& child : FChildren)
    if (TControl* found = child->Find(name)) return found;
  return nullptr;
}

size_t TControl::IndexOfChild(WideStringView name) const {
  for (size_t i = 0; i < FChildren.size(); ++i)
    if (FChildren[i]->FName == name) return i;
  return FChildren.empty() ? 0 : FChildren.size() - 1;
}

void TControl::RequireFound(bool found, WideStringView name) {
  KD_ASSERT(found, "The form has no control " + Utf16ToUtf8(name) + " of that kind");
}

void TLabel::SetColor(uint32_t value) {
  Color = value;
  Changed();
}

TEdit::TEdit(WideString name, WideString text) : TControl(TControlKind::Edit, std::move(name)), FText(std::move(text)) {}

void TEdit::SetText(WideString value) {
  // Equal text stops here, so a view that sends back what it was just given starts no new round of
  // notices.
  if (value == FText) return;
  FText = std::move(value);
  Changed();
  if (OnChange) OnChange();
}

TComboBox::TComboBox(WideString name, std::vector<WideString> items, bool editable)
    : TControl(TControlKind::ComboBox, std::move(name)), FItems(std::move(items)), FEditable(editable) {
  if (!FEditable && !FItems.empty()) SetItemIndex(0);
}

void TComboBox::SetItems(std::vector<WideString> items) {
  FItems = std::move(items);
  // The selection is kept by position; an index past the new end, such as 4 with three items left,
  // becomes -1. The text stays as it was.
  if (FItemIndex >= static_cast<int>(FItems.size())) FItemIndex = -1;
  Changed();
}

void TComboBox::SetItemIndex(int value) {
  FItemIndex = value >= 0 && value < static_cast<int>(FItems.size()) ? value : -1;
  if (FItemIndex >= 0) FText = FItems[FItemIndex];
  Changed();
}

void TComboBox::SetText(WideString value) {
  FText = std::move(value);
  FItemIndex = -1;
  // There is no early exit: of equal items the last is selected. Case counts in the comparison.
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i] == FText) FItemIndex = static_cast<int>(i);
  Changed();
}

void TCheckable::SetChecked(bool value) {
  FChecked = value;
  Changed();
}

void TCheckable::Click() {
  SetChecked(ClickedValue());
  if (OnClick) OnClick();
}

void TRadioButton::SetChecked(bool value) {
  if (value && Parent() != nullptr) {
    // The others are cleared before this one is set, and their OnClick does not run.
    for (const auto& sibling : Parent()->Children())
      if (sibling.get() != this && sibling->Kind() == TControlKind::RadioButton)
        static_cast<TRadioButton&>(*sibling).TCheckable::SetChecked(false);
  }
  TCheckable::SetChecked(value);
}

void TButton::Click() {
  if (ModalResult != TModalResult::None)
    if (TForm* form = OwnerForm(*this)) form->SetModalResult(ModalResult);
  if (OnClick) OnClick();  // may take the modal result back
}

TForm::TForm(WideString name, WideString caption) : TControl(TControlKind::Page, std::move(name), std::move(caption)) {}

void TForm::SetModalResult(TModalResult value) {
  FModalResult = value;
  Changed();
}

TModalResult TForm::ShowModal() {
  TUIServices* services = UIServices();
  if (services == nullptr) throw Exception("No user interface is available to show the dialog");
  FModalResult = TModalResult::None;
  return services->ShowModal(*this);
}

TForm* OwnerForm(TControl& control) {
  TControl* c = &control;
  while (c->Parent() != nullptr) c = c->Parent();
  // Forms and tab sheets share the kind Page, so the type has to decide; a root that is no form
  // gives null.
  return dynamic_cast<TForm*>(c);
}

TUIServices* UIServices() { return gUIServices.load(); }
void SetUIServices(TUIServices* services) { gUIServices.store(services); }

}  // namespace tarnell
