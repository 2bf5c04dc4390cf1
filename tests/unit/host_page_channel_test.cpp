// What crosses between pages and the native side. Request bodies as the real engine delivers
// them: unread until the call is allowed, typed by their media type, and bounded in size and in
// nesting before any command sees them. Shared buffers: only for documents of the app origin.
#include <gtest/gtest.h>

#include "host/app.hpp"
#include "host/call_body.hpp"
#include "support/simulated_environment.hpp"

namespace {

using host::Bytes;
using host::Json;
using host::sim::SimRequestBody;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(MediaTypes, TypeAndSubtypeInAnyCaseParametersIgnored) {
  struct Case {
    const char* text;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"APPLICATION/JSON", true},
      {"Application/Json; charset=UTF-8", true},
      {"application/json ; charset=utf-8", true},
      {"  application/json", true},
      {"application/json;", true},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"application/x-json", false},
      {"application/ld+json", false},
      {"text/json", false},
      {"application/json x", false},
      {"application /json", false},
      {"application/", false},
      {"/json", false},
      {"application", false},
      {"", false},
      {"application/octet-stream", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host::is_json_content_type(c.text), c.json) << "'" << c.text << "'";
  EXPECT_FALSE(host::is_json_content_type(std::nullopt));

  auto parsed = host::parse_media_type("Text/HTML; charset=utf-8");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, "text");
  EXPECT_EQ(parsed->subtype, "html");
}

// The limits keep every command working: a share's largest file passes as a raw body.
static_assert(host::max_raw_call_body_bytes > 33'554'432 + 1);
static_assert(host::max_json_call_body_bytes < host::max_raw_call_body_bytes);

struct EngineCalls : ::testing::Test {
  pelora::testing::SimulatedEnvironment simulated;
  std::shared_ptr<host::sim::SimBackend> backend = simulated.backend;
  std::optional<host::App> app;
  int handled = 0;

  void SetUp() override {
    host::AppBuilder builder;
    builder.invoke_handler([this](host::Invoke& call) {
      if (call.command() == "answer") {
        answer_as(call, call.arg<std::string>("as").value_or(""));
        return true;
      }
      if (call.command() != "echo") return false;
      ++handled;
      // What commands do with their arguments: copy and write them out, recursively.
      if (const Json* json = call.json_body()) {
        Json copy = *json;
        call.resolve(Json{{"json", copy.dump()}});
      } else {
        call.resolve(Json{{"bytes", call.raw_body()->size()}});
      }
      return true;
    });
    builder.setup([](host::AppHandle& handle) -> host::Result<void> {
      auto window = host::WindowBuilder(handle, "main", host::WebviewUrl::app("/auth")).build();
      if (!window) return window.error();
      return {};
    });
    auto built = builder.build(host::AppContext{}, simulated.environment());
    ASSERT_TRUE(built.ok());
    app.emplace(std::move(*built));
    ASSERT_TRUE(app->start().ok());
  }

  // The same record, {"b": 1, "a": [{"d": 0, "c": 1}]}, answered each way a command can.
  static void answer_as(const host::Invoke& call, const std::string& how) {
    if (how == "value") return call.resolve(Json{{"b", 1}, {"a", Json::array({Json{{"d", 0}, {"c", 1}}})}});
    if (how == "ordered") {
      host::OrderedJson inner;
      inner["d"] = 0;
      inner["c"] = 1;
      host::OrderedJson record;
      record["b"] = 1;
      record["a"] = host::OrderedJson::array({inner});
      return call.resolve_ordered(record);
    }
    if (how == "text") return call.resolve_json_text(R"({"b":1,"a":[{"d":0,"c":1}]})");
    call.resolve_json_text(R"({"b":1,"a":)");
  }

  std::shared_ptr<host::sim::PageAnswer> post(std::shared_ptr<SimRequestBody> body, std::optional<std::string> type,
                                              const std::string& page = "pelora-app://localhost/auth") {
    host::Headers headers;
    if (type) headers.emplace_back("Content-Type", *type);
    return backend->window("main")->invoke_from(page, "echo", std::move(body), headers);
  }
  std::shared_ptr<host::sim::PageAnswer> post(const std::string& text, std::optional<std::string> type) {
    return post(std::make_shared<SimRequestBody>(bytes_of(text)), std::move(type));
  }
};

