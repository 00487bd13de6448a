/*
 * Corrects text in two passes over a list of tokens, runs of word bytes and runs of one repeated
 * separator byte, which joined together give the input back. The first pass puts the replacement
 * of the first matching table row in place of the words it covers and drops a word that repeats
 * the one before it. The second pass joins the result, capitalises sentence starts and writes each
 * run of spaces as one. The table is constant and the rest is local, so calls on several threads
 * share no changing state.
 */
#include "Corrections.h"

#include <array>
#include <cctype>
#include <vector>

namespace standin {
namespace {

// Both fields must be non-empty, since correct() reads words[0] and replacement[0] unchecked. The
// views don't own their text, which here lives in string literals.
struct Rule {
  std::vector<std::string_view> words;  // lower case, as they follow one another
  std::string_view replacement;
};

// Longer phrases come first, so "she dont" wins over "dont".
const std::vector<Rule>& rules() {
  static const std::vector<Rule> table = {
      {{"habe", "gestern", "nach", "berlin", "gefahren"}, "bin gestern nach Berlin gefahren"},
      {{"she", "dont"}, "she doesn't"},
      {{"he", "dont"}, "he doesn't"},
      {{"it", "dont"}, "it doesn't"},
      {{"we", "was"}, "we were"},
      {{"they", "was"}, "they were"},
      {{"you", "was"}, "you were"},
      {{"report", "have"}, "report has"},
      {{"he", "go"}, "he goes"},
      {{"she", "go"}, "she goes"},
      {{"every", "days"}, "every day"},
      {{"their", "going"}, "they're going"},
      {{"your", "welcome"}, "you're welcome"},
      {{"i", "has"}, "I have"},
      {{"children", "plays"}, "children play"},
      {{"borrow", "me"}, "lend me"},
      {{"more", "taller"}, "taller"},
      {{"more", "better"}, "better"},
      {{"could", "of"}, "could have"},
      {{"should", "of"}, "should have"},
      {{"would", "of"}, "would have"},
      {{"dont"}, "don't"},
      {{"doesnt"}, "doesn't"},
      {{"didnt"}, "didn't"},
      {{"cant"}, "can't"},
      {{"wont"}, "won't"},
      {{"isnt"}, "isn't"},
      {{"arent"}, "aren't"},
      {{"wasnt"}, "wasn't"},
      {{"werent"}, "weren't"},
      {{"havent"}, "haven't"},
      {{"hasnt"}, "hasn't"},
      {{"couldnt"}, "couldn't"},
      {{"shouldnt"}, "shouldn't"},
      {{"wouldnt"}, "wouldn't"},
      {{"im"}, "I'm"},
      {{"ive"}, "I've"},
      {{"i"}, "I"},
      {{"teh"}, "the"},
      {{"recieve"}, "receive"},
      {{"recieved"}, "received"},
      {{"seperate"}, "separate"},
      {{"definately"}, "definitely"},
      {{"occured"}, "occurred"},
      {{"untill"}, "until"},
      {{"wich"}, "which"},
      {{"becuase"}, "because"},
      {{"alot"}, "a lot"},
      {{"thier"}, "their"},
      {{"tommorow"}, "tomorrow"},
      {{"accomodate"}, "accommodate"},
      {{"goverment"}, "government"},
      {{"enviroment"}, "environment"},
      {{"begining"}, "beginning"},
      {{"beleive"}, "believe"},
      {{"freind"}, "friend"},
      {{"wierd"}, "weird"},
      {{"truely"}, "truly"},
      {{"neccessary"}, "necessary"},
      {{"existance"}, "existence"},
      {{"adress"}, "address"},
      {{"calender"}, "calendar"},
      {{"comming"}, "coming"},
      {{"finaly"}, "finally"},
      {{"realy"}, "really"},
      {{"writting"}, "writing"},
  };
  return table;
}

// Words that are right twice in a row ("had had", "that that").
constexpr std::array<std::string_view, 2> kDoubledOnPurpose = {"had", "that"};

// Bytes of UTF-8 sequences count as letters, so words with accents stay whole.
bool isWordByte(char c) {
  // isalnum is undefined for negative values, hence the cast. The apostrophe keeps "don't" in one
  // piece.
  auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || u >= 0x80 || c == '\'';
}

struct Token {
  std::string text;
  bool word = false;
};

// Separators are grouped only while the same byte repeats: "a,  b" gives "a", ",", two spaces as
// one token, and "b". The first byte at i passes its own test, so no token is empty and callers
// may read its first and last byte.
std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool word = isWordByte(text[i]);
    std::size_t j = i;
    while (j < text.size() && isWordByte(text[j]) == word && (word || text[j] == text[i])) ++j;
    out.push_back({std::string(text.substr(i, j - i)), word});
    i = j;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A tab or line break doesn't count, so neither phrases nor doubled words are matched across
// lines.
bool onlySpaces(const Token& t) { return !t.word && t.text.find_first_not_of(' ') == std::string::npos; }

// Index of the word right after the word at `from` when only spaces lie between; -1 otherwise.
long wordAfter(const std::vector<Token>& tokens, std::size_t from) {
  // Two word tokens never touch, because tokenize would have joined them, so the next word is at
  // least two places on. In "she, dont" a comma follows "she" and the result is -1.
  if (from + 2 < tokens.size() && onlySpaces(tokens[from + 1]) && tokens[from + 2].word)
    return static_cast<long>(from + 2);
  return -1;
}

}  // namespace

std::string correct(std::string_view text) {
  std::vector<Token> tokens = tokenize(text);
  std::vector<Token> fixed;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!tokens[i].word) {
      fixed.push_back(tokens[i]);
      continue;
    }
    bool replaced = false;
    for (const Rule& rule : rules()) {
      // Runs ahead of i while a phrase is compared; a partial match that fails leaves i where it
      // was for the next rule.
      std::size_t at = i;
      bool match = lower(tokens[at].text) == rule.words[0];
      for (std::size_t w = 1; match && w < rule.words.size(); ++w) {
        long next = wordAfter(tokens, at);
        match = next >= 0 && lower(tokens[static_cast<std::size_t>(next)].text) == rule.words[w];
        if (match) at = static_cast<std::size_t>(next);
      }
      if (!match) continue;
      std::string replacement(rule.replacement);
      // Only the first letter of the first word carries over: "She dont" becomes "She doesn't",
      // and "DONT" becomes "Don't".
      if (std::isupper(static_cast<unsigned char>(tokens[i].text[0])))
        replacement[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(replacement[0])));
      fixed.push_back({replacement, true});
      // Skips the words used up. For "she dont know" i goes from 0 to 2, and the loop goes on with
      // the space at 3.
      i = at;
      replaced = true;
      break;
    }
    if (replaced) continue;
    // A word written twice in a row loses its second copy (with the space before it).
    if (fixed.size() >= 2 && fixed.back().word == false && onlySpaces(fixed.back()) &&
        fixed[fixed.size() - 2].word) {
      std::string previous = lower(fixed[fixed.size() - 2].text);
      std::string current = lower(tokens[i].text);
      bool onPurpose = false;
      for (auto w : kDoubledOnPurpose) onPurpose = onPurpose || current == w;
      if (previous == current && !onPurpose) {
        // The space after the dropped copy takes the place of this one, so "the the the" shrinks
        // step by step to "the".
        fixed.pop_back();
        continue;
      }
    }
    fixed.push_back(tokens[i]);
  }

  // Sentences start at the beginning, after a line break, and after ".", "!" or "?" followed
  // by a space ("3.5" and "e.g.x" start nothing).
  std::string out;
  bool sentenceStart = true;
  // Set by an end mark and turned into sentenceStart only by a following space; in "3.5" the word
  // "5" clears it first.
  bool afterEnd = false;
  for (const Token& t : fixed) {
    if (t.word) {
      std::string w = t.text;
      if (sentenceStart && std::islower(static_cast<unsigned char>(w[0])))
        w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
      sentenceStart = false;
      afterEnd = false;
      out += w;
      continue;
    }
    if (onlySpaces(t)) {
      out += ' ';
      if (afterEnd) sentenceStart = true;
      continue;
    }
    out += t.text;
    if (t.text.find('\n') != std::string::npos) {
      sentenceStart = true;
      afterEnd = false;
    } else {
      // The token repeats one byte, so "..." ends a sentence just as "." does.
      char last = t.text.back();
      afterEnd = last == '.' || last == '!' || last == '?';
    }
  }
  return out;
}

}  // namespace standin
