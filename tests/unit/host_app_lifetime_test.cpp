// Tearing an application down while its tasks still run must free it and its backend.
#include <gtest/gtest.h>

#include "host/app.hpp"
#include "host/sim/sim_backend.hpp"
#include "platform/sim/sim_services.hpp"

namespace {

TEST(AppLifetime, ATaskWokenByShutdownCannotPostAndKeepTheApplicationAlive) {
  std::weak_ptr<host::AppShared> shared;
  std::weak_ptr<host::sim::SimBackend> weak_backend;
  host::Result<void> late_post;
  {
    auto backend = std::make_shared<host::sim::SimBackend>();
    auto clock = std::make_shared<host::FakeClock>();
    weak_backend = backend;
    host::Environment environment{backend, clock, platform::sim::SimServices("/tmp/unused").services()};
    auto built = host::AppBuilder().build(host::AppContext{}, environment);
    ASSERT_TRUE(built.ok());
    auto app = std::make_optional(std::move(*built));
    ASSERT_TRUE(app->start().ok());
    auto handle = app->handle();
    shared = handle.shared();
    handle.runtime().spawn([handle, &late_post] {
      (void)handle.runtime().sleep(std::chrono::hours(1));
      late_post = handle.run_on_main_thread([handle] {});
    });
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    handle = host::AppHandle();
    app.reset();  // wakes the sleeper and waits for it
  }
  EXPECT_FALSE(late_post.ok());
  EXPECT_TRUE(shared.expired());
  EXPECT_TRUE(weak_backend.expired());
}

TEST(AppLifetime, AWeakHandleReachesTheApplicationOnlyWhileItLives) {
  host::WeakAppHandle weak;
  std::weak_ptr<host::AppShared> shared;
  {
    auto backend = std::make_shared<host::sim::SimBackend>();
    host::Environment environment{backend, std::make_shared<host::FakeClock>(),
                                  platform::sim::SimServices("/tmp/unused").services()};
    auto built = host::AppBuilder().build(host::AppContext{}, environment);
    ASSERT_TRUE(built.ok());
    ASSERT_TRUE(built->start().ok());
    weak = built->handle().downgrade();
    shared = built->handle().shared();
    auto upgraded = weak.upgrade();
    ASSERT_TRUE(upgraded.has_value());
    EXPECT_EQ(upgraded->shared(), built->handle().shared());
  }
  EXPECT_TRUE(shared.expired());  // holding the weak handle kept nothing alive
  EXPECT_FALSE(weak.upgrade().has_value());
  EXPECT_FALSE(host::WeakAppHandle().upgrade().has_value());
}

}  // namespace
