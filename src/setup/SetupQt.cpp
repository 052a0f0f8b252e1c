/*
 * Shows the toolkit-free forms as Qt dialogs. TQtFormView builds a widget for each control, and
 * from then on state flows both ways: the user's input goes through signal lambdas into the
 * control, whose setter leads to Mirror, which copies the control's state onto the widget with
 * signals blocked. The control thus stays the authority, also when a handler changes other
 * controls. ShowModal makes a view for the length of one run, and RenderFormPages uses the same
 * view to save pictures of the pages. An application object must exist before widgets are made;
 * the TQtUIServices constructor sees to that.
 */
#include "setup/SetupQt.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cstdlib>
#include <memory>

namespace tarnell {

namespace {

QString Q(const WideString& text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

WideString W(const QString& text) { return WideString(reinterpret_cast<const char16_t*>(text.utf16()), text.size()); }

// A combo box that asks its control for fresh items before it drops down.
class TDropDownCombo : public QComboBox {
 public:
  explicit TDropDownCombo(TComboBox& control) : FControl(control) {}
  void showPopup() override {
    // The handler may call SetItems, which refills this box through Mirror, so it has to run
    // before the list opens.
    if (FControl.OnDropDown) FControl.OnDropDown();
    QComboBox::showPopup();
  }

 private:
  TComboBox& FControl;
};

// A label that passes clicks and pointer moves to its control (links).
class TClickLabel : public QLabel {
 public:
  // Without tracking, Qt reports moves only while a mouse button is held. The handler is looked at
  // once, here, so OnMouseMove must be set before the view is built.
  explicit TClickLabel(TLabel& control) : FControl(control) { setMouseTracking(static_cast<bool>(control.OnMouseMove)); }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (FControl.OnClick) FControl.OnClick();
    QLabel::mouseReleaseEvent(event);
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (!FControl.OnMouseMove) return QLabel::mouseMoveEvent(event);
    FControl.OnMouseMove();
    event->accept();  // the move is over the label, not over its page
  }

 private:
  TLabel& FControl;
};

// A page that passes pointer moves over itself (not over its children's) to its control.
class TTrackedPage : public QWidget {
 public:
  explicit TTrackedPage(TControl& control) : FControl(control) { setMouseTracking(static_cast<bool>(control.OnMouseMove)); }
  void mouseMoveEvent(QMouseEvent* event) override {
    if (FControl.OnMouseMove) FControl.OnMouseMove();
    QWidget::mouseMoveEvent(event);
  }

 private:
  TControl& FControl;
};

// The widgets of one form, kept in step with its controls.
class TQtFormView {
 public:
  explicit TQtFormView(TForm& form) : FForm(form) {
    FDialog.setObjectName(Q(form.Name()));
    FDialog.setWindowTitle(Q(form.Caption()));
    auto* layout = new QVBoxLayout(&FDialog);
    auto* buttons = new QHBoxLayout();
    // The stretch comes first and pushes the buttons to the right. Top-level buttons share this
    // bottom row wherever they stand among the form's children.
    buttons->addStretch();
    for (const auto& child : form.Children()) {
      if (child->Kind() == TControlKind::Button) {
        buttons->addWidget(Make(*child));
      } else {
        layout->addWidget(Make(*child));
      }
    }
    layout->addLayout(buttons);
    // The form's client size plus room for Qt's wider spacing: the default 394 by 355 becomes 474
    // by 435.
    FDialog.resize(form.ClientWidth + 80, form.ClientHeight + 80);
  }

  ~TQtFormView() {
    // The form outlives the view, and its handlers hold this view and its widgets. They are
    // removed here, before the dialog member is destroyed, so a later change of a control cannot
    // reach a deleted widget.
    for (TControl* control : FWatched) control->SetOnStateChanged(nullptr);
  }

  QDialog& Dialog() { return FDialog; }

  TModalResult Run() {
    // A form can be shown again, so the answer of an earlier run is cleared; otherwise closing the
    // window would return it instead of Cancel.
    FForm.SetModalResult(TModalResult::None);
    if (FForm.OnShow) FForm.OnShow();
    FDialog.exec();
    // Closed by the window itself (Escape, the title bar): cancelled.
    if (FForm.ModalResult() == TModalResult::None) FForm.SetModalResult(TModalResult::Cancel);
    return FForm.ModalResult();
  }

 private:
  // Builds the widget, hooks it to its control and copies the state across for the first time.
  // Containers come back here for their children through Build, so one call makes a whole subtree.
  // A control has room for one state handler, so a second view of the same form would cut this one
  // off.
  QWidget* Make(TControl& control) {
    QWidget* widget = Build(control);
    widget->setObjectName(Q(control.Name()));
    FWatched.push_back(&control);
    control.SetOnStateChanged([this, &control, widget] { Mirror(control, widget); });
    Mirror(control, widget);
    return widget;
  }

