// The setup library's small form layer: forms, pages and controls that hold
// their own state (text, checks, selection, enabled, visible), so the dialog's
// rules and bindings run and are tested without a display. A toolkit view
// (SetupQt.h) mirrors that state on screen while a form is shown and feeds the
// user's changes back; message boxes, the clipboard and modal runs go through
// the process's TUIServices.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/KdTypes.h"

namespace tarnell {

enum class TControlKind : uint8_t { Label, Edit, ComboBox, CheckBox, RadioButton, Button, Group, PageControl, Page };
enum class TModalResult : uint8_t { None, Ok, Cancel };
enum class TMessageKind : uint8_t { Information, Warning, Error };

class TForm;

class TControl {
 public:
  using TNotify = std::function<void()>;

  TControl(TControlKind kind, WideString name, WideString caption = {});
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;
  virtual ~TControl();

  TControlKind Kind() const { return FKind; }
  const WideString& Name() const { return FName; }
  const WideString& Caption() const { return FCaption; }
  void SetCaption(WideString value);
  const WideString& Hint() const { return FHint; }
  void SetHint(WideString value);
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool value);
  bool Visible() const { return FVisible; }
  void SetVisible(bool value);

  // Children, for groups, page controls and pages; owned.
  template <class T, class... A>
  T& Add(A&&... args) {
    return AddAt<T>(FChildren.size(), std::forward<A>(args)...);
  }
  // A child placed right behind the child `sibling` (at the end when there is none).
  template <class T, class... A>
  T& AddAfter(WideStringView sibling, A&&... args) {
    return AddAt<T>(IndexOfChild(sibling) + 1, std::forward<A>(args)...);
  }
  const std::vector<std::unique_ptr<TControl>>& Children() const { return FChildren; }
  TControl* Parent() const { return FParent; }
  // This control or a descendant by name; null when there is none.
  TControl* Find(WideStringView name);
  // Typed lookup of a control the form is known to hold; a missing one is a programming error.
  template <class T>
  T& Get(WideStringView name) {
    T* found = dynamic_cast<T*>(Find(name));
    RequireFound(found != nullptr, name);
    return *found;
  }

  // Called after any change of state, so a view can follow it.
  void SetOnStateChanged(TNotify handler) { FOnStateChanged = std::move(handler); }
  // The pointer moves over the control (a view follows the pointer only where this is set).
  TNotify OnMouseMove;

 protected:
  void Changed() const;

 private:
  template <class T, class... A>
  T& AddAt(size_t index, A&&... args) {
    auto child = std::make_unique<T>(std::forward<A>(args)...);
    child->FParent = this;
    T& result = *child;
    FChildren.insert(FChildren.begin() + static_cast<ptrdiff_t>(index), std::move(child));
    return result;
  }
  // The index of a direct child by name; the last index when there is none.
  size_t IndexOfChild(WideStringView name) const;
  static void RequireFound(bool found, WideStringView name);

  TControlKind FKind;
  WideString FName, FCaption, FHint;
  bool FEnabled = true, FVisible = true;
  std::vector<std::unique_ptr<TControl>> FChildren;
  TControl* FParent = nullptr;
  TNotify FOnStateChanged;
};

// A text label; a link is blue and underlined and answers clicks.
class TLabel : public TControl {
 public:
  explicit TLabel(WideString name, WideString caption = {}) : TControl(TControlKind::Label, std::move(name), std::move(caption)) {}
  bool Bold = false;
  bool IsLink = false;
  uint32_t Color = 0;  // 0x00BBGGRR; 0 is the default text colour
  void SetColor(uint32_t value);
  TNotify OnClick;
};

class TEdit : public TControl {
 public:
  explicit TEdit(WideString name, WideString text = {});
  const WideString& Text() const { return FText; }
  void SetText(WideString value);
  bool Masked = false;      // shows '*' for every character
  bool DigitsOnly = false;  // the view accepts digits only
  bool ReadOnly = false;
  TNotify OnChange;

 private:
  WideString FText;
};

// A drop-down list, or an editable combo box whose text may be any text.
class TComboBox : public TControl {
 public:
  TComboBox(WideString name, std::vector<WideString> items, bool editable);
  const std::vector<WideString>& Items() const { return FItems; }
  void SetItems(std::vector<WideString> items);
  int ItemIndex() const { return FItemIndex; }
  void SetItemIndex(int value);  // -1 selects nothing
  const WideString& Text() const { return FText; }
  void SetText(WideString value);
  bool Editable() const { return FEditable; }
  bool Sorted = false;
  TNotify OnDropDown;

