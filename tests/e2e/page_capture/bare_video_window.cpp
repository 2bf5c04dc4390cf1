// The baseline of the page's frame rates: a bare WebKitGTK window with the engine settings the
// program gives its web views (media streams, WebRTC, the engine feature behind which workers get
// VideoTrackGenerator, autoplay allowed) and nothing else of the program. A worker's generator is
// fed BGRA frames of the given size at the given rate; the page shows the track in a <video> at
// the stand-in page's live-view size and counts the frames it shows (requestVideoFrameCallback).
//   bare_video_window WIDTH HEIGHT FPS [SECONDS] [--window WxH] [--policy never|always|on-demand]
//                     [--feature IDENTIFIER=0|1]... [--rgba] [--app-paintable] [--single-buffered]
//   bare_video_window --idle
// The options are there to compare set-ups of the engine against its defaults. --idle shows the
// page and measures nothing, until it is ended: the baseline of a start and of a window at rest;
// its window shows once the page has loaded, as the program's do.
// Prints one JSON line: {"shown": frames shown per second, "produced": frames written per second,
// "played": frames the media player counts per second (getVideoPlaybackQuality)}.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

namespace {

constexpr const char* PAGE = R"(<!doctype html><meta charset="utf-8">
<style>html, body { margin: 0; background: #111214; } video { width: 324px; height: 182px; margin: 24px; }</style>
<video muted autoplay playsinline></video>
<script>
const worker = `
  let writer = null, writing = false, produced = 0;
  self.onmessage = (event) => {
    const { width, height, fps } = event.data;
    const generator = new VideoTrackGenerator();
    writer = generator.writable.getWriter();
    self.postMessage({ track: generator.track }, [generator.track]);
    const pixels = new Uint8Array(width * height * 4);
    const interval = 1000 / fps;
    let next = performance.now();
    const tick = () => {
      // A band that moves, so that every frame differs from the one before.
      pixels.fill(0x40);
      const row = (produced * 8) % height;
      pixels.fill(0xe0, row * width * 4, Math.min(height, row + 8) * width * 4);
      if (!writing) {
        const frame = new VideoFrame(pixels, { format: 'BGRA', codedWidth: width, codedHeight: height,
                                               timestamp: Math.round(performance.now() * 1000) });
        writing = true;
        writer.write(frame).finally(() => { frame.close(); writing = false; });
        produced++;
      }
      // A late tick does not make up for the frames it missed: the rate stays at most fps.
      next = Math.max(next + interval, performance.now() - interval);
      setTimeout(tick, Math.max(0, next - performance.now()));
    };
    tick();
    setInterval(() => self.postMessage({ produced }), 250);
  };`;
window.measure = (width, height, fps, seconds) => new Promise((resolve, reject) => {
  const video = document.querySelector('video');
  const generator = new Worker(URL.createObjectURL(new Blob([worker], { type: 'text/javascript' })));
  let produced = 0;
  generator.onerror = (event) => reject(new Error('worker: ' + event.message));
  generator.onmessage = (event) => {
    if (event.data.produced !== undefined) { produced = event.data.produced; return; }
    video.srcObject = new MediaStream([event.data.track]);
    // The first second warms the pipeline up, as in the program's scenarios.
    setTimeout(() => {
      let shown = 0;
      const count = () => { shown++; video.requestVideoFrameCallback(count); };
      video.requestVideoFrameCallback(count);
      const begin = performance.now(), producedBefore = produced;
      const decoded = () => video.getVideoPlaybackQuality?.().totalVideoFrames ?? 0;
      const decodedBefore = decoded();
      setTimeout(() => {
        const elapsed = (performance.now() - begin) / 1000;
        resolve(JSON.stringify({ shown: shown / elapsed, produced: (produced - producedBefore) / elapsed,
                                 played: (decoded() - decodedBefore) / elapsed }));
      }, seconds * 1000);
    }, 1000);
  };
  generator.postMessage({ width, height, fps });
});
</script>)";

// Engine features are named by identifier, as the program enables them.
void set_engine_feature(WebKitSettings* settings, std::string_view identifier, bool enabled) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  bool found = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (identifier == webkit_feature_get_identifier(feature)) {
      webkit_settings_set_feature_enabled(settings, feature, enabled);
      found = true;
    }
  }
  webkit_feature_list_unref(features);
  if (!found) std::fprintf(stderr, "bare_video_window: the engine has no feature %.*s\n", static_cast<int>(identifier.size()), identifier.data());
}

