/*
 * Decides whether a release document offers something newer than the running version and, if so,
 * turns it into an Update. The version is read and compared first; the remaining fields are
 * examined only for a newer release. Versions are ordered by major, minor and patch number, then
 * by their pre-release identifiers. The signature is only carried along as text here, not
 * verified.
 */
#include "updater_release.hpp"

#include <charconv>

#include "host/json.hpp"
#include "updater_endpoint.hpp"

namespace host::updater {

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Gives -1, 0 or 1. Two numbers compare by value, a number comes before a word, and two words
// compare byte by byte: 9 < 10 < "alpha" < "beta".
int compare_identifier(std::string_view a, std::string_view b) {
  bool a_number = all_digits(a), b_number = all_digits(b);
  if (a_number && b_number) {
    // Leading zeros are not allowed in semantic versions, so length orders numbers of any size.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0);
  }
  if (a_number != b_number) return a_number ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_pre_release(std::string_view a, std::string_view b) {
  // An empty pre-release marks the finished release, which ranks above its pre-releases:
  // 1.0.0-rc.1 comes before 1.0.0.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  // Compares one dot-separated identifier per round and stops at the first difference. For "rc.2"
  // and "rc.10" the first round is equal and the second finds 2 < 10.
  while (true) {
    auto a_dot = a.find('.'), b_dot = b.find('.');
    int c = compare_identifier(a.substr(0, a_dot), b.substr(0, b_dot));
    if (c != 0) return c;
    if (a_dot == std::string_view::npos || b_dot == std::string_view::npos) {
      // The dots are equal here only when both texts have run out. Otherwise the shorter one comes
      // first: "alpha" before "alpha.1".
      if (a_dot == b_dot) return 0;
      return a_dot == std::string_view::npos ? -1 : 1;
    }
    a = a.substr(a_dot + 1);
    b = b.substr(b_dot + 1);
  }
}

Error document_error(const std::string& what) { return Error{"the release document " + what}; }

// An optional text field: absent or null is none.
Result<std::optional<std::string>> optional_text(const Json& document, const char* key) {
  auto it = document.find(key);
  if (it == document.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return document_error(std::string("has a \"") + key + "\" that is not a text");
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> required_text(const Json& document, const char* key) {
  auto value = optional_text(document, key);
  if (!value) return value.error();
  // Absent, null and empty all count as missing.
  if (!value->has_value() || (*value)->empty()) return document_error(std::string("has no \"") + key + "\"");
  return std::move(**value);
}

}  // namespace

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return compare_pre_release(a.pre_release, b.pre_release);
}

Result<std::optional<Update>> parse_release_document(std::string_view body, const SemanticVersion& current,
                                                     bool allow_loopback_http) {
  Json document = parse_json_text(body);
  if (document.is_discarded()) return document_error("is not valid JSON");
  if (!document.is_object()) return document_error("is not a JSON object");

  auto version_text = required_text(document, "version");
  if (!version_text) return version_text.error();
  // A view into version_text, which therefore stays unmoved and still supplies the text as written
  // for the error message.
  std::string_view written = *version_text;
  // Release tags are often written "v1.2.3".
  if (written.starts_with('v')) written.remove_prefix(1);
  auto version = parse_semantic_version(written);
  if (!version) return document_error("has a version that is not a semantic version: " + *version_text);
  // An equal or older version ends here, so a downgrade is not offered. Faults in the other fields
  // of such a document are not reported either.
  if (compare_versions(*version, current) <= 0) return std::optional<Update>();

  auto notes = optional_text(document, "notes");
  if (!notes) return notes.error();
  auto pub_date = optional_text(document, "pub_date");
  if (!pub_date) return pub_date.error();
  auto url = required_text(document, "url");
  if (!url) return url.error();
  // The address is checked before an Update exists, so one returned from here carries a location
  // that passed check_fetch_address.
  if (auto allowed = check_fetch_address(*url, allow_loopback_http); !allowed)
    return document_error("has a download location that cannot be used: " + allowed.message());
  auto signature = required_text(document, "signature");
  if (!signature) return signature.error();

  Update update;
  // Written out from the parsed version, so a tag "v0.17.0" is shown as "0.17.0".
  update.version = version->to_string();
  update.current_version = current.to_string();
  update.notes = std::move(*notes);
  update.pub_date = std::move(*pub_date);
  update.download_url = std::move(*url);
  update.signature = std::move(*signature);
  return std::optional<Update>(std::move(update));
}

}  // namespace host::updater
