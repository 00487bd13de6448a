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
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/x11/SelectionKeeper.h"
#include "platform/x11/SelectionServer.h"
#include "platform/x11/ToolkitClipboard.h"
#include "platform/x11/XDisplay.h"

namespace platform::x11 {

namespace {

namespace ak = platform::appkit;
using Clock = std::chrono::steady_clock;

// How long another owner has to answer one request, and a caller to wait for the thread.
constexpr auto kReplyTime = std::chrono::seconds(2);
constexpr auto kCallTime = std::chrono::seconds(10);
// The most of another owner's content that is saved (all its targets together), and the most
// targets.
constexpr std::size_t kSaveBytes = 128u << 20;
constexpr std::size_t kMaxTargets = 64;
// How long the keeper has to take the selection.
constexpr double kKeeperTime = 3;

// What a read of another owner's content may still spend; once spent, or once a read broke
// off, the read gives up: the content can no longer be had whole.
struct Budget {
  Clock::time_point deadline;
  std::size_t bytes = kSaveBytes;
  bool spent = false;
};

// Some programs hand HTML over as UTF-16 with a byte-order mark.
std::string htmlAsUTF8(std::string data) {
  if (data.size() >= 2 &&
      ((data[0] == '\xff' && data[1] == '\xfe') || (data[0] == '\xfe' && data[1] == '\xff')))
    return convertCharset(data, "UTF-8", "UTF-16");
  return data;
}

class X11Pasteboard : public ak::Pasteboard {
 public:
  X11Pasteboard(DisplayPtr display, std::string selection, std::filesystem::path keeper)
      : display_(std::move(display)), selectionName_(std::move(selection)), keeper_(std::move(keeper)) {
    Display* d = display_.get();
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, window_, PropertyChangeMask);
    selection_ = atom(d, selectionName_.c_str());
    targets_ = atom(d, "TARGETS");
    timestamp_ = atom(d, "TIMESTAMP");
    incr_ = atom(d, "INCR");
    utf8_ = atom(d, "UTF8_STRING");
    text_ = atom(d, "TEXT");
    transfer_ = atom(d, ("_TESSALY_" + selectionName_).c_str());
    server_.emplace(d, selection_);
    int error = 0;
    if (XFixesQueryExtension(d, &fixesEvent_, &error)) {
      fixes_ = true;
      XFixesSelectSelectionInput(d, window_, selection_,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    }
    XFlush(d);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { loop(); });
  }

  ~X11Pasteboard() override {
    // What we own would go with us: the desktop's clipboard manager keeps a copy where one
    // runs. (The user's own content, given back, is already the keeper's.)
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
    auto items = foreignOrOwnItems(std::chrono::duration_cast<Clock::duration>(kCallTime));
    return items.value_or(ak::PasteboardItems{});
  }

