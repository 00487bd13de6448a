#include "platform/x11/X11Pasteboard.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/x11/ToolkitClipboard.h"
#include "platform/x11/XDisplay.h"

namespace platform::x11 {

namespace {

namespace ak = platform::appkit;
using Clock = std::chrono::steady_clock;

// How long another owner has to answer one request, and a caller to wait for the thread.
constexpr auto kReplyTime = std::chrono::seconds(2);
constexpr auto kCallTime = std::chrono::seconds(10);
// Content above this goes in pieces (INCR), as requests have a size bound.
constexpr std::size_t kChunk = 64 * 1024;
// Of another owner's types, this many are read when its whole content is asked for.
constexpr std::size_t kMaxTypes = 24;

bool isTextTarget(const std::string& name) {
  return name == "UTF8_STRING" || name == "STRING" || name == "TEXT" || name == "COMPOUND_TEXT" ||
         name.starts_with("text/plain");
}

std::string convertCharset(const std::string& data, const char* to, const char* from) {
  gsize written = 0;
  gchar* out = g_convert_with_fallback(data.data(), static_cast<gssize>(data.size()), to, from, "?", nullptr,
                                       &written, nullptr);
  if (!out) return {};
  std::string s(out, written);
  g_free(out);
  return s;
}

// Some programs hand HTML over as UTF-16 with a byte-order mark.
std::string htmlAsUTF8(std::string data) {
  if (data.size() >= 2 &&
      ((data[0] == '\xff' && data[1] == '\xfe') || (data[0] == '\xfe' && data[1] == '\xff')))
    return convertCharset(data, "UTF-8", "UTF-16");
  return data;
}

struct Transfer {
  Window requestor;
  Atom property;
  Atom type;
  std::string data;
  std::size_t sent = 0;
  Clock::time_point deadline;
};

class X11Pasteboard : public ak::Pasteboard {
 public:
  explicit X11Pasteboard(DisplayPtr display) : display_(std::move(display)) {
    Display* d = display_.get();
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, window_, PropertyChangeMask);
    clipboard_ = atom(d, "CLIPBOARD");
    targets_ = atom(d, "TARGETS");
    timestamp_ = atom(d, "TIMESTAMP");
    incr_ = atom(d, "INCR");
    utf8_ = atom(d, "UTF8_STRING");
    text_ = atom(d, "TEXT");
    transfer_ = atom(d, "_TESSALY_CLIPBOARD");
    int error = 0;
    if (XFixesQueryExtension(d, &fixesEvent_, &error)) {
      fixes_ = true;
      XFixesSelectSelectionInput(d, window_, clipboard_,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    }
    XFlush(d);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { loop(); });
  }

  ~X11Pasteboard() override {
    // What we own would go with us: the desktop's clipboard manager keeps a copy, where one runs.
    call<bool>([this] { return handOver(); });
    stopping_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
    XDestroyWindow(display_.get(), window_);
  }

  std::int64_t changeCount() const override {
    std::lock_guard lock(mutex_);
    return count_;
  }

  std::int64_t clearContents() override {
    auto count = call<std::int64_t>([this] { return takeOwnership(); });
    if (count) return *count;
    std::lock_guard lock(mutex_);
    return count_;
  }

  std::vector<std::shared_ptr<ak::PasteboardItem>> pasteboardItems() const override {
    if (owned()) return Pasteboard::pasteboardItems();
    if (toolkitOwnsClipboard()) {
      auto item = std::make_shared<ak::PasteboardItem>();
      for (auto& type : {ak::NSPasteboardTypeString, ak::NSPasteboardTypeHTML, ak::NSPasteboardTypeRTF})
        if (auto data = dataForType(type)) item->setData(*data, type);
      if (item->types().empty()) return {};
      return {item};
    }
    auto items = const_cast<X11Pasteboard*>(this)->call<std::vector<std::shared_ptr<ak::PasteboardItem>>>(
        [this] { return const_cast<X11Pasteboard*>(this)->readForeignItems(); });
    return items.value_or(std::vector<std::shared_ptr<ak::PasteboardItem>>{});
  }

