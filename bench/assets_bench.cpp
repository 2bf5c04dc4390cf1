// Serving cost of the embedded assets: the streamed decode of a large script against a plain
// one-shot Brotli decode of the same stream, and what preparing an HTML page adds per request.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <chrono>
#include <random>

#include "asset_codec.hpp"
#include "host/asset_protocol.hpp"
#include "pelora/config/embedded_assets.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Minified-looking script text: identifiers, numbers and punctuation from a fixed seed, so that it
// compresses about as well as a real bundle does.
std::string script_text(std::size_t size) {
  std::mt19937 random(20240601);
  const char* words[] = {"function", "return", "const", "let", "this", "prototype", "length", "push", "map",
                         "filter", "Promise", "await", "async", "null", "undefined", "true", "false", "window"};
  std::string text;
  text.reserve(size + 64);
  while (text.size() < size) {
    switch (random() % 6) {
      case 0: text += words[random() % std::size(words)]; break;
      case 1: text += static_cast<char>('a' + random() % 26); text += std::to_string(random() % 1000); break;
      case 2: text += "(" + std::to_string(random() % 100000) + ")"; break;
      case 3: text += "=>{"; break;
      case 4: text += "};"; break;
      default: text += ".", text += static_cast<char>('A' + random() % 26); break;
    }
  }
  text.resize(size);
  return text;
}

struct LargeScript {
  std::string text = script_text(2 * 1024 * 1024);
  pelora::assets::Bytes stream = pelora::assets::compress_asset(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  pelora::config::EmbeddedAsset entry{"/assets/index.js", stream};
  pelora::config::EmbeddedAssetTable table{{std::span(&entry, 1), {}, {}}};

  static const LargeScript& get() {
    static const LargeScript instance;
    return instance;
  }
};

void plain_decode(const LargeScript& script, std::vector<std::uint8_t>& out) {
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(script.stream.size(), script.stream.data(), &size, out.data()) !=
      BROTLI_DECODER_RESULT_SUCCESS)
    std::abort();
}

void BM_PlainBrotliDecode(benchmark::State& state) {
  const auto& script = LargeScript::get();
  std::vector<std::uint8_t> out(script.text.size());
  for (auto _ : state) {
    plain_decode(script, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.text.size()));
}
BENCHMARK(BM_PlainBrotliDecode)->Unit(benchmark::kMillisecond);

void BM_FindAsset(benchmark::State& state) {
  const auto& script = LargeScript::get();
  for (auto _ : state) {
    auto bytes = script.table.find_asset("/assets/index.js");
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.text.size()));
}
BENCHMARK(BM_FindAsset)->Unit(benchmark::kMillisecond);

// Both in turn within each iteration, so that the ratio compares like with like.
void BM_FindAssetAgainstPlainDecode(benchmark::State& state) {
  const auto& script = LargeScript::get();
  std::vector<std::uint8_t> out(script.text.size());
  Clock::duration plain{}, streamed{};
  for (auto _ : state) {
    auto start = Clock::now();
    plain_decode(script, out);
    benchmark::DoNotOptimize(out.data());
    auto middle = Clock::now();
    auto bytes = script.table.find_asset("/assets/index.js");
    benchmark::DoNotOptimize(bytes->data());
    auto end = Clock::now();
    plain += middle - start;
    streamed += end - middle;
    state.SetIterationTime(std::chrono::duration<double>(end - middle).count());
  }
  state.counters["ratio_to_plain_decode"] = std::chrono::duration<double>(streamed).count() /
                                            std::chrono::duration<double>(plain).count();
}
BENCHMARK(BM_FindAssetAgainstPlainDecode)->UseManualTime()->Unit(benchmark::kMillisecond);

// A page like the application page, served under a full policy with 59 script hashes.
struct PageFixture {
  std::string page;
  pelora::assets::Bytes stream;
  std::vector<std::string> hash_storage;
  std::vector<std::string_view> hashes;
  std::string_view page_hash_storage[1];
  pelora::config::EmbeddedAsset entry;
  pelora::config::EmbeddedPageHashes page_hashes;
  host::AppContext context;

