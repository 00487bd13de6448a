#pragma once
// Which other applications are chat applications. Bundle identifiers are matched exactly.
// Built once on first use (thread-safe) and never changed.
#include <set>
#include <string>

namespace tessaly {

using BundleIDSet = std::set<std::string, std::less<>>;

// Desktop AI-chat applications: asked to expose their text like Electron applications.
const BundleIDSet& EVERY_APP_AI_CHAT();
// The Slack desktop application.
const BundleIDSet& SLACK_APPS();
// Messaging and mail applications and all of EVERY_APP_AI_CHAT.
const BundleIDSet& NATIVE_CHAT_APPS();

}  // namespace tessaly
