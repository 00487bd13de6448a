#include "core/DownloadDigest.h"

#include <algorithm>
#include <fstream>
#include <utility>
#include <vector>

#include "platform/foundation/SerialQueue.h"

namespace tessaly {
namespace fs = std::filesystem;
namespace pf = platform::foundation;

namespace {
// Large reads keep the read calls' cost far below the hashing.
constexpr std::size_t kPrefixChunkBytes = 8u << 20;
// Bytes handed to the hashing thread at once: few hand-overs, little held in memory.
constexpr std::size_t kBatchBytes = 4u << 20;
// Batches that may wait for the hashing at once: a transfer about as fast as the hashing (a
// download from this machine) doesn't stall at every uneven step of either.
constexpr int kMaxInFlight = 4;
}  // namespace

DownloadDigest::DownloadDigest(fs::path file, std::int64_t prefixBytes)
    : queue_(std::make_unique<pf::SerialQueue>("ai.lumora.model-download.digest")) {
  batch_.reserve(kBatchBytes);
  if (prefixBytes > 0)
    queue_->async([this, file = std::move(file), prefixBytes] { hashPrefix(file, prefixBytes); });
}

DownloadDigest::~DownloadDigest() {
  abandoned_ = true;
  queue_.reset();  // runs what is queued (an abandoned read ends at its next chunk)
}

void DownloadDigest::hashPrefix(const fs::path& file, std::int64_t bytes) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buffer(kPrefixChunkBytes);
  auto left = static_cast<std::uint64_t>(bytes);
  while (left > 0 && in && !abandoned_) {
    auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, buffer.size()));
    in.read(buffer.data(), want);
    auto got = in.gcount();
    hash_.update(buffer.data(), static_cast<std::size_t>(got));
    left -= static_cast<std::uint64_t>(got);
    if (got < want) break;
  }
  if (left > 0) unreadable_ = true;
}

void DownloadDigest::add(std::string_view data) {
  while (!data.empty()) {
    std::size_t room = kBatchBytes - batch_.size();
    std::size_t part = std::min(room, data.size());
    batch_.append(data.substr(0, part));
    data.remove_prefix(part);
    if (batch_.size() == kBatchBytes) handOver();
  }
}

void DownloadDigest::handOver() {
  std::string next;
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return inFlight_ < kMaxInFlight; });
    ++inFlight_;
    if (!spare_.empty()) {
      next = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  next.reserve(kBatchBytes);
  auto chunk = std::make_shared<std::string>(std::exchange(batch_, std::move(next)));
  queue_->async([this, chunk] {
    hash_.update(*chunk);
    chunk->clear();
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(*chunk));
    --inFlight_;
    idle_.notify_all();
  });
}

std::optional<std::string> DownloadDigest::finish() {
  if (!batch_.empty()) handOver();
  std::optional<std::string> digest;
  queue_->sync([&] {
    if (!unreadable_) digest = platform::crypto::hexString(hash_.finalize());
  });
  return digest;
}

}  // namespace tessaly
