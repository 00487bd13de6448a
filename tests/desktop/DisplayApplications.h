#pragma once
// The programs of an end-to-end run, each with a home of its own: the built Tessaly in every-app
// mode with its model downloaded from a local model host and served by the stand-in, Debian's
// mousepad and gedit editing a file, Chromium showing a page, and our small window of GTK
// entries.
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/DisplayAccessibility.h"
#include "desktop/DisplaySession.h"

namespace tessaly::desktop {

// A fresh home with the XDG folders inside it.
std::filesystem::path makeHome(const std::string& name);
Environment homeEnvironment(const std::filesystem::path& home);

class TessalyRun {
 public:
  ~TessalyRun() { stop(); }
  // Starts the application and waits until its model is ready; empty or what went wrong.
  std::string start();
  void stop();
  // Ends the application as the session does (SIGTERM); its exit code when it quit by itself.
  std::optional<int> quit() {
    app_.stop();
    return app_.exitCode();
  }
  pid_t pid() const { return app_.pid(); }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path logs() const { return home_ / ".local/state/Tessaly"; }
  std::string everyAppLog() const { return readFile(logs() / "Tessaly-every-app.log"); }
  // The stand-in's output (it logs one line per request) is part of the model log.
  std::string modelLog() const { return readFile(logs() / "Tessaly-model.log"); }
  // Every request that reached the model server, bodies included (the stand-in's request log).
  std::string modelRequests() const { return readFile(requests_); }
  std::string output() const { return app_.outputText(); }
  std::optional<std::string> modelState() const;
  // What a failed case wants to see.
  std::string diagnostics() const;

 private:
  std::filesystem::path home_;
  std::filesystem::path requests_;
  int statusPort_ = 0;
  Child host_;
  Child app_;
};

// An editor of Debian's on a file of its own, in a home of its own.
class EditorRun {
 public:
  ~EditorRun() { stop(); }
  void stop();
  pid_t pid() const { return editor_.pid(); }
  const std::filesystem::path& file() const { return file_; }
  // Its text view, once it is on the accessibility bus.
  Element view();

 protected:
  std::filesystem::path home_;
  std::filesystem::path file_;
  Child editor_;
  Element view_;
};

class MousepadRun : public EditorRun {
 public:
  // Opens a file with that text and waits until its text view is on the accessibility bus.
  std::string start(const std::string& text);
};

// gedit, with settings in memory only. start() returns as soon as the program runs: a person
// types once the window shows, whatever the accessibility bus knows.
class GeditRun : public EditorRun {
 public:
  std::string start(const std::string& text);
};

// Chromium with its accessibility tree on, a profile of its own and nothing that reaches the
// network, showing a page of the test's; start() waits until the page's element of the given
// accessible name is on the bus.
class ChromiumRun {
 public:
  ~ChromiumRun() { stop(); }
  std::string start(const std::string& html, const std::string& waitFor);
  void stop();
  pid_t pid() const { return browser_.pid(); }
  // An element of the page by its accessible name (aria-label); never the page itself.
  Element named(const std::string& name);

 private:
  std::filesystem::path home_;
  Child browser_;
};

class EntryWindowRun {
 public:
  ~EntryWindowRun() { stop(); }
  std::string start();
  void stop();
  pid_t pid() const { return window_.pid(); }
  // The plain entry ("text", single-line) and the password entry ("password text").
  Element entry();
  Element password();

 private:
  std::filesystem::path home_;
  Child window_;
};

}  // namespace tessaly::desktop
