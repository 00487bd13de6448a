/*
 * Builds a list of installed applications from .desktop files and finds the one a process's clues
 * describe. Folders are read in order of precedence, each file gets an id from its path below its
 * folder, and the first file with an id claims it. The list is cached until a folder's
 * modification time changes. Matching then tries one kind of clue after another and stops at the
 * first that finds an entry. Matches are pointers into the caller's list, which must outlive them.
 */
#include "platform/x11/DesktopEntries.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

namespace platform::x11 {

namespace fs = std::filesystem;

namespace {

// Lowers ASCII letters only, whatever the locale, so the bytes of UTF-8 names stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Two empty strings don't count as equal: an entry without the key must not match a clue that is
// missing.
bool sameIgnoringCase(std::string_view a, std::string_view b) { return !a.empty() && lower(a) == lower(b); }

// A missing key and an empty one both come back as an empty string. GLib allocates the value, so
// it is copied and freed here.
std::string keyString(GKeyFile* file, const char* key, bool localized = false) {
  gchar* value = localized ? g_key_file_get_locale_string(file, "Desktop Entry", key, nullptr, nullptr)
                           : g_key_file_get_string(file, "Desktop Entry", key, nullptr);
  std::string out = value ? value : "";
  g_free(value);
  return out;
}

// The program of an Exec line: its first word, past "env NAME=value" settings.
std::string programOf(const std::string& exec) {
  if (exec.empty()) return {};
  gint argc = 0;
  gchar** argv = nullptr;
  // GLib splits the line by shell quoting rules, so a quoted path with spaces stays one word. On
  // failure argv is not set and there is nothing to free.
  if (!g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr)) return {};
  std::string program;
  bool viaEnv = false;
  for (gint i = 0; i < argc; ++i) {
    std::string word = argv[i];
    if (i == 0 && fs::path(word).filename() == "env") {
      viaEnv = true;
      continue;
    }
    // For "env LANG=C /usr/bin/foo %U", word 0 sets viaEnv, word 1 is skipped for its "=", and
    // word 2 gives "foo". Without a leading env, the first word is taken even if it holds "=".
    if (viaEnv && (word.find('=') != std::string::npos || word.starts_with("-"))) continue;
    program = fs::path(word).filename().string();
    break;
  }
  g_strfreev(argv);
  return program;
}

std::optional<DesktopEntry> readEntry(const fs::path& file, std::string id) {
  GKeyFile* key = g_key_file_new();
  std::optional<DesktopEntry> out;
  // A missing Hidden key reads as false, so only an entry that says so is dropped. The key file is
  // freed below on either outcome.
  if (g_key_file_load_from_file(key, file.c_str(), G_KEY_FILE_NONE, nullptr) &&
      keyString(key, "Type") == "Application" &&
      !g_key_file_get_boolean(key, "Desktop Entry", "Hidden", nullptr)) {
    DesktopEntry e;
    e.id = std::move(id);
    e.file = file;
    e.name = keyString(key, "Name", true);
    e.startupWMClass = keyString(key, "StartupWMClass");
    e.program = programOf(keyString(key, "Exec"));
    e.tryExec = fs::path(keyString(key, "TryExec")).filename().string();
    e.noDisplay = g_key_file_get_boolean(key, "Desktop Entry", "NoDisplay", nullptr);
    out = std::move(e);
  }
  g_key_file_free(key);
  return out;
}

// Of several entries, the one a person would call the application: shown in menus, shortest id.
const DesktopEntry* best(const std::vector<const DesktopEntry*>& found) {
  // A later entry must be strictly better to replace the pick, so on a tie the earlier one in the
  // list stays. Being shown in menus counts before length: a visible long id beats a hidden short
  // one. An empty list gives null.
  const DesktopEntry* pick = nullptr;
  for (auto* e : found)
    if (!pick || (pick->noDisplay && !e->noDisplay) ||
        (pick->noDisplay == e->noDisplay && e->id.size() < pick->id.size()))
      pick = e;
  return pick;
}

template <typename Pred>
const DesktopEntry* find(const std::vector<DesktopEntry>& entries, Pred pred) {
  std::vector<const DesktopEntry*> found;
  for (auto& e : entries)
    if (pred(e)) found.push_back(&e);
  return best(found);
}

// "org.xfce.mousepad" ends with "mousepad", "org.gnome.Calculator" with "Calculator".
bool idEndsWith(const std::string& id, const std::string& name) {
  if (name.empty()) return false;
  if (sameIgnoringCase(id, name)) return true;
  // In "org.gnome.Calculator" the last dot is at 9, so "Calculator" is compared, and "calculator"
  // matches too. Only the whole last part counts: "lator" does not match.
  auto dot = id.rfind('.');
  return dot != std::string::npos && sameIgnoringCase(std::string_view(id).substr(dot + 1), name);
}

}  // namespace

std::vector<fs::path> applicationFolders() {
  std::vector<fs::path> out;
  const char* home = std::getenv("HOME");
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  // A variable that is set but empty counts as unset, here and for the list of folders below.
  if (dataHome && *dataHome)
    out.push_back(fs::path(dataHome) / "applications");
  else if (home && *home)
    out.push_back(fs::path(home) / ".local/share/applications");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  // "/a::/b" gives "/a" and "/b": the empty piece has end equal to start and is skipped. After the
  // last piece start is one past the size, which ends the loop.
  while (start <= list.size()) {
    auto end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) out.push_back(fs::path(list.substr(start, end - start)) / "applications");
    start = end + 1;
  }
  return out;
}

