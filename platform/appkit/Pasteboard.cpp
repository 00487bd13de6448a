/*
 * Keeps typed data in memory for copy and paste: a board holds an ordered list of items, and an
 * item an ordered list of type and data pairs. Calls made on the board by type are passed on to
 * its items, and the string calls are text conversions around the data calls. Each board and each
 * item locks its own mutex, while the two process-wide boards sit in slots under a third one.
 */
#include "platform/appkit/Pasteboard.h"

#include "platform/foundation/Text.h"

namespace platform::appkit {

std::vector<PasteboardType> PasteboardItem::types() const {
  std::lock_guard lock(mutex_);
  std::vector<PasteboardType> out;
  for (auto& [type, data] : entries_) out.push_back(type);
  return out;
}

std::optional<PasteboardData> PasteboardItem::dataForType(const PasteboardType& type) const {
  std::lock_guard lock(mutex_);
  for (auto& [t, data] : entries_)
    if (t == type) return data;
  return std::nullopt;
}

bool PasteboardItem::setData(PasteboardData data, const PasteboardType& type) {
  if (type.empty()) return false;
  std::lock_guard lock(mutex_);
  // A type already present is overwritten where it stands, so an item never holds a type twice and
  // the order stays that of first use: setting A, B and then A again leaves A, B with the new data
  // under A.
  for (auto& [t, d] : entries_)
    if (t == type) {
      d = std::move(data);
      return true;
    }
  entries_.emplace_back(type, std::move(data));
  return true;
}

bool PasteboardItem::setString(const std::u16string& string, const PasteboardType& type) {
  return setData(foundation::fromUTF16(string), type);
}

std::optional<std::u16string> PasteboardItem::stringForType(const PasteboardType& type) const {
  auto data = dataForType(type);
  if (!data) return std::nullopt;
  return foundation::toUTF16(*data);
}

namespace {
std::mutex gGeneralMutex;
// Gives a reference to the slot itself, so callers hold gGeneralMutex for as long as they read or
// assign through it. The board is made on first use.
std::shared_ptr<Pasteboard>& generalSlot() {
  static std::shared_ptr<Pasteboard> board = std::make_shared<Pasteboard>();
  return board;
}
std::shared_ptr<Pasteboard>& primarySlot() {
  static std::shared_ptr<Pasteboard> board = std::make_shared<Pasteboard>();
  return board;
}
}  // namespace

std::shared_ptr<Pasteboard> Pasteboard::primary() {
  std::lock_guard lock(gGeneralMutex);
  return primarySlot();
}

void Pasteboard::setPrimary(std::shared_ptr<Pasteboard> board) {
  std::lock_guard lock(gGeneralMutex);
  // Null installs a new, empty board whose change count starts at 0. Code still holding the
  // previous board keeps using that one.
  primarySlot() = board ? std::move(board) : std::make_shared<Pasteboard>();
}

std::shared_ptr<Pasteboard> Pasteboard::general() {
  std::lock_guard lock(gGeneralMutex);
  return generalSlot();
}

void Pasteboard::setGeneral(std::shared_ptr<Pasteboard> board) {
  std::lock_guard lock(gGeneralMutex);
  generalSlot() = board ? std::move(board) : std::make_shared<Pasteboard>();
}

std::int64_t Pasteboard::changeCount() const {
  std::lock_guard lock(mutex_);
  return changeCount_;
}

std::int64_t Pasteboard::clearContents() {
  std::lock_guard lock(mutex_);
  items_.clear();
  // The count moves here and not in writeObjects() or setData(), so one clear followed by several
  // writes is seen as a single change.
  return ++changeCount_;
}

std::vector<std::shared_ptr<PasteboardItem>> Pasteboard::pasteboardItems() const {
  std::lock_guard lock(mutex_);
  // The list is a copy but the items in it are shared: a caller can walk it without the board's
  // lock, and data later set on an item shows through.
  return items_;
}

bool Pasteboard::writeObjects(std::vector<std::shared_ptr<PasteboardItem>> items) {
  std::lock_guard lock(mutex_);
  bool wrote = false;
  // Null entries are skipped, and one real item is enough for success: {null, a} adds a and gives
  // true, {null} gives false.
  for (auto& item : items)
    if (item) {
      items_.push_back(std::move(item));
      wrote = true;
    }
  return wrote;
}

bool Pasteboard::setData(PasteboardData data, const PasteboardType& type) {
  std::shared_ptr<PasteboardItem> first;
  {
    std::lock_guard lock(mutex_);
    if (items_.empty()) items_.push_back(std::make_shared<PasteboardItem>());
    first = items_.front();
  }
  // The board's lock is already released here, so a board's and an item's mutex are never held
  // together and cannot deadlock. The shared pointer keeps the item alive if the board is cleared
  // meanwhile.
  return first->setData(std::move(data), type);
}

bool Pasteboard::setString(const std::u16string& string, const PasteboardType& type) {
  return setData(foundation::fromUTF16(string), type);
}

std::optional<PasteboardData> Pasteboard::dataForType(const PasteboardType& type) const {
  for (auto& item : pasteboardItems())
    if (auto data = item->dataForType(type)) return data;
  return std::nullopt;
}

std::optional<std::u16string> Pasteboard::stringForType(const PasteboardType& type) const {
  auto data = dataForType(type);
  if (!data) return std::nullopt;
  return foundation::toUTF16(*data);
}

std::optional<PasteboardItems> Pasteboard::savedItems(double) const {
  PasteboardItems saved;
  for (auto& item : pasteboardItems()) {
    // Each item is copied into a new one, so later changes to the originals don't reach the saved
    // list. Nothing here waits, so the time limit is ignored, and an empty board gives an empty
    // list rather than none.
    auto copy = std::make_shared<PasteboardItem>();
    for (auto& type : item->types())
      if (auto data = item->dataForType(type)) copy->setData(std::move(*data), type);
    saved.push_back(std::move(copy));
  }
  return saved;
}

bool Pasteboard::restoreItems(PasteboardItems items) {
  // The clear raises the change count by one even when the list is empty, in which case the board
  // ends up empty and the result is false.
  clearContents();
  return writeObjects(std::move(items));
}

}  // namespace platform::appkit
