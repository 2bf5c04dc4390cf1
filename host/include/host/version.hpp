#pragma once
// The framework's own version, which pages read through the app module.
namespace host {
inline constexpr const char* framework_version = "0.1.0";
}  // namespace host