  // Our own content is kept as the in-memory board keeps it, and served from there.
  bool writeObjects(std::vector<std::shared_ptr<ak::PasteboardItem>> items) override {
    ensureOwned();
    return Pasteboard::writeObjects(std::move(items));
  }

  bool setData(ak::PasteboardData data, const ak::PasteboardType& type) override {
    if (type.empty()) return false;
    ensureOwned();
    return Pasteboard::setData(std::move(data), type);
  }

  std::optional<ak::PasteboardData> dataForType(const ak::PasteboardType& type) const override {
    if (owned()) return Pasteboard::dataForType(type);
    if (toolkitOwnsClipboard()) {
      if (type == ak::NSPasteboardTypeString) return readToolkitClipboard("UTF8_STRING");
      for (auto& name : targetsFor(type))
        if (auto data = readToolkitClipboard(name)) return data;
      return std::nullopt;
    }
    auto data = const_cast<X11Pasteboard*>(this)->call<std::optional<std::string>>(
        [this, type] { return const_cast<X11Pasteboard*>(this)->readForeign(type); });
    return data ? *data : std::nullopt;
  }

 private:
  DisplayPtr display_;
  Window window_ = None;
  Atom clipboard_, targets_, timestamp_, incr_, utf8_, text_, transfer_;
  bool fixes_ = false;
  int fixesEvent_ = 0;

  mutable std::mutex mutex_;
  std::int64_t count_ = 0;
  bool owned_ = false;
  Time ownedAt_ = CurrentTime;

  std::mutex tasksMutex_;
  std::deque<std::function<void()>> tasks_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<Transfer> transfers_;

  // --- the thread ---------------------------------------------------------------------------