  // Makes the bare widget and connects the user's input. Widgets start without a parent; the
  // layout or tab widget that takes them in gives them one, and with it an owner. Settings read
  // here and not in Mirror, such as Masked or ReadOnly, have to be set before the view is built.
  QWidget* Build(TControl& control) {
    switch (control.Kind()) {
      case TControlKind::Label: return new TClickLabel(static_cast<TLabel&>(control));
      case TControlKind::Edit: {
        auto& edit = static_cast<TEdit&>(control);
        auto* line = new QLineEdit();
        if (edit.Masked) line->setEchoMode(QLineEdit::Password);
        if (edit.DigitsOnly) line->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), line));
        line->setReadOnly(edit.ReadOnly);
        // textEdited reports typing only, not setText, so Mirror's own updates do not come back as
        // input.
        QObject::connect(line, &QLineEdit::textEdited, [&edit](const QString& text) { edit.SetText(W(text)); });
        return line;
      }
      case TControlKind::ComboBox: {
        auto& combo = static_cast<TComboBox&>(control);
        auto* box = new TDropDownCombo(combo);
        box->setEditable(combo.Editable());
        // activated comes from a choice of the user, not from setCurrentIndex.
        QObject::connect(box, QOverload<int>::of(&QComboBox::activated), [&combo](int index) { combo.SetItemIndex(index); });
        if (combo.Editable())
          QObject::connect(box, &QComboBox::editTextChanged, [&combo](const QString& text) {
            // Text the control already holds is not sent again, since SetText would search the
            // items and report a change for nothing.
            if (W(text) != combo.Text()) combo.SetText(W(text));
          });
        return box;
      }
      case TControlKind::CheckBox:
      case TControlKind::RadioButton: {
        auto& checkable = static_cast<TCheckable&>(control);
        QAbstractButton* button = control.Kind() == TControlKind::CheckBox ? static_cast<QAbstractButton*>(new QCheckBox())
                                                                          : new QRadioButton();
        // Left on, Qt would refuse to uncheck the checked button of a group, and Mirror could not
        // clear a sibling when the form's own rule asks for it.
        button->setAutoExclusive(false);  // the form keeps a radio group
        QObject::connect(button, &QAbstractButton::clicked, [&checkable] { checkable.Click(); });
        return button;
      }
      case TControlKind::Button: {
        auto& button = static_cast<TButton&>(control);
        auto* push = new QPushButton();
        push->setDefault(button.Default);
        // Push buttons in a dialog are auto-default unless told otherwise, and would then take the
        // Enter key from the form's default button when focused.
        push->setAutoDefault(button.Default);
        QObject::connect(push, &QPushButton::clicked, [this, &button] {
          button.Click();
          // Looked at after Click, because OnClick may set the result back to None, for instance
          // on bad input, and the dialog then stays open. Accepted merely ends exec: a Cancel
          // button passes it too, as Run answers with the form's result.
          if (FForm.ModalResult() != TModalResult::None) FDialog.done(QDialog::Accepted);
        });
        return push;
      }
      case TControlKind::Group: {
        auto* group = new QGroupBox();
        group->setLayout(Rows(control));
        return group;
      }
      case TControlKind::PageControl: {
        auto* tabs = new QTabWidget();
        // While Make runs, the page is not yet inside the tab widget, so the first Mirror finds no
        // tab to hide. The tab's visibility is therefore set here, with the index addTab returns.
        for (const auto& page : control.Children())
          tabs->setTabVisible(tabs->addTab(Make(*page), Q(page->Caption())), page->Visible());
        return tabs;
      }
      case TControlKind::Page: break;
    }
    // Reached for a page, whose case leaves the switch. The form itself does not come through
    // here; its children are placed by the constructor.
    auto* page = new TTrackedPage(control);
    page->setLayout(Rows(control));
    return page;
  }

  // A container's children as rows: a caption beside the input (or the
  // radio buttons, or the value label) that follows it; anything else alone.
  QFormLayout* Rows(TControl& container) {
    auto* rows = new QFormLayout();
    const auto& children = container.Children();
    for (size_t i = 0; i < children.size(); ++i) {
      TControl& child = *children[i];
      const bool caption = child.Kind() == TControlKind::Label && i + 1 < children.size();
      // Without a caption the value is a mere filler, as each test below asks for `caption` first.
      const TControlKind next = caption ? children[i + 1]->Kind() : TControlKind::Label;
      if (caption && (next == TControlKind::Edit || next == TControlKind::ComboBox)) {
        // `child` was bound before the index moves, so it does not matter which of the two
        // arguments is evaluated first.
        rows->addRow(Make(child), Make(*children[++i]));
      } else if (caption && next == TControlKind::RadioButton) {
        auto* line = new QWidget();
        auto* radios = new QHBoxLayout(line);
        radios->setContentsMargins(0, 0, 0, 0);
        QWidget* label = Make(child);
        // Takes the whole run of radio buttons. With a label, two radio buttons and an edit, the
        // index stops on the second button and the edit starts the next row.
        while (i + 1 < children.size() && children[i + 1]->Kind() == TControlKind::RadioButton)
          radios->addWidget(Make(*children[++i]));
        radios->addStretch();
        rows->addRow(label, line);
      } else if (caption && next == TControlKind::Label && child.Caption().ends_with(u':')) {
        // The colon tells a caption from running text: "Server:" takes the next label beside it,
        // while two plain sentences get a row each.
        rows->addRow(Make(child), Make(*children[++i]));
      } else {
        rows->addRow(Make(child));
      }
    }
    return rows;
  }

  void Mirror(TControl& control, QWidget* widget) {
    // Setters below emit signals as well. Clearing an editable combo box, for one, reports an
    // empty text, which would otherwise overwrite the control's text in the middle of the copy.
    const QSignalBlocker quiet(widget);
    widget->setEnabled(control.Enabled());
    widget->setToolTip(Q(control.Hint()));
    // A tab widget shows and hides its pages itself as the current tab changes, so a page's
    // visibility goes to its tab instead of the widget.
    if (control.Kind() == TControlKind::Page) {
      MirrorTab(control, widget);
    } else if (control.Kind() != TControlKind::PageControl) {
      widget->setVisible(control.Visible());
    }
    switch (control.Kind()) {
      case TControlKind::Label: {
        auto& label = static_cast<TLabel&>(control);
        auto* text = static_cast<QLabel*>(widget);
        text->setText(Q(label.Caption()));
        QFont font = text->font();
        font.setBold(label.Bold);
        font.setUnderline(label.IsLink);
        text->setFont(font);
        const uint32_t c = label.IsLink && label.Color == 0 ? 0xFF0000 : label.Color;  // links are blue
        // The lowest byte is red and Qt wants red first, so the bytes are written in turn from the
        // low end: 0xFF0000 gives "#0000ff", blue. Zero removes the style, and the theme's colour
        // returns.
        text->setStyleSheet(c == 0 ? QString() : QString("color: #%1%2%3")
                                                     .arg(c & 0xFF, 2, 16, QChar('0'))
                                                     .arg((c >> 8) & 0xFF, 2, 16, QChar('0'))
                                                     .arg((c >> 16) & 0xFF, 2, 16, QChar('0')));
        if (label.IsLink) text->setCursor(Qt::PointingHandCursor);
        break;
      }
      case TControlKind::Edit: {
        auto* line = static_cast<QLineEdit*>(widget);
        const QString text = Q(static_cast<TEdit&>(control).Text());
        // setText puts the cursor at the end, so it is skipped when the text came from this very
        // line; otherwise typing in the middle would jump.
        if (line->text() != text) line->setText(text);
        break;
      }
      case TControlKind::ComboBox: {
        auto& combo = static_cast<TComboBox&>(control);
        auto* box = static_cast<QComboBox*>(widget);
        QStringList items;
        for (const WideString& item : combo.Items()) items << Q(item);
        if (combo.Sorted) items.sort(Qt::CaseInsensitive);
        QStringList current;
        for (int i = 0; i < box->count(); ++i) current << box->itemText(i);
        // Refilling resets the box's selection and text, so it is done only when the items differ.
        if (current != items) {
          box->clear();
          box->addItems(items);
        }
        if (combo.Editable()) {
          // An editable box follows the text, which may match no item; a plain list follows the
          // index, where -1 shows a blank.
          box->setEditText(Q(combo.Text()));
        } else {
          box->setCurrentIndex(combo.ItemIndex());
        }
        break;
      }
      case TControlKind::CheckBox:
      case TControlKind::RadioButton:
        static_cast<QAbstractButton*>(widget)->setText(Q(control.Caption()));
        static_cast<QAbstractButton*>(widget)->setChecked(static_cast<TCheckable&>(control).Checked());
        break;
      case TControlKind::Button: static_cast<QPushButton*>(widget)->setText(Q(control.Caption())); break;
      case TControlKind::Group: static_cast<QGroupBox*>(widget)->setTitle(Q(control.Caption())); break;
      case TControlKind::PageControl:
      case TControlKind::Page: break;
    }
  }

  // A page is a tab of its page control: hiding the page hides the tab.
  static void MirrorTab(TControl& page, QWidget* widget) {
    // Qt keeps pages in a stack inside the tab widget, so the search climbs past the direct
    // parent. It ends at the nearest tab widget, so an inner page leaves the outer tabs alone.
    for (QWidget* p = widget->parentWidget(); p != nullptr; p = p->parentWidget()) {
      if (auto* tabs = qobject_cast<QTabWidget*>(p)) {
        const int index = tabs->indexOf(widget);
        if (index >= 0) tabs->setTabVisible(index, page.Visible());
        return;
      }
    }
  }

  TForm& FForm;
  // Owns the widgets through Qt's parent chain, so they go when the view goes.
  QDialog FDialog;
  std::vector<TControl*> FWatched;
};