// The page reads an answer's text: a plain value's keys come sorted, an ordered record's in
// the order it was written, at every depth.
TEST_F(EngineCalls, AnswersReachThePageWithTheirKeysInTheOrderTheCommandGave) {
  struct Case {
    const char* how;
    bool ok;
    std::string text;
  } cases[] = {
      {"value", true, R"({"a":[{"c":1,"d":0}],"b":1})"},
      {"ordered", true, R"({"b":1,"a":[{"d":0,"c":1}]})"},
      {"text", true, R"({"b":1,"a":[{"d":0,"c":1}]})"},
      {"broken", false, R"("command answer answered with text that is not JSON")"},
  };
  for (const auto& c : cases) {
    auto answer = backend->window("main")->invoke("answer", Json{{"as", c.how}});
    ASSERT_TRUE(answer->done()) << c.how;
    EXPECT_EQ(answer->ok(), c.ok) << c.how;
    EXPECT_EQ(answer->text(), c.text) << c.how;
  }
}

TEST_F(EngineCalls, TheMediaTypeSaysJsonOrRawBytes) {
  struct Case {
    std::optional<std::string> type;
    std::string body;
    Json answer;
  } cases[] = {
      {"application/json", R"({"a":1})", Json{{"json", R"({"a":1})"}}},
      {"APPLICATION/JSON", R"({"a":1})", Json{{"json", R"({"a":1})"}}},
      {"application/json; charset=utf-8", "[1,2]", Json{{"json", "[1,2]"}}},
      {"application/json", "", Json{{"json", "{}"}}},
      {"application/jsonx", R"({"a":1})", Json{{"bytes", 7}}},
      {"application/octet-stream", R"({"a":1})", Json{{"bytes", 7}}},
      {std::nullopt, "abc", Json{{"bytes", 3}}},
  };
  for (const auto& c : cases) {
    auto answer = post(c.body, c.type);
    ASSERT_TRUE(answer->done()) << c.type.value_or("no type");
    EXPECT_TRUE(answer->ok()) << answer->value().dump();
    EXPECT_EQ(answer->value(), c.answer) << c.type.value_or("no type");
  }
}

TEST_F(EngineCalls, BadJsonAndDeepNestingAreRefusedBeforeAnyCommand) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"{\"a\":", "invalid args for command `echo`: the body is not JSON"},
      {std::string("{}\0trailing", 11), "invalid args for command `echo`: the body is not JSON"},
      {nested(host::max_json_call_depth + 1), "invalid args for command `echo`: the arguments are nested deeper than 128 levels"},
      {"{\"a\":" + nested(host::max_json_call_depth) + "}",
       "invalid args for command `echo`: the arguments are nested deeper than 128 levels"},
      {nested(100'000), "invalid args for command `echo`: the arguments are nested deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    auto answer = post(c.body, "application/json");
    ASSERT_TRUE(answer->done());
    EXPECT_FALSE(answer->ok());
    EXPECT_EQ(answer->value(), c.error) << c.body.substr(0, 40);
  }
  EXPECT_EQ(handled, 0);

  auto deepest = post(nested(host::max_json_call_depth), "application/json");
  EXPECT_TRUE(deepest->ok()) << deepest->value().dump();
  EXPECT_EQ(handled, 1);
}

