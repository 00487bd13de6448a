// The model-choice operations of the delegate: the current entry, the automatic first choice,
// the menu notes and check marks, and the three ways the user changes the model.
#include <limits>

#include "AppDelegate.h"
#include "core/Hardware.h"
#include "core/Localization.h"
#include "core/ModelCatalog.h"
#include "core/ModelFiles.h"
#include "core/UsageEvents.h"
#include "platform/appkit/StatusItem.h"
#include "platform/foundation/UserDefaults.h"

namespace tessaly {
namespace pf = platform::foundation;
namespace appkit = platform::appkit;

namespace {

pf::UserDefaults& defaults() { return pf::UserDefaults::standard(); }

// Room a model needs beyond its own size: two thousand million bytes (not 2 GiB).
constexpr std::int64_t kSpareBytes = 2'000'000'000;

// A 5,000,000,000-byte model needs 7,000,000,000 bytes. A size too close to the 64-bit limit gives
// that limit instead of overflowing.
std::int64_t neededBytes(const ModelChoice& model) {
  if (model.bytes > std::numeric_limits<std::int64_t>::max() - kSpareBytes)
    return std::numeric_limits<std::int64_t>::max();
  return model.bytes + kSpareBytes;
}

}  // namespace

// The base entry stands in both when no string is stored and when the stored id is not in the
// catalog.
ModelChoice AppDelegate::currentModel() const {
  std::string id = BASE_MODEL().id;
  if (auto stored = defaults().object("model"); stored && stored->asString()) id = *stored->asString();
  if (const ModelChoice* model = modelWithID(id)) return *model;
  return BASE_MODEL();
}

void AppDelegate::chooseInitialModel() {
  if (auto stored = defaults().object("model"); stored && stored->asString()) return;

  const ModelChoice& base = BASE_MODEL();
  // With the flag set or the base file already on disk, the base model is kept. A higher
  // recommended tier is only noted in upgradeOffered, and no speed check becomes pending.
  if (defaults().boolForKey("openAtStartDefaultApplied") || localModelFile(base)) {
    defaults().set("model", base.id);
    defaults().set("upgradeOffered", base.tier < Hardware::recommended().tier);
    return;
  }

  ModelChoice recommended = Hardware::recommended();
  std::optional<ModelChoice> picked;
  const auto& models = MODELS();
  // Walks from the end of the catalog and stops at the first pick, so the last entry that
  // qualifies wins.
  for (auto it = models.rbegin(); it != models.rend() && !picked; ++it) {
    const ModelChoice& c = *it;
    bool candidate =
        c.tier >= 0 && c.tier <= Hardware::memoryTier() + 1 && !c.alternative && c.tier <= recommended.tier;
    if (!candidate) continue;
    // A file already on disk needs no more room, so free space is read only for an entry still to
    // be downloaded.
    if (localModelFile(c) || Hardware::freeBytes() >= neededBytes(c)) picked = c;
  }
  // When nothing fits, the recommended entry is stored anyway, so a choice is always made here.
  if (!picked) picked = recommended;

  defaults().set("model", picked->id);
  defaults().set("speedCheckPending", true);
  record("app_model_auto_picked", {{"model", picked->alias},
                                   {"ram_gb", Hardware::memoryGB()},
                                   {"recommended", picked->id == recommended.id},
                                   {"intel", true},
                                   {"gpu_cores", 0}});
}

std::string AppDelegate::modelNote(const ModelChoice& model) const {
  std::string note = L(model.noteKey);
  // Tested before the tier, so a base entry that stands in as the recommended one is not called
  // heavy.
  if (model.id == Hardware::recommended().id) return L("safari_app_model_recommended", {note});
  if (model.tier > Hardware::tier()) return L("safari_app_model_heavy", {note});
  return note;
}

void AppDelegate::refreshModelChecks() {
  for (const auto& item : modelItems) {
    if (!item) continue;
    const std::string* id = item->representedObject.asString();
    item->state = id && *id == currentModel().id ? appkit::ControlState::on : appkit::ControlState::off;
  }
  if (statusItem) statusItem->update();
}

void AppDelegate::chooseModel(appkit::MenuItem& item) {
  const std::string* id = item.representedObject.asString();
  if (!id) return;
  const ModelChoice* found = modelWithID(*id);
  if (!found) return;
  ModelChoice entry = *found;
  // Recorded before switchModel, which changes what currentModel returns and would make "changed"
  // false.
  record("app_model_clicked", {{"model", entry.alias},
                               {"changed", entry.id != currentModel().id},
                               {"recommended", entry.id == Hardware::recommended().id}});
  switchModel(entry);
}

void AppDelegate::upgradeModel() {
  ModelChoice target = Hardware::recommended();
  record("app_model_upgrade_clicked",
         {{"model", target.alias}, {"from", currentModel().alias}, {"ram_gb", Hardware::memoryGB()}});
  switchModel(target);
}

void AppDelegate::switchModel(const ModelChoice& model) {
  // Taken by value: `model` may refer into state that the steps below replace.
  ModelChoice chosen = model;
  // Done ahead of the early returns, so the offer goes away even when the model stays the same or
  // the disk is too full.
  defaults().set("upgradeOffered", false);
  if (upgradeItem) upgradeItem->hidden = true;
  if (chosen.id == currentModel().id) return;
  // Must precede the writes below: a refusal leaves the stored choice and the running server as
  // they were.
  if (!localModelFile(chosen) && Hardware::freeBytes() < neededBytes(chosen)) {
    showDiskFull(chosen);
    return;
  }
  defaults().set("model", chosen.id);
  defaults().set("speedCheckPending", false);
  if (noticeItem) noticeItem->hidden = true;
  // Reads the stored id through currentModel, so it has to follow the write above.
  refreshModelChecks();
  // stopping is true only around this planned stop and is false again before startModel. Resetting
  // server also makes checkHealth ignore an answer still on its way from the old process.
  stopping = true;
  stopServer();
  server.reset();
  stopping = false;
  startModel();
}

}  // namespace tessaly
