/*
 * Checks that desktopExecArgument writes a path so that a launcher reading the Exec line gets the
 * same path back. A table pins the exact text, and readBack then undoes that text with GLib's own
 * key file and shell parsers, to show that it also means the right thing.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/services/DesktopEntryExec.h"

namespace {
using platform::services::desktopExecArgument;

// What a launcher gets back: the key file's string unescaping, then the Exec quoting.
std::string readBack(const std::string& exec) {
  std::string file = "[Desktop Entry]\nExec=" + exec + " %u\n";
  GKeyFile* keys = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_data(keys, file.data(), file.size(), G_KEY_FILE_NONE, nullptr)) << exec;
  char* value = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
  g_key_file_free(keys);
  std::string line = value ? value : "";
  g_free(value);
  // "%%" is the only field code a literal argument carries; double quotes follow the shell's rules.
  std::string unpercent;
  // A doubled percent sign becomes one and a lone one stays, so 100%% turns into 100% while the
  // trailing %u remains as a second word.
  for (size_t i = 0; i < line.size(); ++i) {
    unpercent += line[i];
    if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
  }
  int argc = 0;
  char** argv = nullptr;
  std::string first;
  // The two words are the argument and %u. A path split at a space gives more, and the result is
  // then empty, as it is when parsing fails.
  if (g_shell_parse_argv(unpercent.c_str(), &argc, &argv, nullptr) && argc == 2) first = argv[0];
  g_strfreev(argv);
  return first;
}

TEST(DesktopEntryExec, ArgumentsAreQuotedAndEscapedSoLaunchersReadThemBack) {
  struct Case {
    std::string argument;
    std::string exec;
  } cases[] = {
      {"/opt/tessaly/Tessaly", "/opt/tessaly/Tessaly"},
      {"/home/a b/Tessaly", "\"/home/a b/Tessaly\""},
      {"/home/100%/Tessaly", "/home/100%%/Tessaly"},
      {"/home/100% sure/Tessaly", "\"/home/100%% sure/Tessaly\""},
      {"/home/say \"hi\"/T", "\"/home/say \\\\\"hi\\\\\"/T\""},
      {"/home/back\\slash/T", "\"/home/back\\\\\\\\slash/T\""},
      {"/home/$HOME/T", "\"/home/\\\\$HOME/T\""},
      {"/home/`id`/T", "\"/home/\\\\`id\\\\`/T\""},
      {"/home/it's/T", "\"/home/it's/T\""},
      {"/home/a;b&c|d/T", "\"/home/a;b&c|d/T\""},
      {"/home/~x#y*z?(1)/T", "\"/home/~x#y*z?(1)/T\""},
      {"/home/<x>/T", "\"/home/<x>/T\""},
      {"/home/line\nbreak/T", "\"/home/line\\nbreak/T\""},
      {"/home/tab\there/T", "\"/home/tab\\there/T\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    // A backslash is doubled twice: four in the file are two after the key file's unescaping and
    // one after the shell's.
    std::string exec = desktopExecArgument(c.argument);
    EXPECT_EQ(exec, c.exec) << c.argument;
    EXPECT_EQ(exec.find('\n'), std::string::npos) << c.argument;
    // readBack also answers a failure with an empty string, so it could prove nothing for the
    // empty argument.
    if (!c.argument.empty()) EXPECT_EQ(readBack(exec), c.argument) << exec;
  }
}

}  // namespace
