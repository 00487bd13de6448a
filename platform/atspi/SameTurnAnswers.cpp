#include "platform/atspi/SameTurnAnswers.h"

#include <string>
#include <unordered_map>

#include "platform/foundation/MainLoop.h"

namespace platform::atspi {

namespace {

// Past this many answers in one stretch the memory starts again (it is only a cache).
constexpr std::size_t kAnswersPerStretch = 4096;

struct Key {
  Question::Kind kind;
  ax::AXUIElement element;
  std::string name;
  std::int64_t first, second;
  friend bool operator==(const Key&, const Key&) = default;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    std::size_t h = k.element.hash();
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(static_cast<std::size_t>(k.kind));
    mix(std::hash<std::string>()(k.name));
    mix(std::hash<std::int64_t>()(k.first));
    mix(std::hash<std::int64_t>()(k.second));
    return h;
  }
};

// Read and written only on the main loop's thread (a stretch of zero is any other thread).
struct Kept {
  std::uint64_t stretch = 0;
  std::unordered_map<Key, Answer, KeyHash> answers;
};

Kept& kept() {
  static auto* k = new Kept;
  return *k;
}

Key keyOf(const Question& q) { return Key{q.kind, q.element, std::string(q.name), q.first, q.second}; }

// The answers of the present stretch; null when nothing may be kept here.
std::unordered_map<Key, Answer, KeyHash>* present() {
  auto now = foundation::MainLoop::stretch();
  if (now == 0) return nullptr;
  auto& k = kept();
  if (k.stretch != now) {
    k.answers.clear();
    k.stretch = now;
  }
  return &k.answers;
}

}  // namespace

std::optional<Answer> answeredBefore(const Question& q) {
  auto* answers = present();
  if (!answers) return std::nullopt;
  auto it = answers->find(keyOf(q));
  if (it == answers->end()) return std::nullopt;
  return it->second;
}

void answered(const Question& q, const Answer& a) {
  auto* answers = present();
  if (!answers) return;
  if (answers->size() >= kAnswersPerStretch) answers->clear();
  answers->insert_or_assign(keyOf(q), a);
}

std::optional<Question> parameterizedQuestion(const ax::AXUIElement& element, std::string_view name,
                                              const ax::Value& p) {
  Question q{Question::Kind::parameterized, element, name, 0, 0};
  if (auto r = p.range()) {
    q.first = r->location;
    q.second = r->length;
    return q;
  }
  if (auto i = p.integer()) {
    q.first = *i;
    q.second = INT64_MIN;  // no range has that length
    return q;
  }
  return std::nullopt;
}

void forgetAnswers() {
  // Texts kept for the stretch (TextQueries) go with it.
  foundation::MainLoop::endStretch();
}

}  // namespace platform::atspi