bool HasApplication() { return QCoreApplication::instance() != nullptr; }

// QApplication keeps references to the argument count and array, so both must last as long as it
// does; hence globals.
int gArgc = 1;
char gArgv0[] = "TarnellSetup";
char* gArgv[] = {gArgv0, nullptr};

}  // namespace

// Ask this before constructing the services: Qt ends the process when it cannot start a display
// platform. The variables are just a sign of a display; no connection is tried.
bool TQtUIServices::Available() {
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') return true;
  return HasApplication();
}

TQtUIServices::TQtUIServices() {
  // The host's application object serves when there is one; otherwise one is
  // made for the life of the process (Qt allows one per process).
  if (!HasApplication()) new QApplication(gArgc, gArgv);
}

TQtUIServices::~TQtUIServices() = default;

TModalResult TQtUIServices::ShowModal(TForm& form) {
  TQtFormView view(form);
  return view.Run();
}

void TQtUIServices::MessageBox(TForm* owner, const WideString& text, const WideString& caption, TMessageKind kind) {
  // The owner decides only whether the box has a parent. The form's dialog is not looked up; the
  // modal window active now stands for it.
  QWidget* parent = owner == nullptr ? nullptr : QApplication::activeModalWidget();
  switch (kind) {
    case TMessageKind::Information: QMessageBox::information(parent, Q(caption), Q(text)); break;
    case TMessageKind::Warning: QMessageBox::warning(parent, Q(caption), Q(text)); break;
    case TMessageKind::Error: QMessageBox::critical(parent, Q(caption), Q(text)); break;
  }
}