 private:
  std::vector<WideString> FItems;
  int FItemIndex = -1;
  WideString FText;
  bool FEditable;
};

// A control with a check mark: check boxes and radio buttons.
class TCheckable : public TControl {
 public:
  bool Checked() const { return FChecked; }
  virtual void SetChecked(bool value);
  // What a user's click does: changes the mark, then runs OnClick.
  void Click();
  TNotify OnClick;

 protected:
  TCheckable(TControlKind kind, WideString name, WideString caption, bool checked)
      : TControl(kind, std::move(name), std::move(caption)), FChecked(checked) {}
  // The mark a click gives.
  virtual bool ClickedValue() const = 0;

 private:
  bool FChecked;
};

class TCheckBox : public TCheckable {
 public:
  TCheckBox(WideString name, WideString caption, bool checked = false)
      : TCheckable(TControlKind::CheckBox, std::move(name), std::move(caption), checked) {}

 protected:
  bool ClickedValue() const override { return !Checked(); }  // toggles
};

// Radio buttons of one parent form a group: checking one unchecks the others.
class TRadioButton : public TCheckable {
 public:
  TRadioButton(WideString name, WideString caption, bool checked = false)
      : TCheckable(TControlKind::RadioButton, std::move(name), std::move(caption), checked) {}
  void SetChecked(bool value) override;

 protected:
  bool ClickedValue() const override { return true; }
};

class TButton : public TControl {
 public:
  TButton(WideString name, WideString caption, TModalResult result = TModalResult::None)
      : TControl(TControlKind::Button, std::move(name), std::move(caption)), ModalResult(result) {}
  TModalResult ModalResult;
  bool Default = false;
  bool Cancel = false;
  // What a user's click does: the button's modal result goes to its form (ending a
  // modal run), then OnClick runs.
  void Click();
  TNotify OnClick;
};

// A frame with a caption around controls.
class TGroupBox : public TControl {
 public:
  TGroupBox(WideString name, WideString caption) : TControl(TControlKind::Group, std::move(name), std::move(caption)) {}
};

// A page of a page control; invisible pages are not shown as tabs.
class TTabSheet : public TControl {
 public:
  TTabSheet(WideString name, WideString caption) : TControl(TControlKind::Page, std::move(name), std::move(caption)) {}
};

class TPageControl : public TControl {
 public:
  explicit TPageControl(WideString name) : TControl(TControlKind::PageControl, std::move(name)) {}
  TTabSheet& AddPage(WideString name, WideString caption) { return Add<TTabSheet>(std::move(name), std::move(caption)); }
};

class TForm : public TControl {
 public:
  TForm(WideString name, WideString caption);
  int ClientWidth = 394, ClientHeight = 355;
  // Set by a button's click or by the code; a modal run ends when it is not None.
  TModalResult ModalResult() const { return FModalResult; }
  void SetModalResult(TModalResult value);
  // Runs the form modally through the UI services; answers its modal result.
  TModalResult ShowModal();
  // Called when a modal run starts.
  TNotify OnShow;

 private:
  TModalResult FModalResult = TModalResult::None;
};

// The form a control belongs to (null when it is in none).
TForm* OwnerForm(TControl& control);

// What a form needs of the desktop: modal runs, message boxes, the clipboard.
class TUIServices {
 public:
  virtual ~TUIServices() = default;
  virtual TModalResult ShowModal(TForm& form) = 0;
  // `owner` null: a box of its own, over every window.
  virtual void MessageBox(TForm* owner, const WideString& text, const WideString& caption, TMessageKind kind) = 0;
  // A warning that asks whether to go on (Save) or not (Cancel, the default);
  // true for Save.
  virtual bool Confirm(TForm* owner, const WideString& text, const WideString& caption) = 0;
  virtual void SetClipboardText(const WideString& text) = 0;
  // Runs `call` on the UI thread later, from any thread; without an event
  // loop (headless use) it runs at once on the caller's thread.
  virtual void Post(std::function<void()> call) { call(); }
};

// The process's services; null until a view or a test installs some.
TUIServices* UIServices();
void SetUIServices(TUIServices* services);

}  // namespace tarnell