  template <typename T>
  std::optional<T> call(std::function<T()> work) {
    if (std::this_thread::get_id() == thread_.get_id()) return work();
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    {
      std::lock_guard lock(tasksMutex_);
      tasks_.push_back([promise, work = std::move(work)] { promise->set_value(work()); });
    }
    wake();
    if (future.wait_for(kCallTime) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  void wake() {
    if (wake_[1] < 0) return;
    char c = 1;
    [[maybe_unused]] auto n = write(wake_[1], &c, 1);
  }

  void loop() {
    Display* d = display_.get();
    while (!stopping_) {
      pump();
      runTasks();
      expireTransfers();
      if (XPending(d) > 0) continue;
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // Idle, the thread sleeps until the display or a caller has something for it; only a
      // transfer in progress (its deadline) or a missing wake pipe needs a clock.
      int timeout = !transfers_.empty() ? 200 : wake_[0] >= 0 ? -1 : 1000;
      poll(fds, wake_[0] >= 0 ? 2 : 1, timeout);
      char buffer[64];
      while (wake_[0] >= 0 && read(wake_[0], buffer, sizeof buffer) > 0) {
      }
    }
  }

  void runTasks() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(tasksMutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  void pump() {
    Display* d = display_.get();
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      handle(event);
    }
  }

  // Waits for an event that `match` takes, handling every other event meanwhile.
  std::optional<XEvent> waitFor(const std::function<bool(const XEvent&)>& match, Clock::time_point deadline) {
    Display* d = display_.get();
    for (;;) {
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (match(event)) return event;
        handle(event);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || stopping_) return std::nullopt;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
  }

  void handle(const XEvent& event) {
    if (event.type == SelectionRequest) {
      serve(event.xselectionrequest);
    } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
      continueTransfer(event.xproperty.window, event.xproperty.atom);
    } else if (event.type == SelectionClear && event.xselectionclear.selection == clipboard_) {
      lostOwnership(!fixes_);
    } else if (fixes_ && event.type == fixesEvent_ + XFixesSelectionNotify) {
      auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      if (notice.selection != clipboard_ || notice.owner == window_) return;
      // A notice from before we took it again says nothing of now.
      if (XGetSelectionOwner(display_.get(), clipboard_) == window_) return;
      lostOwnership(true);
    }
  }

  bool owned() const {
    std::lock_guard lock(mutex_);
    return owned_;
  }

  void lostOwnership(bool count) {
    std::lock_guard lock(mutex_);
    if (owned_) Pasteboard::clearContents();
    owned_ = false;
    if (count) ++count_;
  }

  // --- owning ---------------------------------------------------------------------------------

  // The server's time now, from a property change on our window.
  Time serverTime() {
    Display* d = display_.get();
    Atom stamp = atom(d, "_TESSALY_TIMESTAMP");
    XChangeProperty(d, window_, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(d);
    auto event = waitFor(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == stamp;
        },
        Clock::now() + kReplyTime);
    return event ? event->xproperty.time : CurrentTime;
  }

  std::int64_t takeOwnership() {
    // Notices already here are of changes before this one.
    pump();
    Display* d = display_.get();
    Time now = serverTime();
    XSetSelectionOwner(d, clipboard_, window_, now);
    bool ours = XGetSelectionOwner(d, clipboard_) == window_;
    std::lock_guard lock(mutex_);
    Pasteboard::clearContents();
    // Without the selection our content stays ours alone, as on a desktop without a server.
    owned_ = true;
    ownedAt_ = ours ? now : CurrentTime;
    return ++count_;
  }

  void ensureOwned() {
    if (!owned()) clearContents();
  }

  std::shared_ptr<ak::PasteboardItem> firstOwnItem() {
    if (!owned()) return nullptr;
    auto items = Pasteboard::pasteboardItems();
    return items.empty() ? nullptr : items.front();
  }

  bool handOver() {
    if (!owned()) return false;
    Display* d = display_.get();
    Atom manager = atom(d, "CLIPBOARD_MANAGER");
    if (XGetSelectionOwner(d, manager) == None) return false;
    XConvertSelection(d, manager, atom(d, "SAVE_TARGETS"), None, window_, CurrentTime);
    XFlush(d);
    // Served meanwhile: the manager reads our content before it answers.
    return waitFor(
               [&](const XEvent& e) {
                 return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                        e.xselection.selection == manager;
               },
               Clock::now() + kReplyTime)
        .has_value();
  }

  // --- serving ----------------------------------------------------------------------------------

  // What we serve under a target, and the type it is given as; absent when we have none.
  std::optional<std::pair<Atom, std::string>> contentFor(Atom target) {
    auto first = firstOwnItem();
    if (!first) return std::nullopt;
    char* raw = XGetAtomName(display_.get(), target);
    if (!raw) return std::nullopt;
    std::string name = raw;
    XFree(raw);
    if (isTextTarget(name)) {
      auto text = first->dataForType(ak::NSPasteboardTypeString);
      if (!text) return std::nullopt;
      if (name == "STRING") return std::make_pair(XA_STRING, convertCharset(*text, "ISO-8859-1", "UTF-8"));
      if (name == "COMPOUND_TEXT") return std::nullopt;
      return std::make_pair(target == text_ ? utf8_ : target, *text);
    }
    ak::PasteboardType type = name;
    if (name == "text/html") type = ak::NSPasteboardTypeHTML;
    if (name == "text/rtf" || name == "application/rtf") type = ak::NSPasteboardTypeRTF;
    if (auto data = first->dataForType(type)) return std::make_pair(target, *data);
    return std::nullopt;
  }

  std::vector<Atom> servedTargets() {
    Display* d = display_.get();
    std::vector<Atom> out{targets_, timestamp_};
    auto first = firstOwnItem();
    if (!first) return out;
    for (auto& type : first->types()) {
      if (type == ak::NSPasteboardTypeString) {
        for (const char* name : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "TEXT", "STRING"})
          out.push_back(atom(d, name));
      } else if (type == ak::NSPasteboardTypeHTML) {
        out.push_back(atom(d, "text/html"));
      } else if (type == ak::NSPasteboardTypeRTF) {
        out.push_back(atom(d, "text/rtf"));
        out.push_back(atom(d, "application/rtf"));
      } else if (type.find('/') != std::string::npos) {
        out.push_back(atom(d, type.c_str()));
      }
    }
    return out;
  }

