#pragma once
// The fixed parts of running llama-server: where it lives, how it is called, how a server on our
// port is recognised, and the speed check's request. The supervision itself is AppDelegate's.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"

namespace tessaly::modelserver {

inline constexpr const char* kHost = "127.0.0.1";
inline constexpr double kHealthInterval = 2.0;
inline constexpr double kHealthTimeout = 1.5;
inline constexpr double kStopGrace = 3.0;
inline constexpr int kStrayPasses = 30;
inline constexpr double kStraySleep = 0.1;

// The bundle's Resources/llama-x64, or the folder of the llamaServerPath setting when it is set.
std::filesystem::path serverFolder();
// serverFolder()/llama-server, or the llamaServerPath setting itself.
std::filesystem::path serverExecutable();
// A regular file that may be executed.
bool isExecutableFile(const std::filesystem::path& path);

// The programs a server of ours runs: the bundle's llama-server, and the llamaServerPath
// setting's when it is set. A stray server is one of these and nothing else that happens to
// carry the name.
std::vector<std::filesystem::path> serverExecutables();
// The two arguments, exactly as serverArguments() writes them, that put a server on `port`.
std::vector<std::string> portArguments(int port);
// The command line after the program name.
std::vector<std::string> serverArguments(const std::filesystem::path& modelFile, const std::string& alias,
                                         int port);
// "http://127.0.0.1:<port>" followed by `path`.
std::string serverURL(int port, const std::string& path);

// The speed check: ten sentences to correct, timed as one request.
inline constexpr int kSpeedSentences = 10;
inline constexpr double kSpeedTimeout = 180.0;
inline constexpr double kSlowPerSentence = 4.0;
std::string speedCheckInstruction();
// The numbered sentences, one per line, no newline at the end.
std::string speedCheckUserContent();
platform::foundation::Object speedCheckBody(const std::string& alias);
// Seconds per sentence as whole milliseconds to the nearest tenth of a second.
std::int64_t sentenceMilliseconds(double perSentence);

}  // namespace tessaly::modelserver
