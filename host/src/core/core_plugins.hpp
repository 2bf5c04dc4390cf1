#pragma once
// The framework's own modules (app, event, window, …), served as plugins under their module name.
namespace host {
struct AppShared;
// Registers every core module; called once when the application is built.
void register_core_plugins(AppShared& app);
}  // namespace host