  void serve(const XSelectionRequestEvent& request) {
    Display* d = display_.get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    Atom property = request.property == None ? request.target : request.property;
    if (request.selection == clipboard_ && owned()) {
      if (request.target == targets_) {
        auto list = servedTargets();
        XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.property = property;
      } else if (request.target == timestamp_) {
        long time = static_cast<long>(ownedAt_);
        XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&time), 1);
        reply.property = property;
      } else if (auto content = contentFor(request.target)) {
        auto& [type, data] = *content;
        if (data.size() > kChunk) {
          // In pieces: the requestor deletes each one to ask for the next.
          XSelectInput(d, request.requestor, PropertyChangeMask);
          long size = static_cast<long>(data.size());
          XChangeProperty(d, request.requestor, property, incr_, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&size), 1);
          transfers_.push_back(
              {request.requestor, property, type, std::move(data), 0, Clock::now() + kReplyTime});
        } else {
          XChangeProperty(d, request.requestor, property, type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        }
        reply.property = property;
      }
    }
    XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }

  void continueTransfer(Window requestor, Atom property) {
    Display* d = display_.get();
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != requestor || it->property != property) continue;
      std::size_t n = std::min(kChunk, it->data.size() - it->sent);
      XChangeProperty(d, requestor, property, it->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data.data() + it->sent),
                      static_cast<int>(n));
      it->sent += n;
      it->deadline = Clock::now() + kReplyTime;
      // The empty piece after the last ends the transfer.
      if (n == 0) {
        XSelectInput(d, requestor, NoEventMask);
        transfers_.erase(it);
      }
      XFlush(d);
      return;
    }
  }

  void expireTransfers() {
    auto now = Clock::now();
    std::erase_if(transfers_, [&](const Transfer& t) { return t.deadline < now; });
  }

  // --- reading another owner's content ----------------------------------------------------------

  std::optional<std::pair<Atom, std::string>> readProperty(bool remove) {
    Display* d = display_.get();
    std::string out;
    Atom type = None;
    long offset = 0;
    for (;;) {
      Atom actual = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, window_, transfer_, offset, 1 << 18, False, AnyPropertyType, &actual, &format,
                             &count, &after, &data) != Success)
        return std::nullopt;
      type = actual;
      // 32-bit items arrive as longs; offsets count the server's 32-bit units.
      std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      if (data) {
        out.append(reinterpret_cast<char*>(data), count * unit);
        XFree(data);
      }
      if (actual == None) return std::nullopt;
      if (after == 0) break;
      offset += static_cast<long>(count * static_cast<unsigned long>(format / 8) / 4);
    }
    if (remove) XDeleteProperty(d, window_, transfer_);
    return std::make_pair(type, std::move(out));
  }

  std::optional<std::pair<Atom, std::string>> convert(Atom target) {
    Display* d = display_.get();
    XDeleteProperty(d, window_, transfer_);
    XConvertSelection(d, clipboard_, target, transfer_, window_, CurrentTime);
    XFlush(d);
    auto notice = waitFor(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                 e.xselection.selection == clipboard_;
        },
        Clock::now() + kReplyTime);
    if (!notice || notice->xselection.property == None) return std::nullopt;
    auto first = readProperty(true);
    if (!first) return std::nullopt;
    if (first->first != incr_) return first;
    // In pieces: each new value is the next, an empty one the end.
    std::string all;
    Atom type = None;
    for (;;) {
      auto next = waitFor(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window_ &&
                   e.xproperty.atom == transfer_ && e.xproperty.state == PropertyNewValue;
          },
          Clock::now() + kReplyTime);
      if (!next) return std::nullopt;
      auto piece = readProperty(true);
      if (!piece) return std::nullopt;
      if (piece->second.empty()) break;
      type = piece->first;
      all += piece->second;
    }
    return std::make_pair(type, std::move(all));
  }

  std::vector<std::string> foreignTargets() {
    Display* d = display_.get();
    std::vector<std::string> out;
    if (XGetSelectionOwner(d, clipboard_) == None) return out;
    auto list = convert(targets_);
    if (!list || list->first != XA_ATOM) return out;
    auto* atoms = reinterpret_cast<const long*>(list->second.data());
    std::size_t n = list->second.size() / sizeof(long);
    for (std::size_t i = 0; i < n; ++i) {
      char* name = XGetAtomName(d, static_cast<Atom>(atoms[i]));
      if (!name) continue;
      out.emplace_back(name);
      XFree(name);
    }
    return out;
  }

  std::optional<std::string> readText(const std::vector<std::string>& offered) {
    Display* d = display_.get();
    for (const char* name : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"}) {
      if (std::find(offered.begin(), offered.end(), name) == offered.end()) continue;
      auto got = convert(atom(d, name));
      if (!got) continue;
      if (got->first == XA_STRING) return convertCharset(got->second, "UTF-8", "ISO-8859-1");
      return got->second;
    }
    return std::nullopt;
  }

  std::optional<std::string> readTarget(const std::string& name) {
    auto got = convert(atom(display_.get(), name.c_str()));
    if (!got) return std::nullopt;
    return got->second;
  }

  // The targets that hold a type, in the order they are tried.
  static std::vector<std::string> targetsFor(const ak::PasteboardType& type) {
    if (type == ak::NSPasteboardTypeHTML) return {"text/html"};
    if (type == ak::NSPasteboardTypeRTF) return {"text/rtf", "application/rtf"};
    if (type.find('/') != std::string::npos) return {type};
    return {};
  }

  std::optional<std::string> readForeign(const ak::PasteboardType& type) {
    auto offered = foreignTargets();
    if (type == ak::NSPasteboardTypeString) return readText(offered);
    for (auto& name : targetsFor(type))
      if (std::find(offered.begin(), offered.end(), name) != offered.end())
        if (auto data = readTarget(name)) return type == ak::NSPasteboardTypeHTML ? htmlAsUTF8(*data) : *data;
    return std::nullopt;
  }

  std::vector<std::shared_ptr<ak::PasteboardItem>> readForeignItems() {
    auto offered = foreignTargets();
    if (offered.empty()) return {};
    auto item = std::make_shared<ak::PasteboardItem>();
    if (auto text = readText(offered)) item->setData(*text, ak::NSPasteboardTypeString);
    bool html = false, rtf = false;
    std::size_t others = 0;
    for (auto& name : offered) {
      if (isTextTarget(name) || name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" ||
          name == "SAVE_TARGETS" || name.find('/') == std::string::npos)
        continue;
      if (name == "text/html") {
        if (!html)
          if (auto data = readTarget(name)) item->setData(htmlAsUTF8(*data), ak::NSPasteboardTypeHTML);
        html = true;
      } else if (name == "text/rtf" || name == "application/rtf") {
        if (!rtf)
          if (auto data = readTarget(name)) item->setData(*data, ak::NSPasteboardTypeRTF);
        rtf = true;
      } else if (others < kMaxTypes) {
        ++others;
        if (auto data = readTarget(name)) item->setData(*data, name);
      }
    }
    if (item->types().empty()) return {};
    return {item};
  }
};

}  // namespace

std::shared_ptr<appkit::Pasteboard> makeX11Pasteboard() {
  auto display = openDisplay();
  if (!display) return nullptr;
  return std::make_shared<X11Pasteboard>(std::move(display));
}

}  // namespace platform::x11
