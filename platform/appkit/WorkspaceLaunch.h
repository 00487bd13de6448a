#pragma once
// How the workspace starts another program on the user's behalf (an application, the URL
// opener): in a session of its own, holding none of the caller's descriptors, its standard
// streams on /dev/null. The program outlives the caller, and nothing it writes can land in a
// stream the caller speaks through (a browser's native-messaging pipe, say), nor keep one open.
#include <string>
#include <vector>

namespace platform::appkit {

// Starts `program` with `arguments` (after the program name) and the caller's environment;
// returns once it runs, or with the errno that kept it from running (a missing or unrunnable
// file among them). Its end is waited for on a thread of its own, so it leaves no zombie while
// the caller runs, and it is the init process's to reap once the caller is gone.
int launchDetached(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace platform::appkit
