#pragma once
// The update service's answer: a JSON release document naming the newest version, its notes, its
// publication date, the download location and the minisign signature of the file.
//   {"version": "0.17.0", "notes": "…", "pub_date": "2025-01-31T12:00:00Z",
//    "url": "https://…/Pelora-0.17.0-setup.exe", "signature": "<base64 of the .minisig file>"}
#include <optional>
#include <string_view>

#include "host/context.hpp"
#include "host/plugins/updater.hpp"

namespace host::updater {

// Semantic-version precedence: build metadata is ignored, a pre-release comes before its release,
// pre-release identifiers compare numerically when both are numbers. <0, 0 or >0.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// None when the document names no version newer than `current`. Addresses are checked with
// check_fetch_address.
Result<std::optional<Update>> parse_release_document(std::string_view body, const SemanticVersion& current,
                                                     bool allow_loopback_http);

}  // namespace host::updater
