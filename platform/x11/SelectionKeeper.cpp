/*
 * Keeps a selection's content available from a separate process. startKeeper writes the targets to
 * a memory file, starts the program with that file as its standard input, and waits for the ready
 * line on its standard output. runKeeper is the other end: it decodes the targets, takes the
 * selection, reports ready, and answers requests until another program owns the selection and the
 * last transfer is over. Both ends depend on the same byte layout and the same ready line.
 */
#include "platform/x11/SelectionKeeper.h"

#include <X11/Xatom.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "platform/foundation/Process.h"
#include "platform/x11/SelectionServer.h"
#include "platform/x11/XDisplay.h"

namespace platform::x11 {

namespace {

constexpr std::size_t kMaxName = 1024;
const char kReady[] = "ready\n";

// Lowest byte first on any machine: 258 becomes 2, 1 and six zeros.
void putNumber(std::string& out, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

bool takeNumber(const std::string& in, std::size_t& at, std::uint64_t& n) {
  // Relies on at never passing the end of the input, or the unsigned subtraction would wrap. Both
  // take functions keep to that.
  if (in.size() - at < 8) return false;
  n = 0;
  for (int i = 0; i < 8; ++i)
    n |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  at += 8;
  return true;
}

bool takeString(const std::string& in, std::size_t& at, std::string& s, std::uint64_t limit) {
  std::uint64_t n = 0;
  // The length is compared with what remains, not added to at, since a huge length could overflow
  // the sum.
  if (!takeNumber(in, at, n) || n > limit || n > in.size() - at) return false;
  s.assign(in, at, static_cast<std::size_t>(n));
  at += static_cast<std::size_t>(n);
  return true;
}

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // A write may take only part of the data, so the loop goes on from where it stopped.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string readAll(int fd) {
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the input just as its end does; decodeKept then rejects content that was
    // cut short.
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// The server's time now, from a property change on the window.
Time serverTime(Display* d, Window window) {
  Atom stamp = atom(d, "_TESSALY_TIMESTAMP");
  // Appending nothing leaves the property as it is but still makes the server send a
  // PropertyNotify with its time. The window must already have PropertyChangeMask selected, or the
  // loop below would wait forever.
  XChangeProperty(d, window, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XFlush(d);
  XEvent event;
  for (;;) {
    XNextEvent(d, &event);
    if (event.type == PropertyNotify && event.xproperty.window == window && event.xproperty.atom == stamp)
      return event.xproperty.time;
  }
}

}  // namespace

// The layout is a count, then target, type and data for each entry, each behind an 8-byte length.
// One entry of "A", "B" and "xyz" takes 8 + 9 + 9 + 11 = 37 bytes.
std::string encodeKept(const std::vector<KeptTarget>& targets) {
  std::string out;
  putNumber(out, targets.size());
  for (auto& t : targets)
    for (const std::string* s : {&t.target, &t.type, &t.data}) {
      putNumber(out, s->size());
      out += *s;
    }
  return out;
}

std::optional<std::vector<KeptTarget>> decodeKept(const std::string& input) {
  std::size_t at = 0;
  std::uint64_t count = 0;
  // An entry takes at least 26 bytes, so a count above the input's size can't be true and is
  // refused at once.
  if (!takeNumber(input, at, count) || count > input.size()) return std::nullopt;
  std::vector<KeptTarget> out;
  for (std::uint64_t i = 0; i < count; ++i) {
    KeptTarget t;
    // Names are limited to kMaxName and must not be empty. Data may be empty and is limited only
    // by the input.
    if (!takeString(input, at, t.target, kMaxName) || !takeString(input, at, t.type, kMaxName) ||
        !takeString(input, at, t.data, input.size()) || t.target.empty() || t.type.empty())
      return std::nullopt;
    out.push_back(std::move(t));
  }
  // Left-over bytes mean the count and the content disagree, so the whole input is refused.
  if (at != input.size()) return std::nullopt;
  return out;
}

bool startKeeper(const std::filesystem::path& program, const std::string& selection,
                 std::vector<KeptTarget> targets, double seconds) {
  int memory = memfd_create("tessaly-selection", MFD_CLOEXEC);
  if (memory < 0) return false;
  // One target at a time, each let go once written: a picture is held twice at most.
  std::string header;
  // Must produce the same bytes as encodeKept, because decodeKept reads them at the other end.
  putNumber(header, targets.size());
  bool written = writeAll(memory, header);
  for (auto& t : targets) {
    std::string names;
    putNumber(names, t.target.size());
    names += t.target;
    putNumber(names, t.type.size());
    names += t.type;
    putNumber(names, t.data.size());
    // After a failed write nothing more is written, but the loop still releases the remaining
    // targets.
    written = written && writeAll(memory, names) && writeAll(memory, t.data);
    t = KeptTarget{};
  }
  // The child shares this file offset; without the rewind it would start reading at the end.
  written = written && lseek(memory, 0, SEEK_SET) == 0;
  auto ready = written ? foundation::Pipe::make() : nullptr;
  if (!ready) {
    close(memory);
    return false;
  }
  auto keeper = foundation::Process::make();
  keeper->executableURL = program;
  keeper->arguments = {selection};
  keeper->currentDirectoryURL = "/";
  keeper->standardInput = foundation::StandardIO::descriptor(memory);
  keeper->standardOutput = foundation::StandardIO::pipe(ready);
  keeper->standardError = foundation::StandardIO::nullDevice();
  // It outlives us, and signals to our process group are not its business.
  keeper->startsNewSession = true;
  bool started = keeper->run();
  close(memory);
  if (!started) return false;

  std::string said;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The terminating null is not sent, so six characters are awaited, and they may come in several
  // reads.
  while (said.size() < sizeof kReady - 1) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{ready->readDescriptor(), POLLIN, 0};
    // A timeout or an interrupting signal goes back to the top, where the time left is worked out
    // again.
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[16];
    ssize_t n = ::read(ready->readDescriptor(), buffer, sizeof buffer);
    // The output was closed before the whole line came, so waiting longer is no use.
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  if (said == kReady) return true;
  // Not in time: it must not take the selection later, over what comes next.
  keeper->terminate();
  return false;
}

int runKeeper(const std::string& selectionName, int input, int ready) {
  auto targets = decodeKept(readAll(input));
  // Each failure has its own exit code: 2 for unusable input, 3 for no display, 4 for a selection
  // not obtained, 5 when the ready line can't be written.
  if (!targets || targets->empty()) return 2;
  // A server busy with clients coming and going may refuse a connection for a moment.
  auto display = openDisplay();
  // Ten attempts in all, with nine pauses of 100 ms between them.
  for (int tries = 1; !display && tries < 10; ++tries) {
    usleep(100 * 1000);
    display = openDisplay();
  }
  if (!display) return 3;
  Display* d = display.get();
  Atom selection = atom(d, selectionName.c_str());
  // The window is never mapped; it exists to own the selection and to receive the property event
  // for the time.
  Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(d, window, PropertyChangeMask);
  Time ownedAt = serverTime(d, window);
  XSetSelectionOwner(d, selection, window, ownedAt);
  // Setting the owner reports no failure, and the server ignores a request older than the last
  // change, so the owner is read back.
  if (XGetSelectionOwner(d, selection) != window) return 4;

  std::vector<std::pair<Atom, std::pair<Atom, std::string>>> served;
  // These two are offered but not in served, so content finds nothing for them; the server gets
  // the list and ownedAt separately.
  std::vector<Atom> list{atom(d, "TARGETS"), atom(d, "TIMESTAMP")};
  for (auto& t : *targets) {
    Atom target = atom(d, t.target.c_str());
    served.push_back({target, {atom(d, t.type.c_str()), std::move(t.data)}});
    list.push_back(target);
  }
  // Sent only once ownership is confirmed, because the starter takes this line as success.
  if (!writeAll(ready, kReady)) return 5;
  close(ready);

  SelectionServer server(d, selection);
  auto content = [&](Atom target) -> std::optional<std::pair<Atom, std::string>> {
    for (auto& [t, given] : served)
      if (t == target) return given;
    return std::nullopt;
  };
  auto targetList = [&] { return list; };
  bool owned = true;
  while (owned || server.transferring()) {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == SelectionRequest) {
        server.serve(event.xselectionrequest, owned, ownedAt, targetList, content);
      } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
        // A requestor deletes the property when it has read a piece, which is the signal to send
        // the next.
        server.continueTransfer(event.xproperty.window, event.xproperty.atom);
      } else if (event.type == SelectionClear && event.xselectionclear.selection == selection) {
        // Another program has the selection now: what is left to do is finish the transfers
        // already under way.
        owned = false;
      }
    }
    server.expireTransfers();
    // Asked again because expiring may have ended the last transfer; the poll below would then
    // wait without limit.
    if (!owned && !server.transferring()) break;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    // During a transfer the loop wakes every 200 ms, so a requestor that has gone silent can
    // expire. Otherwise it sleeps until the server sends something.
    poll(&fd, 1, server.transferring() ? 200 : -1);
  }
  return 0;
}

}  // namespace platform::x11
