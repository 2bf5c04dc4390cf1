#pragma once
// A real GTK window with one WebKit web view in a context of its own, for tests and benchmarks
// of the Linux backend's engine pieces. Every wait runs the main loop and has a deadline.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace pelora::testing {

// Opens the display once; false when there is none (the caller skips).
inline bool open_display() {
  static const bool opened = [] {
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return opened;
}

// Runs the main loop until `done` or the deadline; returns `done()`.
inline bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A ticker keeps a blocking iteration from sleeping past the deadline.
  guint ticker = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(ticker);
  return done();
}

class WebViewHarness {
 public:
  // `prepare` runs on the new context before anything loads in it.
  explicit WebViewHarness(const std::function<void(WebKitWebContext*)>& prepare = {}) {
    context_ = webkit_web_context_new();
    // The shared-buffer receiver serves one origin, the program's; here that of load_html's pages.
    webkit_web_context_set_web_extensions_initialization_user_data(context_, g_variant_new_string("http://localhost"));
    if (prepare) prepare(context_);
    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_context(context_)));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 320, 240);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED) ++static_cast<WebViewHarness*>(self)->loads_finished_;
                     }),
                     this);
  }

  ~WebViewHarness() {
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
    g_object_unref(view_);
    g_object_unref(context_);
  }

  WebViewHarness(const WebViewHarness&) = delete;
  WebViewHarness& operator=(const WebViewHarness&) = delete;

  WebKitWebView* view() const { return view_; }
  WebKitWebContext* context() const { return context_; }

  // Loads `html` as a page of `base_uri` and waits until it has finished loading.
  bool load_html(const std::string& html, const std::string& base_uri = "http://localhost/",
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    int before = loads_finished_;
    webkit_web_view_load_html(view_, html.c_str(), base_uri.c_str());
    return run_until([&] { return loads_finished_ > before; }, timeout);
  }

  // Evaluates `expression` in the page and gives JSON.stringify of its value (promises are
  // awaited); none on a script error or time-out.
  std::optional<std::string> eval_json(const std::string& expression,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    struct Outcome {
      bool done = false;
      std::optional<std::string> json;
    };
    auto* outcome = new Outcome;
    std::string body = "return JSON.stringify(await (async () => (" + expression + "))());";
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) {
            if (jsc_value_is_string(value)) {
              char* text = jsc_value_to_string(value);
              out->json = text;
              g_free(text);
            }
            g_object_unref(value);
          } else {
            g_printerr("script failed: %s\n", error != nullptr ? error->message : "?");
            g_clear_error(&error);
          }
          out->done = true;
        },
        outcome);
    if (!run_until([&] { return outcome->done; }, timeout)) return std::nullopt;  // the callback keeps it
    auto json = outcome->json;
    delete outcome;
    return json;
  }

 private:
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  int loads_finished_ = 0;
};

}  // namespace pelora::testing