TEST_F(EngineCalls, BodiesAreReadOnlyForAllowedCallsAndOnlyUpToTheirLimit) {
  // A refused page's body is never read, however large it says it is.
  auto refused_body = std::make_shared<SimRequestBody>(bytes_of("{}"));
  auto refused = post(refused_body, "application/json", "https://evil.example/");
  EXPECT_EQ(refused->value(), "Command echo not allowed by ACL");
  EXPECT_FALSE(refused_body->asked());

  auto json_body = std::make_shared<SimRequestBody>(bytes_of("{}"));
  EXPECT_TRUE(post(json_body, "application/json")->ok());
  EXPECT_EQ(json_body->asked(), host::max_json_call_body_bytes + 1);
  auto raw_body = std::make_shared<SimRequestBody>(Bytes{1});
  EXPECT_TRUE(post(raw_body, "application/octet-stream")->ok());
  EXPECT_EQ(raw_body->asked(), host::max_raw_call_body_bytes + 1);

  struct Case {
    std::size_t size;
    std::string type;
    std::string error;  // empty: the command runs
  } cases[] = {
      {host::max_json_call_body_bytes, "application/json", "invalid args for command `echo`: the body is not JSON"},
      {host::max_json_call_body_bytes + 1, "application/json",
       "invalid args for command `echo`: the body is larger than 16777216 bytes"},
      {host::max_raw_call_body_bytes, "application/octet-stream", ""},
      {host::max_raw_call_body_bytes + 1, "application/octet-stream",
       "invalid args for command `echo`: the body is larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    auto answer = post(std::make_shared<SimRequestBody>(Bytes(c.size, ' ')), c.type);
    EXPECT_EQ(answer->ok(), c.error.empty()) << c.size << " " << c.type;
    if (!c.error.empty()) {
      EXPECT_EQ(answer->value(), c.error) << c.size;
    }
  }
  // The largest JSON body that is still JSON.
  std::string padded = "[" + std::string(host::max_json_call_body_bytes - 2, ' ') + "]";
  EXPECT_TRUE(post(padded, "application/json")->ok());

  auto unreadable = std::make_shared<SimRequestBody>(Bytes{1});
  unreadable->fail_with("stream closed");
  EXPECT_EQ(post(unreadable, "application/octet-stream")->value(), "the call's body could not be read: stream closed");
}

// A body that says it is too large is refused by its word, before any of it is read; a length
// that is no unsigned decimal says nothing, and the read stays bounded.
TEST_F(EngineCalls, ABodyDeclaredTooLargeIsRefusedUnread) {
  struct Case {
    std::string type;
    std::string content_length;
    std::string error;  // empty: the body is read
  } cases[] = {
      {"application/octet-stream", "209715200", "invalid args for command `echo`: the body is larger than 67108864 bytes"},
      {"application/octet-stream", std::to_string(host::max_raw_call_body_bytes + 1),
       "invalid args for command `echo`: the body is larger than 67108864 bytes"},
      {"application/json", std::to_string(host::max_json_call_body_bytes + 1),
       "invalid args for command `echo`: the body is larger than 16777216 bytes"},
      {"application/octet-stream", "  99999999999999999999999999 ",
       "invalid args for command `echo`: the body is larger than 67108864 bytes"},
      {"application/octet-stream", std::to_string(host::max_raw_call_body_bytes), ""},
      {"application/json", "2", ""},
      {"application/octet-stream", "-1", ""},
      {"application/octet-stream", "1e9", ""},
      {"application/octet-stream", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_length);
    auto body = std::make_shared<SimRequestBody>(bytes_of("{}"));
    host::Headers headers{{"Content-Type", c.type}, {"content-length", c.content_length}};
    auto answer = backend->window("main")->invoke_from("pelora-app://localhost/auth", "echo", body, headers);
    ASSERT_TRUE(answer->done());
    EXPECT_EQ(answer->ok(), c.error.empty()) << answer->value().dump();
    if (!c.error.empty()) {
      EXPECT_EQ(answer->value(), c.error);
      EXPECT_FALSE(body->asked()) << "a byte of it was read";
    } else {
      EXPECT_EQ(body->asked(), host::call_body_read_limit(c.type == "application/json"));
    }
  }
}

TEST_F(EngineCalls, SharedBuffersReachOnlyDocumentsOfTheAppOrigin) {
  auto window = app->handle().get_window("main");
  ASSERT_TRUE(window);
  auto sim = backend->window("main");
  auto post = [&](std::uint8_t marker) {
    host::Result<void> outcome = host::Error{"no outcome"};
    window->post_shared_buffer(Bytes{marker}, "{}", [&](host::Result<void> posted) { outcome = std::move(posted); });
    return outcome;
  };

  ASSERT_TRUE(post(1).ok());
  ASSERT_TRUE(sim->navigate("https://evil.example/"));
  ASSERT_TRUE(post(2).ok());
  ASSERT_TRUE(sim->navigate("pelora-app://localhost.evil.example/"));
  ASSERT_TRUE(post(3).ok());
  ASSERT_TRUE(sim->navigate("pelora-app://localhost/auth"));
  ASSERT_TRUE(post(4).ok());

  std::vector<std::uint8_t> delivered;
  for (const auto& buffer : sim->shared_buffers()) delivered.push_back(buffer.bytes.at(0));
  EXPECT_EQ(delivered, (std::vector<std::uint8_t>{1, 4}));
}

}  // namespace