  PageFixture() {
    page = "<!DOCTYPE html><html lang=\"ru\"><head><meta charset=\"UTF-8\"><title>Pelora</title>"
           "<style nonce=\"__PELORA_STYLE_NONCE__\">" + std::string(1500, 'p') + "</style>"
           "<script type=\"module\" src=\"/assets/index.js\"></script>";
    for (int i = 0; i < 4; ++i) page += "<link rel=\"modulepreload\" href=\"/assets/chunk-" + std::to_string(i) + ".js\">";
    page += "<script type=\"application/ld+json\">{\"name\":\"Pelora\"}</script></head><body><div id=\"root\"></div></body></html>";
    stream = pelora::assets::compress_asset(std::span(reinterpret_cast<const std::uint8_t*>(page.data()), page.size()));
    for (int i = 0; i < 59; ++i) hash_storage.push_back(pelora::assets::sha256_source("script " + std::to_string(i)));
    for (const auto& hash : hash_storage) hashes.push_back(hash);
    page_hash_storage[0] = hash_storage[0];
    entry = {"/index.html", stream};
    page_hashes = {"/index.html", page_hash_storage};
    context.assets = std::make_shared<pelora::config::EmbeddedAssetTable>(
        pelora::config::EmbeddedAssetData{std::span(&entry, 1), hashes, std::span(&page_hashes, 1)});
    context.config.csp = {
        {"default-src", {"'self'"}},
        {"script-src", {"'self'", "'unsafe-inline'", "'wasm-unsafe-eval'"}},
        {"style-src", {"'self'", "'unsafe-inline'", "https://fonts.example"}},
        {"img-src", {"'self'", "http:", "https:", "data:", "blob:"}},
        {"media-src", {"'self'", "http:", "https:", "data:", "blob:"}},
        {"font-src", {"'self'", "data:", "https://fonts.example"}},
        {"connect-src", {"'self'", "http:", "https:", "ws:", "wss:"}},
        {"worker-src", {"'self'", "blob:"}},
        {"base-uri", {"'self'"}},
        {"form-action", {"'self'"}},
        {"frame-ancestors", {"'none'"}},
    };
  }
  static const PageFixture& get() {
    static const PageFixture instance;
    return instance;
  }
};

// The baseline: decoding the page alone.
void BM_DecodeHtmlPage(benchmark::State& state) {
  const auto& fixture = PageFixture::get();
  for (auto _ : state) {
    auto bytes = fixture.context.assets->find_asset("/index.html");
    benchmark::DoNotOptimize(bytes->data());
  }
}
BENCHMARK(BM_DecodeHtmlPage)->Unit(benchmark::kMicrosecond);

// A whole request for "/auth": candidate chain, decode, nonces, policy.
void BM_ServeHtmlPage(benchmark::State& state) {
  const auto& fixture = PageFixture::get();
  Clock::duration decode{}, serve{};
  for (auto _ : state) {
    auto start = Clock::now();
    auto bytes = fixture.context.assets->find_asset("/index.html");
    benchmark::DoNotOptimize(bytes->data());
    auto middle = Clock::now();
    auto response = host::serve_asset(fixture.context, "/auth");
    benchmark::DoNotOptimize(response.body.data());
    auto end = Clock::now();
    decode += middle - start;
    serve += end - middle;
    state.SetIterationTime(std::chrono::duration<double>(end - middle).count());
  }
  state.counters["ratio_to_decode"] =
      std::chrono::duration<double>(serve).count() / std::chrono::duration<double>(decode).count();
}
BENCHMARK(BM_ServeHtmlPage)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The preparation step on its own (nonces, policy text).
void BM_PrepareHtmlPage(benchmark::State& state) {
  const auto& fixture = PageFixture::get();
  auto page = fixture.context.assets->find_asset("/index.html").value();
  auto hashes = fixture.context.assets->page_script_hashes("/index.html");
  for (auto _ : state) {
    auto prepared = host::prepare_html_page(fixture.context.config, page, hashes);
    benchmark::DoNotOptimize(prepared.policy.data());
  }
}
BENCHMARK(BM_PrepareHtmlPage)->Unit(benchmark::kMicrosecond);

}  // namespace