bool TQtUIServices::Confirm(TForm* owner, const WideString& text, const WideString& caption) {
  QWidget* parent = owner == nullptr ? nullptr : QApplication::activeModalWidget();
  // Cancel is the default button, so pressing Enter without choosing answers false.
  return QMessageBox::warning(parent, Q(caption), Q(text), QMessageBox::Save | QMessageBox::Cancel,
                              QMessageBox::Cancel) == QMessageBox::Save;
}

void TQtUIServices::Post(std::function<void()> call) {
  // Queued even when called on the UI thread: the call runs after the current handler has returned
  // to the event loop.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(call), Qt::QueuedConnection);
}

void TQtUIServices::SetClipboardText(const WideString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(Q(text));
}

std::vector<std::string> RenderFormPages(TForm& form, const std::string& directory) {
  TQtFormView view(form);
  QDialog& dialog = view.Dialog();
  // The dialog must count as shown to be laid out, but no window appears. OnShow does not run,
  // since Run is not used here.
  dialog.setAttribute(Qt::WA_DontShowOnScreen);
  dialog.show();
  std::vector<std::string> files;
  const QString prefix = QString::fromStdString(directory) + "/" + Q(form.Name()) + "-";
  // Every visible tab of every page control, the outer tab switched to the
  // inner one's page first.
  std::function<void(QTabWidget*)> walk = [&](QTabWidget* tabs) {
    for (int i = 0; i < tabs->count(); ++i) {
      if (!tabs->isTabVisible(i)) continue;
      tabs->setCurrentIndex(i);
      QWidget* page = tabs->widget(i);
      // A page that holds its own tab widget gets no picture of itself; the pages of the first
      // such widget are saved instead.
      const auto inner = page->findChildren<QTabWidget*>(QString(), Qt::FindDirectChildrenOnly);
      if (!inner.isEmpty()) {
        walk(inner.first());
        continue;
      }
      // Lets the layout settle after the tab switch before the picture is taken.
      QApplication::processEvents();
      const QString file = prefix + page->objectName() + ".png";
      // A picture that cannot be written is left out of the answer, and the walk goes on.
      if (dialog.grab().save(file)) files.push_back(file.toStdString());
    }
  };
  for (QTabWidget* tabs : dialog.findChildren<QTabWidget*>(QString(), Qt::FindDirectChildrenOnly)) walk(tabs);
  if (files.empty()) {  // a form without pages: the whole form
    QApplication::processEvents();
    // Drops the prefix's trailing hyphen: "out/Setup-" becomes "out/Setup.png".
    const QString file = prefix.chopped(1) + ".png";
    if (dialog.grab().save(file)) files.push_back(file.toStdString());
  }
  dialog.hide();
  return files;
}

}  // namespace tarnell