  std::optional<ak::PasteboardItems> savedItems(double seconds) const override {
    if (owned()) return Pasteboard::savedItems(seconds);
    return foreignOrOwnItems(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  }

  bool restoreItems(ak::PasteboardItems items) override {
    std::shared_ptr<ak::PasteboardItem> first;
    for (auto& item : items)
      if (item && !item->types().empty()) {
        first = item;
        break;
      }
    // Served by the keeper, the user's content no longer depends on this process.
    if (first && keep(*first)) return true;
    clearContents();
    return writeObjects(std::move(items));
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
    if (toolkitOwnsSelection(selectionName_)) {
      if (type == ak::NSPasteboardTypeString) return readToolkitSelection(selectionName_, "UTF8_STRING");
      for (auto& name : targetsFor(type))
        if (auto data = readToolkitSelection(selectionName_, name)) return data;
      return std::nullopt;
    }
    auto data = const_cast<X11Pasteboard*>(this)->call<std::optional<std::string>>(
        [this, type] { return const_cast<X11Pasteboard*>(this)->readForeign(type); });
    return data ? *data : std::nullopt;
  }

 private:
  DisplayPtr display_;
  std::string selectionName_;
  std::filesystem::path keeper_;
  Window window_ = None;
  Atom selection_, targets_, timestamp_, incr_, utf8_, text_, transfer_;
  std::optional<SelectionServer> server_;
  // Properties of transfers given up on, and how many were.
  std::vector<Atom> abandoned_;
  int generation_ = 0;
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

  // --- the thread ---------------------------------------------------------------------------

  template <typename T>
  std::optional<T> call(std::function<T()> work, Clock::duration wait = kCallTime) {
    if (std::this_thread::get_id() == thread_.get_id()) return work();
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    {
      std::lock_guard lock(tasksMutex_);
      tasks_.push_back([promise, work = std::move(work)] { promise->set_value(work()); });
    }
    wake();
    if (future.wait_for(wait) != std::future_status::ready) return std::nullopt;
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
      server_->expireTransfers();
      if (XPending(d) > 0) continue;
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // Idle, the thread sleeps until the display or a caller has something for it; only a
      // transfer in progress (its deadline) or a missing wake pipe needs a clock.
      int timeout = server_->transferring() ? 200 : wake_[0] >= 0 ? -1 : 1000;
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
      auto first = firstOwnItem();
      server_->serve(
          event.xselectionrequest, owned(), ownedAt_, [&] { return servedTargets(first.get()); },
          [&](Atom target) { return contentFor(first.get(), target); });
    } else if (event.type == PropertyNotify && event.xproperty.window == window_ &&
               event.xproperty.state == PropertyNewValue &&
               std::find(abandoned_.begin(), abandoned_.end(), event.xproperty.atom) != abandoned_.end()) {
      // A piece of a transfer we gave up on: taken away, so the owner goes on to its end
      // rather than wait for us, and is free for the next program that asks.
      XDeleteProperty(display_.get(), window_, event.xproperty.atom);
    } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
      server_->continueTransfer(event.xproperty.window, event.xproperty.atom);
    } else if (event.type == SelectionClear && event.xselectionclear.selection == selection_) {
      lostOwnership(!fixes_);
    } else if (fixes_ && event.type == fixesEvent_ + XFixesSelectionNotify) {
      auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      if (notice.selection != selection_ || notice.owner == window_) return;
      // A notice from before we took it again says nothing of now.
      if (XGetSelectionOwner(display_.get(), selection_) == window_) return;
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
    XSetSelectionOwner(d, selection_, window_, now);
    bool ours = XGetSelectionOwner(d, selection_) == window_;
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

  std::shared_ptr<ak::PasteboardItem> firstOwnItem() const {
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
    auto answer = waitFor(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                 e.xselection.selection == manager;
        },
        Clock::now() + kReplyTime);
    return answer && answer->xselection.property != None;
  }

  // Hands the item to a keeper process of ours; true once it owns the selection (ours is then
  // gone, and with it our copy).
  bool keep(const ak::PasteboardItem& item) {
    if (keeper_.empty()) return false;
    auto kept = call<std::vector<KeptTarget>>([this, &item] { return keptTargets(item); });
    if (!kept || kept->empty() || !startKeeper(keeper_, selectionName_, std::move(*kept), kKeeperTime))
      return false;
    // The keeper's taking of the selection is already on our connection.
    call<bool>([this] {
      pump();
      return true;
    });
    return true;
  }

  std::vector<KeptTarget> keptTargets(const ak::PasteboardItem& item) {
    Display* d = display_.get();
    std::vector<KeptTarget> kept;
    for (Atom target : servedTargets(&item)) {
      if (target == targets_ || target == timestamp_) continue;
      auto content = contentFor(&item, target);
      if (!content) continue;
      char* name = XGetAtomName(d, target);
      char* type = XGetAtomName(d, content->first);
      if (name && type) kept.push_back({name, type, std::move(content->second)});
      if (name) XFree(name);
      if (type) XFree(type);
    }
    return kept;
  }

  // --- serving ----------------------------------------------------------------------------------

  // What we serve under a target, and the type it is given as; absent when we have none.
  std::optional<std::pair<Atom, std::string>> contentFor(const ak::PasteboardItem* item, Atom target) {
    if (!item) return std::nullopt;
    char* raw = XGetAtomName(display_.get(), target);
    if (!raw) return std::nullopt;
    std::string name = raw;
    XFree(raw);
    if (isTextTarget(name)) {
      auto text = item->dataForType(ak::NSPasteboardTypeString);
      if (!text) return std::nullopt;
      if (name == "STRING") return std::make_pair(XA_STRING, convertCharset(*text, "ISO-8859-1", "UTF-8"));
      if (name == "COMPOUND_TEXT") return std::nullopt;
      return std::make_pair(target == text_ ? utf8_ : target, *text);
    }
    ak::PasteboardType type = name;
    if (name == "text/html") type = ak::NSPasteboardTypeHTML;
    if (name == "text/rtf" || name == "application/rtf") type = ak::NSPasteboardTypeRTF;
    if (auto data = item->dataForType(type)) return std::make_pair(target, *data);
    return std::nullopt;
  }