struct Run {
  WebKitWebView* view = nullptr;
  std::string call;
  int exit_code = 1;
};

void measured(GObject* source, GAsyncResult* result, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    std::printf("%s\n", text);
    g_free(text);
    run.exit_code = 0;
  } else {
    std::fprintf(stderr, "bare_video_window: %s\n", error != nullptr ? error->message : "no answer from the page");
  }
  g_clear_error(&error);
  if (value != nullptr) g_object_unref(value);
  gtk_main_quit();
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto& run = *static_cast<Run*>(data);
  webkit_web_view_call_async_javascript_function(view, run.call.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 measured, &run);
}

}  // namespace

int main(int argc, char** argv) {
  const bool idle = argc == 2 && std::string_view(argv[1]) == "--idle";
  if (argc < 4 && !idle) {
    std::fprintf(stderr, "usage: bare_video_window WIDTH HEIGHT FPS [SECONDS] [--window WxH]\n");
    return 2;
  }
  int window_width = 1280, window_height = 820;  // the program's main window
  int seconds = 5;
  bool rgba = false, app_paintable = false, single_buffered = false;
  std::optional<WebKitHardwareAccelerationPolicy> policy;
  std::vector<std::pair<std::string, bool>> features{{"MediaStreamTrackProcessing", true}};
  for (int i = idle ? argc : 4; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--window" && i + 1 < argc) {
      std::sscanf(argv[++i], "%dx%d", &window_width, &window_height);
    } else if (arg == "--policy" && i + 1 < argc) {
      std::string_view value = argv[++i];
      policy = value == "never" ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                : value == "always" ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                    : WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
    } else if (arg == "--feature" && i + 1 < argc) {
      std::string_view value = argv[++i];
      auto equals = value.find('=');
      features.emplace_back(std::string(value.substr(0, equals)), equals == std::string_view::npos || value.substr(equals + 1) != "0");
    } else if (arg == "--single-buffered") {
      single_buffered = true;
    } else if (arg == "--rgba") {
      rgba = true;
    } else if (arg == "--app-paintable") {
      app_paintable = true;
    } else {
      seconds = std::atoi(argv[i]);
    }
  }
  g_setenv("NO_AT_BRIDGE", "1", TRUE);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bare_video_window: no display\n");
    return 2;
  }
  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "enable-media-stream", TRUE, "enable-webrtc", TRUE, nullptr);
  for (const auto& [identifier, enabled] : features) set_engine_feature(settings, identifier, enabled);
  if (policy) webkit_settings_set_hardware_acceleration_policy(settings, *policy);
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(settings);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare video window");
  gtk_window_set_default_size(GTK_WINDOW(window), window_width, window_height);
  // The web view covers the whole window: the window need not paint a background under it.
  if (app_paintable) gtk_widget_set_app_paintable(window, TRUE);
  if (rgba) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, visual);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  if (single_buffered) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_set_double_buffered(window, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  if (idle) {
    // As the program shows its windows: once the page has loaded, so that no empty window flashes.
    gtk_widget_show(GTK_WIDGET(view));
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer shown) {
      if (event == WEBKIT_LOAD_FINISHED) gtk_widget_show(GTK_WIDGET(shown));
    }), window);
    webkit_web_view_load_html(view, PAGE, "http://localhost/");
    gtk_main();
    return 0;
  }
  gtk_widget_show_all(window);
  Run run;
  run.view = view;
  run.call = "return await measure(" + std::string(argv[1]) + ", " + argv[2] + ", " + argv[3] + ", " +
             std::to_string(seconds) + ");";
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), &run);
  webkit_web_view_load_html(view, PAGE, "http://localhost/");
  // Never longer than the measurement and a generous start.
  g_timeout_add_seconds(static_cast<guint>(seconds + 40), [](gpointer) -> gboolean {
    std::fprintf(stderr, "bare_video_window: no measurement in time\n");
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  gtk_widget_destroy(window);
  return run.exit_code;
}
