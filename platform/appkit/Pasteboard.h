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

class Pasteboard {
 public:
  static std::shared_ptr<Pasteboard> general();
  // Replaces what general() gives (null: the in-memory board again).
  static void setGeneral(std::shared_ptr<Pasteboard> board);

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

  Pasteboard() = default;
  virtual ~Pasteboard() = default;

 private:
  mutable std::mutex mutex_;
  std::int64_t changeCount_ = 0;
  std::vector<std::shared_ptr<PasteboardItem>> items_;
};

}  // namespace platform::appkit