std::optional<std::string> desktopIdOfFile(const fs::path& file, const std::vector<fs::path>& folders) {
  if (file.extension() != ".desktop") return std::nullopt;
  for (auto& folder : folders) {
    // Compares the paths as text, without touching the disk. A result that is empty or begins with
    // ".." means the file is not below this folder.
    auto relative = file.lexically_relative(folder);
    if (relative.empty() || relative.native().starts_with("..")) continue;
    // "kde/foo.desktop" below the folder becomes "kde/foo" and then "kde-foo".
    std::string id = relative.replace_extension().string();
    std::replace(id.begin(), id.end(), '/', '-');
    return id;
  }
  // Outside all the folders the bare file name has to serve as the id.
  return file.stem().string();
}

std::vector<DesktopEntry> readDesktopEntries(const std::vector<fs::path>& folders) {
  std::vector<DesktopEntry> out;
  std::set<std::string> seen;
  for (auto& folder : folders) {
    std::error_code ec;
    // A folder that doesn't exist sets ec, so the loop is skipped and the next folder is read.
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    std::vector<fs::path> files;
    for (; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".desktop") files.push_back(it->path());
    // Directory order is unspecified. Sorting makes the result repeatable, also when "a-b.desktop"
    // and "a/b.desktop" in one folder both claim the id "a-b".
    std::sort(files.begin(), files.end());
    for (auto& file : files) {
      auto id = desktopIdOfFile(file, {folder});
      // An id taken by an earlier folder hides this one, even when that one was hidden.
      if (!id || !seen.insert(*id).second) continue;
      if (auto entry = readEntry(file, *id)) out.push_back(std::move(*entry));
    }
  }
  return out;
}

std::vector<DesktopEntry> installedEntries() {
  static std::mutex mutex;
  static std::vector<DesktopEntry> cached;
  static std::map<fs::path, fs::file_time_type> stamps;
  static bool read = false;
  auto folders = applicationFolders();
  // The times are taken before the entries are read, so a folder changed during the reading
  // differs from its stamp at the next call. A missing folder has no stamp, and its later
  // appearance counts as a change.
  std::map<fs::path, fs::file_time_type> now;
  for (auto& folder : folders) {
    std::error_code ec;
    auto stamp = fs::last_write_time(folder, ec);
    if (!ec) now[folder] = stamp;
  }
  std::lock_guard lock(mutex);
  if (!read || now != stamps) {
    cached = readDesktopEntries(folders);
    stamps = std::move(now);
    read = true;
  }
  // The copy is made while the lock is held, so the caller's list stays valid when another thread
  // refreshes the cache.
  return cached;
}

const DesktopEntry* matchEntry(const ApplicationClues& clues, const std::vector<DesktopEntry>& entries) {
  if (!clues.flatpakID.empty())
    if (auto* e = find(entries, [&](const DesktopEntry& e) { return e.id == clues.flatpakID; })) return e;
  if (!clues.launchedDesktopFile.empty()) {
    fs::path launched(clues.launchedDesktopFile);
    if (auto* e = find(entries, [&](const DesktopEntry& e) { return e.file == launched; })) return e;
    auto stem = launched.stem().string();
    // The same application may be listed from another folder than the launched file's, so its id
    // is tried when the path finds nothing.
    if (auto* e = find(entries, [&](const DesktopEntry& e) { return e.id == stem; })) return e;
  }
  for (const std::string* name : {&clues.windowClass, &clues.windowInstance}) {
    // Needed because this test is a plain comparison: an empty name would equal the StartupWMClass
    // of every entry that has none.
    if (name->empty()) continue;
    if (auto* e = find(entries, [&](const DesktopEntry& e) { return e.startupWMClass == *name; })) return e;
  }
  // Case is ignored only after both names failed exactly, so an exact match on the instance beats
  // a loose one on the class.
  for (const std::string* name : {&clues.windowClass, &clues.windowInstance}) {
    if (name->empty()) continue;
    if (auto* e =
            find(entries, [&](const DesktopEntry& e) { return sameIgnoringCase(e.startupWMClass, *name); }))
      return e;
  }
  for (const std::string* name : {&clues.windowClass, &clues.windowInstance})
    if (auto* e = find(entries, [&](const DesktopEntry& e) { return idEndsWith(e.id, *name); })) return e;
  for (auto& program : clues.programs) {
    // An empty name would match entries that lack Exec or TryExec.
    if (program.empty()) continue;
    if (auto* e = find(entries,
                       [&](const DesktopEntry& e) { return e.program == program || e.tryExec == program; }))
      return e;
  }
  return nullptr;
}

std::optional<std::string> desktopIdFor(const ApplicationClues& clues,
                                        const std::vector<DesktopEntry>& entries) {
  // The sandbox names its application, whether its entry is exported where we look or not.
  if (!clues.flatpakID.empty()) return clues.flatpakID;
  if (auto* e = matchEntry(clues, entries)) return e->id;
  for (auto& program : clues.programs)
    if (!program.empty()) return program;
  // Reached when no entry matched and no program name is known. A window class alone is not used,
  // so the answer may still be absent.
  if (!clues.windowInstance.empty()) return clues.windowInstance;
  return std::nullopt;
}

}  // namespace platform::x11