  std::vector<Atom> servedTargets(const ak::PasteboardItem* item) {
    Display* d = display_.get();
    std::vector<Atom> out{targets_, timestamp_};
    if (!item) return out;
    for (auto& type : item->types()) {
      if (type == ak::NSPasteboardTypeString) {
        for (auto& name : textTargets()) out.push_back(atom(d, name.c_str()));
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

  // --- reading another owner's content ----------------------------------------------------------

  std::optional<ak::PasteboardItems> foreignOrOwnItems(Clock::duration within) const {
    if (owned()) return Pasteboard::pasteboardItems();
    if (toolkitOwnsSelection(selectionName_)) {
      auto item = std::make_shared<ak::PasteboardItem>();
      for (auto& type : {ak::NSPasteboardTypeString, ak::NSPasteboardTypeHTML, ak::NSPasteboardTypeRTF})
        if (auto data = dataForType(type)) item->setData(*data, type);
      if (item->types().empty()) return ak::PasteboardItems{};
      return ak::PasteboardItems{item};
    }
    auto deadline = Clock::now() + within;
    auto self = const_cast<X11Pasteboard*>(this);
    // The thread reads within the deadline; the caller waits for no longer than that.
    auto items = self->call<std::optional<ak::PasteboardItems>>(
        [self, deadline] {
          Budget budget{deadline};
          return self->readForeignItems(budget);
        },
        within + std::chrono::milliseconds(500));
    return items ? *items : std::nullopt;
  }

  std::optional<std::pair<Atom, std::string>> readProperty(bool remove, Budget* budget) {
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
      if (budget && out.size() + after > budget->bytes) {
        budget->spent = true;
        XDeleteProperty(d, window_, transfer_);
        return std::nullopt;
      }
      if (actual == None) return std::nullopt;
      if (after == 0) break;
      offset += static_cast<long>(count * static_cast<unsigned long>(format / 8) / 4);
    }
    if (remove) XDeleteProperty(d, window_, transfer_);
    if (budget && type != incr_) budget->bytes -= std::min(budget->bytes, out.size());
    return std::make_pair(type, std::move(out));
  }

  std::optional<std::pair<Atom, std::string>> convert(Atom target, Budget* budget = nullptr) {
    Display* d = display_.get();
    auto until = [&] {
      auto reply = Clock::now() + kReplyTime;
      return budget ? std::min(reply, budget->deadline) : reply;
    };
    auto expired = [&] {
      // An owner too slow for the bound, or one that stopped mid-way: not whole. What it still
      // sends goes to a property of its own, drained, so the next read starts clean.
      if (budget) budget->spent = true;
      abandon();
      return std::nullopt;
    };
    XDeleteProperty(d, window_, transfer_);
    XConvertSelection(d, selection_, target, transfer_, window_, CurrentTime);
    XFlush(d);
    auto notice = waitFor(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                 e.xselection.selection == selection_ && e.xselection.target == target;
        },
        until());
    if (!notice) return expired();
    // Refused: the owner has nothing under this target, so there is nothing to keep.
    if (notice->xselection.property == None) return std::nullopt;
    auto first = readProperty(true, budget);
    if (!first) return expired();
    if (first->first != incr_) return first;
    // In pieces: each new value is the next, an empty one the end. The owner announces a size
    // (a lower bound) first.
    if (budget && first->second.size() >= sizeof(long) &&
        static_cast<std::size_t>(*reinterpret_cast<const long*>(first->second.data())) > budget->bytes) {
      budget->spent = true;
      return std::nullopt;
    }
    std::string all;
    // Grown once to the announced size, not doubled on the way.
    if (first->second.size() >= sizeof(long)) {
      auto announced = static_cast<std::size_t>(*reinterpret_cast<const long*>(first->second.data()));
      if (announced <= kSaveBytes) all.reserve(announced);
    }
    Atom type = None;
    for (;;) {
      auto next = waitFor(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window_ &&
                   e.xproperty.atom == transfer_ && e.xproperty.state == PropertyNewValue;
          },
          until());
      if (!next) return expired();
      auto piece = readProperty(true, budget);
      if (!piece) return expired();
      if (piece->second.empty()) break;
      type = piece->first;
      all += piece->second;
    }
    return std::make_pair(type, std::move(all));
  }

