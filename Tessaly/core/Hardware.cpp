#include "core/Hardware.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "core/ModelCatalog.h"
#include "core/ModelFiles.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/ProcessInfo.h"

namespace tessaly::Hardware {
namespace pf = platform::foundation;

namespace {

struct Values {
  std::int64_t memoryGB = 0;
  std::int64_t memoryTier = 0;
  std::int64_t tier = 0;
  std::optional<bool> avx2;
  std::function<std::int64_t()> freeBytes;
};

std::mutex gMutex;
std::optional<Values> gValues;

Values make(const std::optional<Machine>& machine) {
  Values v;
  std::uint64_t memory = machine && machine->physicalMemory ? *machine->physicalMemory
                                                            : pf::ProcessInfo::processInfo().physicalMemory();
  v.memoryGB = memoryGBFor(memory);
  v.memoryTier = memoryTierFor(v.memoryGB);
  v.tier = std::min<std::int64_t>(v.memoryTier, 3);
  v.avx2 = machine && machine->avx2 ? *machine->avx2 : processorHasAVX2();
  if (machine && machine->freeBytes) v.freeBytes = machine->freeBytes;
  return v;
}

const Values& values() {
  std::lock_guard lock(gMutex);
  if (!gValues) gValues = make(std::nullopt);
  return *gValues;
}

}  // namespace

std::int64_t memoryGBFor(std::uint64_t physicalBytes) {
  // llround rounds halves away from zero: 11.5 GiB counts as 12.
  return static_cast<std::int64_t>(std::llround(static_cast<double>(physicalBytes) / 1073741824.0));
}

std::int64_t memoryTierFor(std::int64_t gb) { return gb >= 12 ? 1 : 0; }

bool unsupportedFor(std::int64_t gb, std::optional<bool> avx2) { return gb < 8 || (avx2 && !*avx2); }

std::optional<bool> processorHasAVX2() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return std::nullopt;
#endif
}

std::int64_t memoryGB() { return values().memoryGB; }
std::int64_t memoryTier() { return values().memoryTier; }
std::int64_t tier() { return values().tier; }

ModelChoice recommended() {
  const ModelChoice* best = nullptr;
  // Entries below tier 0 are never offered, so they are never recommended either (else the
  // automatic first choice could fall back to an entry the menu never shows).
  for (const auto& m : MODELS())
    if (m.tier >= 0 && m.tier <= tier() && !m.alternative) best = &m;
  return best ? *best : BASE_MODEL();
}

bool unsupported() { return unsupportedFor(memoryGB(), values().avx2); }

std::optional<ModelChoice> smaller(const ModelChoice& than) {
  std::optional<ModelChoice> found;
  for (const auto& c : MODELS())
    if (c.tier >= 0 && c.tier < than.tier && c.tier <= memoryTier() + 1 && !c.alternative) found = c;
  return found;
}

std::int64_t freeBytes() {
  if (auto provider = values().freeBytes) return provider();
  // The disk that must hold the model, which need not be the home folder's (a data folder on
  // a disk of its own); a folder not made yet counts as its nearest existing parent.
  auto available = pf::files::availableCapacity(MODELS_DIR());
  if (!available || *available > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(*available);
}

bool isOffered(const ModelChoice& model) { return model.tier >= 0 && model.tier <= memoryTier() + 1; }

void setMachineForTesting(std::optional<Machine> machine) {
  std::lock_guard lock(gMutex);
  if (machine)
    gValues = make(machine);
  else
    gValues.reset();
}

}  // namespace tessaly::Hardware
