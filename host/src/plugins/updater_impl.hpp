#pragma once
// The updater made from the plugin configuration. Private to the updater plugin.
#include <memory>

#include "host/plugins/updater.hpp"

namespace host::updater {

// The configuration is app.context().config.plugins["updater"]:
//   {"endpoints": ["https://…/{{target}}/{{arch}}/{{current_version}}"], "pubkey": "<base64>",
//    "windows": {"installMode": "passive" | "basicUi" | "quiet"}}
// The settings' pubkey replaces the configured one.
Result<std::unique_ptr<Updater>> make_updater(const AppHandle& app, const UpdaterSettings& settings);

}  // namespace host::updater
