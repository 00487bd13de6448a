#pragma once
// Writing one literal argument into the Exec key of a desktop entry, so that launchers read
// back exactly the argument given, whatever characters a path carries.
#include <string>
#include <string_view>

namespace platform::services {

// `argument` as it stands in the file: quoted when it holds a reserved character (or is empty),
// with `"`, `` ` ``, `$` and `\` escaped inside the quotes, `%` written as `%%`, and then the
// escaping every string value gets (backslashes doubled, line breaks and tabs as \n, \r, \t).
std::string desktopExecArgument(std::string_view argument);

}  // namespace platform::services
