/*
 * Turns source listings into picker sessions that a page can refer to by id, and resolves those
 * ids back to the identity seen at listing time. Listing again under the same session looks
 * sources up by identity, so an unchanged source keeps its id. Neither storing nor finding checks
 * a session's age, so the caller has to prune first for the time limit to count.
 */
#include "desktop_capture/desktop_capture_state.hpp"

#include <algorithm>

namespace pelora::desktop_capture {

std::size_t SourceIdentityHash::operator()(const SourceIdentity& identity) const {
  // Absent and present values hash apart, as they compare apart.
  std::size_t hash = std::hash<std::uintptr_t>{}(identity.handle);
  // Each value is mixed into the shifted hash so far, so the order of the fields matters and equal
  // values in different fields do not simply cancel out.
  auto mix = [&](std::size_t value) { hash ^= value + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2); };
  mix(static_cast<std::size_t>(identity.source_kind));
  // The added 1 keeps a present id whose hash is 0 from mixing in the same value as an absent one.
  mix(identity.process_id ? std::hash<std::uint32_t>{}(*identity.process_id) + 1 : 0);
  mix(identity.process_started_at ? std::hash<std::uint64_t>{}(*identity.process_started_at) + 1 : 0);
  return hash;
}

void prune_expired_picker_sessions(CaptureStateFields& state, host::SteadyTime now) {
  const auto ttl = std::chrono::seconds(PICKER_SESSION_TTL_SECS);
  // The limit is inclusive: a session listed 299 seconds ago stays, one listed exactly 300 seconds
  // ago goes.
  std::erase_if(state.pickers, [&](const auto& entry) { return now - entry.second.created_at >= ttl; });
}

DesktopCaptureSourceList store_picker_listing(CaptureStateFields& state,
                                              const std::optional<std::string>& requested_id,
                                              const std::vector<ListedSource>& listing,
                                              host::SteadyTime now, const MakeId& make_id) {
  std::string id;
  // An unknown or already pruned id is not adopted; the page has to go on with the id in the
  // reply.
  if (requested_id && state.pickers.contains(*requested_id)) id = *requested_id;
  else id = make_id();

  // Relisting a stored session replaces it and needs no room, so with 8 stored it evicts nothing;
  // only a ninth id does.
  if (!state.pickers.contains(id) && state.pickers.size() >= MAX_PICKER_SESSIONS) {
    auto oldest = std::min_element(state.pickers.begin(), state.pickers.end(), [](const auto& a, const auto& b) {
      return a.second.created_at < b.second.created_at;
    });
    state.pickers.erase(oldest);
  }

  std::unordered_map<SourceIdentity, std::string, SourceIdentityHash> old_ids;
  if (auto old = state.pickers.find(id); old != state.pickers.end()) {
    for (auto& [source_id, identity] : old->second.sources) old_ids.emplace(identity, source_id);
    // The old entry must go before the new one is stored, since `emplace` leaves an existing key
    // untouched. The identities were copied into `old_ids` and survive this.
    state.pickers.erase(old);
  }

  PickerSession session;
  session.created_at = now;
  DesktopCaptureSourceList reply;
  reply.picker_session_id = id;
  for (const auto& listed : listing) {
    SourceIdentity identity = listed.identity();
    std::string source_id;
    if (auto old = old_ids.find(identity); old != old_ids.end()) {
      source_id = std::move(old->second);
      // Each old id is given out once. If a listing holds the same identity twice, the second gets
      // a fresh id instead of colliding in `session.sources`.
      old_ids.erase(old);
    } else {
      source_id = make_id();
    }
    session.sources.emplace(source_id, identity);
    reply.sources.push_back(DesktopCaptureSource{source_id, listed.kind, listed.title, listed.application_name,
                                                 listed.primary, listed.audio_supported});
  }
  state.pickers.emplace(id, std::move(session));
  return reply;
}

std::optional<SourceIdentity> find_picker_source(const CaptureStateFields& state,
                                                 const std::string& picker_session_id,
                                                 const std::string& source_id) {
  auto session = state.pickers.find(picker_session_id);
  if (session == state.pickers.end()) return std::nullopt;
  auto source = session->second.sources.find(source_id);
  if (source == session->second.sources.end()) return std::nullopt;
  return source->second;
}

}  // namespace pelora::desktop_capture
