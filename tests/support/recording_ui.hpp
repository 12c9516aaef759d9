/*
 * Appends what the core asks of the UI to vectors in call order, for a test to compare afterwards.
 * Questions get no answer on the spot: their callbacks are stored and run when the test calls
 * them. Overrides with an empty body leave no trace.
 */
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui_port.hpp"

namespace kiv::test {

// The core's view of the UI, recorded: what was asked to be shown, with the
// dialog answers held until the test gives them.
class RecordingUi : public UiPort {
 public:
  void showRootPage(RootPageState state, bool rechecking) override {
    pages.emplace_back(state, rechecking);
  }
  void showShellContent(ShellContent content, PanelState) override { contents.push_back(content); }
  void setToolbar(ToolbarState toolbar) override { toolbars.push_back(toolbar); }
  // A failure goes into both vectors: contents keeps its place among the other shell contents,
  // while failures keeps the details. Their indexes therefore need not match.
  void showLoadFailure(LoadFailureView failure) override {
    contents.push_back(ShellContent::loadFailure);
    failures.push_back(std::move(failure));
  }
  void showWaitingNote(std::string note) override { notes.push_back(std::move(note)); }
  void embedBrowser(pid_t) override {}
  void ensureDesktopWindowNormal() override {}
  void openExternalUrl(const std::string& url) override { opened.push_back(url); }
  // Both vectors grow in the same call, so answers[i] is the reply to asked[i].
  void askExternalLink(const std::string& url, std::function<void(bool)> answer) override {
    asked.push_back(url);
    answers.push_back(std::move(answer));
  }
  void pickImage(std::function<void(std::optional<PickedImage>)> answer) override {
    pickAnswers.push_back(std::move(answer));
  }
  void showImageDebug(ImageDebugView, bool) override {}

  std::vector<std::pair<RootPageState, bool>> pages;
  std::vector<ShellContent> contents;
  std::vector<ToolbarState> toolbars;
  std::vector<LoadFailureView> failures;
  std::vector<std::string> notes;
  std::vector<std::string> opened;
  std::vector<std::string> asked;
  std::vector<std::function<void(bool)>> answers;
  std::vector<std::function<void(std::optional<PickedImage>)>> pickAnswers;
};

}  // namespace kiv::test
