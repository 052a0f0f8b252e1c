// The forms of the setup library on screen, with Qt Widgets: a view builds the
// widgets of a form, mirrors the form's state into them and feeds the user's
// edits and clicks back into the form. Widgets carry the controls' names as
// their object names.
#pragma once

#include <string>
#include <vector>

#include "setup/SetupControls.h"

namespace tarnell {

class TQtUIServices : public TUIServices {
 public:
  // Whether Qt can show windows here: an application object exists already
  // (the host's), or a display or an explicit Qt platform is named. Without
  // one Qt would abort the host process.
  static bool Available();
  // Makes the application object when the host has none.
  TQtUIServices();
  ~TQtUIServices() override;

  TModalResult ShowModal(TForm& form) override;
  void MessageBox(TForm* owner, const WideString& text, const WideString& caption, TMessageKind kind) override;
  bool Confirm(TForm* owner, const WideString& text, const WideString& caption) override;
  void SetClipboardText(const WideString& text) override;
  void Post(std::function<void()> call) override;
};

// Renders each visible page of a form (nested pages too) into a PNG file in
// `directory` named <form>-<page>.png; answers the files written.
std::vector<std::string> RenderFormPages(TForm& form, const std::string& directory);

}  // namespace tarnell
