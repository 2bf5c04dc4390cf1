// The screen profiles a user can share with. The bit rate is the page's own business; the native
// start gets width, height and frame rate.

export const SCREEN_PROFILES = Object.freeze(
  [
    { id: 'screen-standard-1080p30', width: 1920, height: 1080, frameRate: 30, bitrateKbps: 2500 },
    { id: 'screen-smooth-1080p60', width: 1920, height: 1080, frameRate: 60, bitrateKbps: 6000 },
    { id: 'screen-ultra-4k30', width: 3840, height: 2160, frameRate: 30, bitrateKbps: 12000 },
  ].map((profile) => Object.freeze(profile)),
);

export const DEFAULT_SCREEN_PROFILE = SCREEN_PROFILES[0];

export function screenProfile(id) {
  return SCREEN_PROFILES.find((profile) => profile.id === id) ?? DEFAULT_SCREEN_PROFILE;
}
