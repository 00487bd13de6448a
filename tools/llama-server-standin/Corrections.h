#pragma once
// The stand-in's "model": a fixed table of common mistakes and their corrections, applied word
// by word, so that every answer is the same for the same text and demos show real suggestions.
#include <string>
#include <string_view>

namespace standin {

// The text with the table's corrections applied, sentence starts capitalised and runs of
// spaces collapsed. Line breaks and everything the table does not know stay as they are.
std::string correct(std::string_view text);

}  // namespace standin
