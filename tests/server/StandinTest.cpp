// The stand-in server on its own: its command line, its two states, and answers in the shape
// the application and the extension's scripts read.
#include <future>

#include "ServerFixture.h"
#include "core/ModelServer.h"
#include "platform/net/URLSession.h"

namespace tessaly::testing {
namespace {
namespace net = platform::net;

struct Answer {
  int status = 0;
  std::string body;
  std::optional<std::string> contentType;
};

// A non-empty body makes the request a JSON POST. The status stays 0 when no HTTP response came,
// which SetUp takes as "not listening yet".
Answer fetch(int port, const std::string& path, const std::string& body = {}) {
  net::URLRequest request(modelserver::serverURL(port, path), 10);
  if (!body.empty()) {
    request.httpMethod = "POST";
    request.setValue("application/json", "Content-Type");
    request.httpBody = body;
  }
  // A std::promise cannot be copied, so the handler shares it through a pointer, which also keeps
  // it alive until the answer is set.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  net::URLSession::shared()
      ->dataTask(request,
                 [promise](std::string data, std::optional<net::HTTPURLResponse> response, auto) {
                   Answer a;
                   if (response) {
                     a.status = response->statusCode;
                     a.contentType = response->value("Content-Type");
                   }
                   a.body = std::move(data);
                   promise->set_value(std::move(a));
                 })
      ->resume();
  // Blocks this thread, so the handler has to run on another one.
  return future.get();
}

std::string chat(const std::string& text, bool stream = false) {
  pf::Object body{{"model", "x"},
                  {"messages", pf::Array{pf::Object{{"role", "system"}, {"content", "Correct it."}},
                                         pf::Object{{"role", "user"}, {"content", text}}}}};
  if (stream) body["stream"] = true;
  return *pf::serializeJSON(body);
}

class StandinTest : public ::testing::Test {
 protected:
  TempDir dir;
  int port = freePort();
  std::shared_ptr<pf::Process> server;
  // Members are initialised in the order declared, so dir has to stand above this path.
  fs::path loaded = dir.path() / "loaded";

  void SetUp() override {
    fs::create_symlink(standinProgram(), dir.path() / "llama-server");
    std::ofstream(dir.path() / "standin.conf")
        << "LLAMA_STANDIN_LOAD_SECONDS=0\nLLAMA_STANDIN_LOAD_UNTIL=" << loaded.string() << "\n";
    std::ofstream(dir.path() / "m.gguf") << modelBytes("m");
    server = pf::Process::make();
    server->executableURL = dir.path() / "llama-server";
    server->arguments = modelserver::serverArguments(dir.path() / "m.gguf", "the-alias", port);
    server->standardOutput = pf::StandardIO::nullDevice();
    ASSERT_TRUE(server->run());
    // A loading server answers 503, which already ends the wait; only status 0 is tried again.
    for (int i = 0; i < 1000 && fetch(port, "/health").status == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void TearDown() override {
    server->terminate();
    server->waitUntilExit();
  }
};

TEST_F(StandinTest, LoadsThenAnswersInTheOpenAIShape) {
  EXPECT_EQ(fetch(port, "/health").status, 503);
  EXPECT_EQ(fetch(port, "/v1/chat/completions", chat("x")).status, 503);
  std::ofstream(loaded).flush();
  Answer health;
  for (int i = 0; i < 1000 && (health = fetch(port, "/health")).status != 200; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(pf::parseJSON(health.body), pf::Value(pf::Object{{"status", "ok"}}));

  Answer a = fetch(port, "/v1/chat/completions", chat(modelserver::speedCheckUserContent()));
  ASSERT_EQ(a.status, 200);
  auto v = pf::parseJSON(a.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->string("object"), "chat.completion");
  // The request named the model "x"; the answer carries the alias from the command line.
  EXPECT_EQ(v->string("model"), "the-alias");
  const pf::Value& choice = v->find("choices")->asArray()->at(0);
  EXPECT_EQ(choice.string("finish_reason"), "stop");
  EXPECT_EQ(choice.find("message")->string("role"), "assistant");
  EXPECT_EQ(choice.find("message")->string("content"),
            "1. She doesn't like coffee in the morning.\n2. We were late for the meeting yesterday.\n"
            "3. The report has three main sections.\n4. He goes to the gym every day.\n"
            "5. They're going to send the files tomorrow.\n6. I have finished the presentation already.\n"
            "7. The children play in the garden after school.\n8. Can you lend me your charger?\n"
            "9. She is taller than her brother.\n10. Ich bin gestern nach Berlin gefahren.");
  EXPECT_TRUE(v->find("usage") && v->find("usage")->integer("total_tokens"));

  // The first row drops "teh" before "the", closes up the double space and capitalises both
  // sentences. The second shows that "that that" and the point in 3.14 are left alone.
  struct Correction {
    std::string text;
    std::string corrected;
  } corrections[] = {
      {"i think teh the plan is realy good.  it dont matter",
       "I think the plan is really good. It doesn't matter"},
      {"Pi is 3.14 and that that is fine", "Pi is 3.14 and that that is fine"},
      {"Nothing to fix here.", "Nothing to fix here."},
      {"", ""},
  };
  for (const auto& c : corrections) {
    auto answer = pf::parseJSON(fetch(port, "/v1/chat/completions", chat(c.text)).body);
    ASSERT_TRUE(answer) << c.text;
    EXPECT_EQ(answer->find("choices")->asArray()->at(0).find("message")->string("content"), c.corrected);
  }

  Answer streamed = fetch(port, "/v1/chat/completions", chat("she dont", true));
  EXPECT_EQ(streamed.contentType, "text/event-stream");
  // The end marker is 14 characters long, so finding it at size minus 14 means that nothing
  // follows it.
  EXPECT_EQ(streamed.body.rfind("data: [DONE]\n\n"), streamed.body.size() - 14) << streamed.body;
  // Skips the six characters of "data: " and stops at the blank line that ends the first event.
  auto firstChunk = pf::parseJSON(streamed.body.substr(6, streamed.body.find("\n\n") - 6));
  ASSERT_TRUE(firstChunk) << streamed.body;
  EXPECT_EQ(firstChunk->find("choices")->asArray()->at(0).find("delta")->string("content"), "She doesn't");

  EXPECT_EQ(fetch(port, "/v1/chat/completions", "{not json").status, 400);
  EXPECT_EQ(fetch(port, "/nowhere").status, 404);
}

TEST(StandinCommandLine, RefusesWhatItDoesNotKnow) {
  // An unknown option, a port that is no number, and no arguments at all: each has to end the
  // program with status 1 instead of starting a server.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--bogus"}, {"--port", "x", "-m", "m"}, {}}) {
    auto result = pf::runCommand(standinProgram(), args);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 1);
  }
}

}  // namespace
}  // namespace tessaly::testing
