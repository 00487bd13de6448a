#pragma once
// The general pasteboard: items, each with data under one or more types, and a change count
// that grows with every change of ownership (each clearContents). By default an in-memory
// board shared by this application and the simulated applications it pastes into; the real
// desktop's clipboard takes its place through setGeneral. Any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::appkit {

using PasteboardType = std::string;
inline const PasteboardType NSPasteboardTypeString = "public.utf8-plain-text";
inline const PasteboardType NSPasteboardTypeHTML = "public.html";
inline const PasteboardType NSPasteboardTypeRTF = "public.rtf";

// Raw bytes under a type.
using PasteboardData = std::string;

// One item: data per type, in the order the types were first given.
class PasteboardItem {
 public:
  std::vector<PasteboardType> types() const;
  std::optional<PasteboardData> dataForType(const PasteboardType& type) const;
  bool setData(PasteboardData data, const PasteboardType& type);
  // Text is kept as UTF-8 (WTF-8 for lone surrogates, so it reads back unchanged).
  bool setString(const std::u16string& string, const PasteboardType& type);
  std::optional<std::u16string> stringForType(const PasteboardType& type) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<PasteboardType, PasteboardData>> entries_;
};

using PasteboardItems = std::vector<std::shared_ptr<PasteboardItem>>;

class Pasteboard {
 public:
  static std::shared_ptr<Pasteboard> general();
  // Replaces what general() gives (null: the in-memory board again).
  static void setGeneral(std::shared_ptr<Pasteboard> board);
  // The desktop's primary selection (what a middle click pastes), which an application takes
  // whenever text is selected in it. In memory unless the real desktop's is set.
  static std::shared_ptr<Pasteboard> primary();
  static void setPrimary(std::shared_ptr<Pasteboard> board);

  virtual std::int64_t changeCount() const;
  // Drops every item and takes ownership: the change count grows by one and is returned.
  virtual std::int64_t clearContents();
  virtual std::vector<std::shared_ptr<PasteboardItem>> pasteboardItems() const;
  // Adds the items after those already there; false when there is nothing to write.
  virtual bool writeObjects(std::vector<std::shared_ptr<PasteboardItem>> items);
  // On the first item (made when there is none).
  virtual bool setData(PasteboardData data, const PasteboardType& type);
  bool setString(const std::u16string& string, const PasteboardType& type);
  // From the first item that has the type.
  virtual std::optional<PasteboardData> dataForType(const PasteboardType& type) const;
  std::optional<std::u16string> stringForType(const PasteboardType& type) const;

  // Everything on the board, every item with every type its owner offers, to be put back
  // later; none when it cannot be read whole within `seconds` (an owner too slow, or more than
  // the board keeps), so that nobody replaces content they could not give back.
  virtual std::optional<PasteboardItems> savedItems(double seconds) const;
  // Puts saved items back as clearContents and writeObjects would. Where the desktop's
  // clipboard dies with its owner, they are served by a keeper process of their own, so they
  // outlive this one.
  virtual bool restoreItems(PasteboardItems items);

  Pasteboard() = default;
  virtual ~Pasteboard() = default;

 private:
  mutable std::mutex mutex_;
  std::int64_t changeCount_ = 0;
  std::vector<std::shared_ptr<PasteboardItem>> items_;
};

}  // namespace platform::appkit
