#pragma once
// What this machine can run: memory, its tiers, the recommended catalog entry, the unsupported
// test, the next smaller entry and the free space of the models' disk.
#include <cstdint>
#include <functional>
#include <optional>

#include "core/ModelChoice.h"

namespace tessaly::Hardware {

// Physical memory in GiB, rounded to the nearest integer, halves away from zero. Made once.
std::int64_t memoryGB();
// 1 with at least 12 GB, else 0. Made once.
std::int64_t memoryTier();
// min(memoryTier, 3). Made once.
std::int64_t tier();
// The last entry with 0 <= tier <= Hardware::tier() that is not alternative; BASE_MODEL when none.
ModelChoice recommended();
// Less than 8 GB, or a processor that reports no AVX2 (only memory decides when unknown).
bool unsupported();
// The last entry c with 0 <= c.tier < model.tier, c.tier <= memoryTier + 1, not alternative.
std::optional<ModelChoice> smaller(const ModelChoice& than);
// Available bytes on the volume that holds MODELS_DIR (its nearest existing parent while it
// does not exist); INT64_MAX when it cannot be read.
std::int64_t freeBytes();

// An entry is offered on this machine when 0 <= tier <= memoryTier + 1.
bool isOffered(const ModelChoice& model);

// The pure rules behind the values above.
std::int64_t memoryGBFor(std::uint64_t physicalBytes);
std::int64_t memoryTierFor(std::int64_t memoryGB);
bool unsupportedFor(std::int64_t memoryGB, std::optional<bool> avx2);
// Whether the processor has AVX2; absent when that cannot be known.
std::optional<bool> processorHasAVX2();

// Tests: a machine of their own. Absent values go back to the real ones.
struct Machine {
  std::optional<std::uint64_t> physicalMemory;
  std::optional<std::optional<bool>> avx2;
  std::function<std::int64_t()> freeBytes;
};
void setMachineForTesting(std::optional<Machine> machine);

}  // namespace tessaly::Hardware
