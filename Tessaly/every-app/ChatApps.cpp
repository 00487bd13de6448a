/*
 * Holds fixed sets of bundle identifiers, each built inside its function and handed out by const
 * reference, so callers share one copy. The broadest set starts from the AI-chat set and adds its
 * own entries.
 */
#include "every-app/ChatApps.h"

namespace tessaly {

const BundleIDSet& EVERY_APP_AI_CHAT() {
  static const BundleIDSet table{"com.anthropic.claudefordesktop",
                                 "com.openai.chat",
                                 "com.openai.codex",
                                 "ai.perplexity.mac",
                                 "com.microsoft.copilot-mac",
                                 "com.google.GeminiMacOS",
                                 "ai.x.grok",
                                 "com.deepseek.chat",
                                 "ai.mistral.lechat"};
  return table;
}

const BundleIDSet& SLACK_APPS() {
  static const BundleIDSet table{"com.tinyspeck.slackmacgap"};
  return table;
}

const BundleIDSet& NATIVE_CHAT_APPS() {
  static const BundleIDSet table = [] {
    // Copying carries over any identifier added to EVERY_APP_AI_CHAT. SLACK_APPS is not copied:
    // its identifier is written out again below, so a change there must be repeated here.
    BundleIDSet t = EVERY_APP_AI_CHAT();
    t.insert({"com.tinyspeck.slackmacgap", "com.apple.MobileSMS", "net.whatsapp.WhatsApp", "desktop.WhatsApp",
              "ru.keepcoder.Telegram", "org.telegram.desktop", "com.hnc.Discord", "com.microsoft.teams2",
              "com.microsoft.teams", "com.facebook.archon", "org.whispersystems.signal-desktop",
              "com.readdle.smartemail-Mac"});
    return t;
  }();
  return table;
}

}  // namespace tessaly
