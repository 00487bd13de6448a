/*
 * Pins the three identifier sets by exact size and sample members, then checks that the AI chat
 * set lies wholly inside the native one. A new or dropped identifier needs its count changed here
 * too.
 */
#include <gtest/gtest.h>

#include "every-app/ChatApps.h"

namespace tessaly {
namespace {

TEST(ChatApps, Membership) {
  EXPECT_EQ(EVERY_APP_AI_CHAT().size(), 9u);
  EXPECT_EQ(NATIVE_CHAT_APPS().size(), 21u);
  EXPECT_EQ(SLACK_APPS().size(), 1u);
  EXPECT_TRUE(NATIVE_CHAT_APPS().count("com.tinyspeck.slackmacgap"));
  EXPECT_TRUE(SLACK_APPS().count("com.tinyspeck.slackmacgap"));
  EXPECT_FALSE(EVERY_APP_AI_CHAT().count("com.tinyspeck.slackmacgap"));
  EXPECT_TRUE(EVERY_APP_AI_CHAT().count("com.openai.chat"));
  EXPECT_TRUE(NATIVE_CHAT_APPS().count("com.openai.chat"));
  EXPECT_TRUE(NATIVE_CHAT_APPS().count("com.microsoft.teams"));
  EXPECT_TRUE(NATIVE_CHAT_APPS().count("com.microsoft.teams2"));
  // Lookup is case-sensitive, so a differing capital is a miss.
  EXPECT_FALSE(NATIVE_CHAT_APPS().count("com.microsoft.Teams"));
  for (auto& id : EVERY_APP_AI_CHAT()) EXPECT_TRUE(NATIVE_CHAT_APPS().count(id)) << id;
}

}  // namespace
}  // namespace tessaly
