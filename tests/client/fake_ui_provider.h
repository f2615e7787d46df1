// A dialog service without a window system: each panel is answered with what the test
// prepared (nothing prepared: cancelled), and the panels asked for are kept.
#pragma once

#include <string>
#include <vector>

#include "foundation/system/os_funcs.h"
#include "foundation/text/yq_encoder_utf8.h"

namespace qelt::testing {

class FakeUIProvider : public TYQ_UI_Provider {
 public:
  int32_t run_alert(const WideString&, const WideString&, const std::vector<WideString>&) override { return 1000; }
  bool run_open_panel(const OpenPanel& panel, std::vector<WideString>& chosen) override {
    opens.push_back(panel);
    if (next_open.empty()) return false;
    for (const std::string& p : next_open) chosen.push_back(utf8_to_utf16(p));
    next_open.clear();
    return true;
  }
  bool run_save_panel(const SavePanel& panel, WideString& chosen) override {
    saves.push_back(panel);
    if (next_save.empty()) return false;
    chosen = utf8_to_utf16(next_save);
    next_save.clear();
    return true;
  }
  void show_hint(const WideString&) override {}

  std::vector<std::string> next_open;
  std::string next_save;
  std::vector<OpenPanel> opens;
  std::vector<SavePanel> saves;
};

}  // namespace qelt::testing
