#pragma once
// Answering other programs' requests for a selection we own (CLIPBOARD, PRIMARY): the list of
// targets, the time we took it, and each target's data, in pieces (INCR) when it is larger than
// a request may carry. Shared by the pasteboard's own thread and the keeper that goes on
// serving the user's content after we end. One thread at a time, on the connection it is given.
#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::x11 {

class SelectionServer {
 public:
  // The data and its type for a target; absent when there is none.
  using Content = std::function<std::optional<std::pair<Atom, std::string>>(Atom target)>;
  using Targets = std::function<std::vector<Atom>()>;

  SelectionServer(Display* display, Atom selection);

  // Answers one request; `owned` false refuses it (the selection is no longer ours).
  void serve(const XSelectionRequestEvent& request, bool owned, Time ownedAt, const Targets& targets,
             const Content& content);
  // The requestor deleted a piece: the next one goes.
  void continueTransfer(Window requestor, Atom property);
  // Drops transfers whose requestor stopped asking.
  void expireTransfers();
  bool transferring() const { return !transfers_.empty(); }

 private:
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::string data;
    std::size_t sent = 0;
    std::chrono::steady_clock::time_point deadline;
  };
  Display* display_;
  Atom selection_, targets_, timestamp_, incr_;
  std::vector<Transfer> transfers_;
};

// The targets plain text is offered under, most capable first.
const std::vector<std::string>& textTargets();
bool isTextTarget(const std::string& name);
// Text in another character set (g_convert with "?" for what it cannot carry).
std::string convertCharset(const std::string& data, const char* to, const char* from);

}  // namespace platform::x11