  void abandon() {
    if (std::find(abandoned_.begin(), abandoned_.end(), transfer_) == abandoned_.end())
      abandoned_.push_back(transfer_);
    transfer_ = atom(display_.get(),
                     ("_TESSALY_" + selectionName_ + "_" + std::to_string(++generation_ % 8)).c_str());
    std::erase(abandoned_, transfer_);
  }

  // The owner's targets; none when there is an owner that would not say.
  std::optional<std::vector<std::string>> foreignTargets(Budget* budget = nullptr) {
    Display* d = display_.get();
    std::vector<std::string> out;
    if (XGetSelectionOwner(d, selection_) == None) return out;
    auto list = convert(targets_, budget);
    if (!list || list->first != XA_ATOM) return std::nullopt;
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

  std::optional<std::string> readText(const std::vector<std::string>& offered, Budget* budget = nullptr) {
    Display* d = display_.get();
    for (const char* name : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"}) {
      if (std::find(offered.begin(), offered.end(), name) == offered.end()) continue;
      auto got = convert(atom(d, name), budget);
      if (budget && budget->spent) return std::nullopt;
      if (!got) continue;
      if (got->first == XA_STRING) return convertCharset(got->second, "UTF-8", "ISO-8859-1");
      return got->second;
    }
    return std::nullopt;
  }

  std::optional<std::string> readTarget(const std::string& name, Budget* budget = nullptr) {
    auto got = convert(atom(display_.get(), name.c_str()), budget);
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
    auto offered = foreignTargets().value_or(std::vector<std::string>{});
    if (type == ak::NSPasteboardTypeString) return readText(offered);
    for (auto& name : targetsFor(type))
      if (std::find(offered.begin(), offered.end(), name) != offered.end())
        if (auto data = readTarget(name)) return type == ak::NSPasteboardTypeHTML ? htmlAsUTF8(*data) : *data;
    return std::nullopt;
  }

  // Every target the owner offers, each read in turn within the budget: the whole content, or
  // none once the budget is spent. A target the owner refuses to give has nothing to keep.
  std::optional<ak::PasteboardItems> readForeignItems(Budget& budget) {
    if (XGetSelectionOwner(display_.get(), selection_) == None) return ak::PasteboardItems{};
    // An owner that names nothing it holds cannot be saved, only lost.
    auto offered = foreignTargets(&budget);
    if (!offered || offered->empty()) return std::nullopt;
    if (offered->size() > kMaxTargets) return std::nullopt;
    auto item = std::make_shared<ak::PasteboardItem>();
    if (auto text = readText(*offered, &budget)) item->setData(*text, ak::NSPasteboardTypeString);
    if (budget.spent) return std::nullopt;
    bool html = false, rtf = false;
    for (auto& name : *offered) {
      if (isTextTarget(name) || name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" ||
          name == "SAVE_TARGETS" || name.find('/') == std::string::npos)
        continue;
      std::optional<std::string> data;
      if (name == "text/html") {
        if (html) continue;
        html = true;
        if ((data = readTarget(name, &budget))) item->setData(htmlAsUTF8(*data), ak::NSPasteboardTypeHTML);
      } else if (name == "text/rtf" || name == "application/rtf") {
        if (rtf) continue;
        rtf = true;
        if ((data = readTarget(name, &budget))) item->setData(*data, ak::NSPasteboardTypeRTF);
      } else if ((data = readTarget(name, &budget))) {
        item->setData(std::move(*data), name);
      }
      if (budget.spent) return std::nullopt;
    }
    // An owner that offers content and gives none of it (one busy with another transfer) has
    // not been saved: what it holds would be lost.
    if (item->types().empty()) {
      bool offersContent = std::any_of(offered->begin(), offered->end(), [](const std::string& name) {
        return isTextTarget(name) || name.find('/') != std::string::npos;
      });
      if (offersContent) return std::nullopt;
      return ak::PasteboardItems{};
    }
    return ak::PasteboardItems{item};
  }
};

// Beside the application's own executable, where the bundle has it.
std::filesystem::path bundledKeeper() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  auto keeper = self.parent_path() / "tessaly-clipboard-keeper";
  return access(keeper.c_str(), X_OK) == 0 ? keeper : std::filesystem::path();
}

}  // namespace

std::shared_ptr<appkit::Pasteboard> makeX11Pasteboard(const std::string& selection,
                                                      std::optional<std::filesystem::path> keeper) {
  auto display = openDisplay();
  if (!display) return nullptr;
  return std::make_shared<X11Pasteboard>(std::move(display), selection, keeper ? *keeper : bundledKeeper());
}

}  // namespace platform::x11
