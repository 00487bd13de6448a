/*
 * Answers requests about a browser extension through a replaceable provider, falling back to one
 * that reports an error. Each public request takes the current provider under gMutex and calls it
 * on a detached thread, so the caller does not wait for the answer.
 */
#include "platform/services/SafariServices.h"

#include <mutex>
#include <thread>

namespace platform::services {
namespace pf = platform::foundation;

namespace {

class NoBrowser : public SafariServicesProvider {
 public:
  void stateOfExtension(const std::string& identifier,
                        std::function<void(std::optional<SFSafariExtensionState>, std::optional<pf::Error>)>
                            completion) override {
    completion(std::nullopt, missing());
  }
  void showPreferencesForExtension(const std::string&,
                                   std::function<void(std::optional<pf::Error>)> completion) override {
    // This completion may be empty, and calling an empty std::function would throw.
    if (completion) completion(missing());
  }

 private:
  static pf::Error missing() {
    return pf::Error{SFErrorDomain, SFErrorNoExtensionFound, "The browser is not available on this system.",
                     nullptr};
  }
};

std::mutex gMutex;
std::shared_ptr<SafariServicesProvider> gProvider;

std::shared_ptr<SafariServicesProvider> provider() {
  std::lock_guard lock(gMutex);
  // Made on first use, and again after setSafariServicesProvider() was given an empty pointer.
  if (!gProvider) gProvider = std::make_shared<NoBrowser>();
  return gProvider;
}

}  // namespace

void setSafariServicesProvider(std::shared_ptr<SafariServicesProvider> replacement) {
  std::lock_guard lock(gMutex);
  gProvider = std::move(replacement);
}

void SFSafariExtensionManager::getStateOfSafariExtension(
    const std::string& identifier,
    std::function<void(std::optional<SFSafariExtensionState>, std::optional<pf::Error>)> completion) {
  auto from = provider();
  // The thread owns its copies of the provider and the identifier, so replacing the provider or
  // dropping the caller's string does not disturb a running request.
  std::thread([from, identifier, completion = std::move(completion)] {
    from->stateOfExtension(identifier, completion);
  }).detach();
}

void SFSafariApplication::showPreferencesForExtension(
    const std::string& identifier, std::function<void(std::optional<pf::Error>)> completion) {
  auto from = provider();
  std::thread([from, identifier, completion = std::move(completion)] {
    from->showPreferencesForExtension(identifier, completion);
  }).detach();
}

}  // namespace platform::services
