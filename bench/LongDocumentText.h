#pragma once
// The long document of the benchmarks: one numbered line a sentence, a mistake ("teh") in
// `mistakes` of them spread evenly from the fourth line on.
#include <string>

namespace tessaly::bench {

inline std::string longDocumentText(int lines, int mistakes) {
  std::string text;
  int made = 0;
  for (int i = 0; i < lines; ++i) {
    bool wrong = made < mistakes && i % (lines / mistakes) == 3;
    text += "Line " + std::to_string(i + 1) + " of the notes: we checked " + (wrong ? "teh" : "the") +
            " figures and wrote them down.\n";
    if (wrong) ++made;
  }
  return text;
}

}  // namespace tessaly::bench
