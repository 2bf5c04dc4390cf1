// The states the updater window is told: their JSON form, the size and progress texts, and
// delivery into the window's page.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "lib/updater_window_state.hpp"
#include "pelora/build_settings.hpp"
#include "support/update_flow_app.hpp"

namespace {

using pelora::UpdaterPhase;
using pelora::UpdaterWindowState;

std::string manual_url_json() { return std::string("\"https://") + pelora::build::product_site_host + "/desktop.html\""; }

TEST(UpdaterWindowState, JsonKeepsKeyOrderNullsAndShortestNumbers) {
  auto with_progress = [](double progress) {
    auto state = pelora::download_progress_state(0, std::nullopt);
    state.progress = progress;
    return state;
  };
  UpdaterWindowState escaped{UpdaterPhase::Retrying, "q\"b\\s", "tab\tnl\ncontrol\x01"};
  UpdaterWindowState not_utf8{UpdaterPhase::Retrying, "Повтор", "bad \xff byte"};
  struct Case {
    const char* name;
    UpdaterWindowState state;
    std::string expected;
  };
  const Case cases[] = {
      {"checking", pelora::checking_state(),
       "{\"phase\":\"checking\",\"title\":\"Проверяем обновления\",\"detail\":\"Сверяем установленную версию с "
       "последним desktop-релизом.\",\"progress\":null,\"retryInSeconds\":null,\"canContinue\":false,\"manualUrl\":" +
           manual_url_json() + "}"},
      {"up to date", pelora::up_to_date_state(),
       "{\"phase\":\"ready\",\"title\":\"Готово\",\"detail\":\"Установлена актуальная версия.\",\"progress\":100.0,"
       "\"retryInSeconds\":null,\"canContinue\":false,\"manualUrl\":" +
           manual_url_json() + "}"},
      {"retrying", pelora::retrying_state("x", 17, true),
       "{\"phase\":\"retrying\",\"title\":\"Повторная попытка\",\"detail\":\"x\",\"progress\":null,"
       "\"retryInSeconds\":17,\"canContinue\":true,\"manualUrl\":" +
           manual_url_json() + "}"},
      {"escapes", escaped,
       "{\"phase\":\"retrying\",\"title\":\"q\\\"b\\\\s\",\"detail\":\"tab\\tnl\\ncontrol\\u0001\",\"progress\":null,"
       "\"retryInSeconds\":null,\"canContinue\":false,\"manualUrl\":" +
           manual_url_json() + "}"},
      {"invalid UTF-8 replaced", not_utf8,
       "{\"phase\":\"retrying\",\"title\":\"Повтор\",\"detail\":\"bad \xef\xbf\xbd byte\",\"progress\":null,"
       "\"retryInSeconds\":null,\"canContinue\":false,\"manualUrl\":" +
           manual_url_json() + "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(pelora::updater_state_json(c.state), c.expected) << c.name;

  struct Number {
    double progress;
    const char* text;
  };
  const Number numbers[] = {
      {100.0, "100.0"},
      {0.0, "0.0"},
      {37.5, "37.5"},
      {100.0 / 3.0, "33.333333333333336"},
      // Shorter than what a Grisu2 printer gives (15.559650497240609): still reads back the same.
      {15.55965049724061, "15.55965049724061"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& n : numbers) {
    auto json = pelora::updater_state_json(with_progress(n.progress));
    EXPECT_NE(json.find(std::string("\"progress\":") + n.text + ",\"retryInSeconds\""), std::string::npos)
        << n.text << " in " << json;
  }
}

TEST(UpdaterWindowState, CatalogueOfStates) {
  struct Case {
    UpdaterWindowState state;
    const char* phase;
    const char* title;
    const char* detail;
    std::optional<double> progress;
  };
  const Case cases[] = {
      {pelora::checking_state(), "checking", "Проверяем обновления",
       "Сверяем установленную версию с последним desktop-релизом.", std::nullopt},
      {pelora::download_started_state("0.17.0"), "downloading", "Скачиваем обновление",
       "Найдена версия 0.17.0. Загружаем полный installer.", std::nullopt},
      {pelora::download_progress_state(512, 1024), "downloading", "Скачиваем обновление",
       "Загружено 512 Б из 1.0 КБ.", 50.0},
      {pelora::installing_state(), "installing", "Устанавливаем обновление",
       "Применяем installer. После установки Pelora перезапустится.", std::nullopt},
      {pelora::up_to_date_state(), "ready", "Готово", "Установлена актуальная версия.", 100.0},
      {pelora::installed_state(), "ready", "Готово", "Обновление установлено. Перезапускаем Pelora.", 100.0},
      {pelora::skipped_state(), "ready", "Открываем Pelora", "Обновление пропущено администратором этого запуска.",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pelora::updater_phase_text(c.state.phase), c.phase) << c.title;
    EXPECT_EQ(c.state.title, c.title);
    EXPECT_EQ(c.state.detail, c.detail);
    EXPECT_EQ(c.state.progress, c.progress) << c.detail;
    EXPECT_FALSE(c.state.retry_in_seconds.has_value()) << c.detail;
    EXPECT_FALSE(c.state.can_continue) << c.detail;
    EXPECT_EQ(c.state.manual_url, pelora::manual_download_url());
  }
}

TEST(UpdaterWindowState, ByteSizesRoundTiesToEven) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 Б"},
      {1023, "1023 Б"},
      {1024, "1.0 КБ"},
      {1280, "1.2 КБ"},  // 1.25 exactly: the tie goes to the even digit
      {1331, "1.3 КБ"},  // 1.2998046875
      {1536, "1.5 КБ"},
      {1792, "1.8 КБ"},  // 1.75 exactly
      {1'048'575, "1024.0 КБ"},
      {1'048'576, "1.0 МБ"},
      {1'310'720, "1.2 МБ"},  // 1.25 exactly
      {1'000'000'000, "953.7 МБ"},
      {1'073'741'824, "1024.0 МБ"},  // no larger unit
      {std::numeric_limits<std::uint64_t>::max(), "17592186044416.0 МБ"},
  };
  for (const auto& c : cases) EXPECT_EQ(pelora::format_byte_size(c.bytes), c.text) << c.bytes;
}

TEST(UpdaterWindowState, DownloadProgressTextAndPercent) {
  struct Case {
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
    const char* text;
    std::optional<double> percent;
  };
  const Case cases[] = {
      {5, std::nullopt, "Загружено 5 Б.", std::nullopt},
      {5, 0, "Загружено 5 Б.", std::nullopt},
      {512, 2048, "Загружено 512 Б из 2.0 КБ.", 25.0},
      {2048, 1024, "Загружено 2.0 КБ из 1.0 КБ.", 100.0},  // more than announced: clamped
      {0, 1024, "Загружено 0 Б из 1.0 КБ.", 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pelora::format_download_progress(c.downloaded, c.total), c.text);
    EXPECT_EQ(pelora::download_percent(c.downloaded, c.total), c.percent) << c.text;
    auto state = pelora::download_progress_state(c.downloaded, c.total);
    EXPECT_EQ(state.detail, c.text);
    EXPECT_EQ(state.progress, c.percent) << c.text;
  }
}

struct UpdaterStateDelivery : ::testing::Test {
  pelora::testing::UpdateFlowApp flow;
  host::AppHandle app = flow.handle();

  void push_from_worker(UpdaterWindowState state) {
    std::thread worker([&] { pelora::set_updater_window_state(app, std::move(state)); });
    worker.join();
  }
};

TEST_F(UpdaterStateDelivery, OneScriptPerStateIntoTheUpdaterWindowOnly) {
  ASSERT_TRUE(pelora::create_main_window(app).ok());
  auto main = flow.main_window();
  std::thread worker([&] {
    for (std::uint64_t r = 20; r > 0; --r) pelora::set_updater_window_state(app, pelora::retrying_state("x", r, false));
  });
  worker.join();
  EXPECT_TRUE(flow.updater_window->scripts().empty()) << "evaluated before the main thread ran";
  flow.backend->pump();

  auto scripts = flow.updater_window->scripts();
  ASSERT_EQ(scripts.size(), 20u);
  for (std::size_t i = 0; i < scripts.size(); ++i)
    EXPECT_EQ(scripts[i], "window.__peloraSetUpdaterState?.(" +
                              pelora::updater_state_json(pelora::retrying_state("x", 20 - i, false)) + ");");
  EXPECT_TRUE(main->scripts().empty());
}

TEST_F(UpdaterStateDelivery, EveryFailureOnTheWayIsDropped) {
  flow.updater_window->fail("eval");
  push_from_worker(pelora::checking_state());
  flow.backend->pump();
  EXPECT_TRUE(flow.updater_window->scripts().empty());

  ASSERT_TRUE(flow.updater_window->request_close());
  push_from_worker(pelora::checking_state());
  EXPECT_EQ(flow.backend->pump(), 1u);  // the push ran and found no window

  flow.backend->end_loop();
  push_from_worker(pelora::checking_state());
  EXPECT_EQ(flow.backend->pump(), 0u);
}

}  // namespace
