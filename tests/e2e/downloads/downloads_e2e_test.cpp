// Downloads and file sharing of the whole program on the real desktop: what the web client's
// page does (a download of data it holds, of a served file, of one that breaks off; a file shared
// as the raw body of a page call) and what lands in the user's folders.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/run.hpp"
#include "pelora/build_settings.hpp"
#include "support/desktop_driver.hpp"
#include "support/program_fixture.hpp"
#include "support/loopback_http.hpp"
#include "support/native_environment.hpp"

namespace {

using host::Json;
using pelora::e2e::Driver;
using namespace std::chrono_literals;

std::filesystem::path home() { return std::filesystem::path(g_get_home_dir()); }

// Sorted, because a directory is listed in no fixed order and the tests compare whole lists. A
// folder that cannot be opened gives an empty list, not an exception.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// rather than throws.
std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The record of events lives in the page, as window.__downloads: listen_for_downloads must run
// before the first click, and events_until_end then reads that array again and again.
class Downloads : public pelora::e2e::ProgramTest {
 protected:
  // The page's record of the download-state events, as the web client listens for them.
  void listen_for_downloads(Driver& driver) {
    auto listening = driver.run_js("main", R"(
        window.__downloads = [];
        window.__PELORA_IPC__.addEventListener('pelora://download-state', (e) => window.__downloads.push(e.payload));
        return true;)");
    // A failed ASSERT leaves only this helper. The calling test body goes on.
    ASSERT_TRUE(listening && (*listening)["ok"] == true) << (listening ? listening->dump() : "no answer");
  }

  // The events of the download whose first event named `file_name`, once one of them ends it.
  Json events_until_end(Driver& driver, const std::string& file_name) {
    // Polls up to 100 times with 100 ms between, so it waits at least ten seconds before giving
    // up. A page that does not answer ends the wait at once with a string in place of the array.
    Json seen;
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto all = driver.run_js("main", "return window.__downloads;");
      if (!all || (*all)["ok"] != true) return Json("no answer");
      std::string id;
      // Each round fetches the whole record again, so the matches are collected afresh; keeping
      // the old ones would count events twice.
      seen = Json::array();
      for (const auto& event : (*all)["value"]) {
        // The name only finds the id; from there on events are matched by id. Because the first
        // match wins, a second download announced under the same name would never be found, and
        // callers must ask for the name it was really given.
        if (id.empty() && event["fileName"] == file_name) id = event["id"];
        if (!id.empty() && event["id"] == id) seen.push_back(event);
      }
      if (!seen.empty() && seen.back()["status"] != "started") return seen;
      std::this_thread::sleep_for(100ms);
    }
    // Out of time: whatever was seen is returned, perhaps only the "started" event or nothing, and
    // the caller's check of the count fails with that list printed.
    return seen;
  }
};

TEST_F(Downloads, PageDownloadsLandInTheDownloadsFolder) {
  // Declared outside the lambda, so the server lives until run has returned.
  pelora::e2e::LoopbackHttpServer files({
      {"/files/report.pdf",
       {"application/pdf", "%PDF-1.4 served", "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"}},
      {"/files/broken.bin",
       {"application/octet-stream", std::string(4096, 'b'), "Content-Disposition: attachment; filename=\"broken.bin\"\r\n",
        1 << 20}},
  });
  const auto downloads = home() / "Downloads";
  int code = run([&, this](Driver& driver) {
    continue_to_main(driver);
    listen_for_downloads(driver);

    // Data the page holds, saved from an object address.
    auto blob = driver.run_js("main", R"(
        const a = document.createElement('a');
        a.href = URL.createObjectURL(new Blob(['notes from the page'], {type: 'text/plain'}));
        a.download = 'notes: draft?.txt';
        document.body.append(a);
        a.click();
        a.remove();
        return true;)");
    ASSERT_TRUE(blob && (*blob)["ok"] == true) << (blob ? blob->dump() : "no answer");
    // The colon and the question mark of 'notes: draft?.txt' each become an underscore, and the
    // events already carry that cleaned name, so the wait has to use it.
    auto notes = events_until_end(driver, "notes_ draft_.txt");
    // Exactly one start and one end: a further event for the same download, such as one for
    // progress, would fail the counts in this test.
    ASSERT_EQ(notes.size(), 2u) << notes.dump();
    EXPECT_EQ(notes[0]["status"], "started");
    EXPECT_TRUE(notes[0]["path"].is_null());
    EXPECT_EQ(notes[1]["status"], "finished") << notes.dump();
    EXPECT_EQ(notes[1]["path"], (downloads / "notes_ draft_.txt").string());
    EXPECT_EQ(contents(downloads / "notes_ draft_.txt"), "notes from the page");

    // A served file, twice: the second takes the next free name. (The page's own policy keeps
    // frames to the service's origin, which a loopback server is not: the link opens the
    // address itself, and the response's attachment turns that into a download.)
    auto open_served = [&](const std::string& path) {
      // Dumping the address as JSON gives a quoted and escaped string, which is also a valid
      // JavaScript literal.
      auto started = driver.run_js("main", "const a = document.createElement('a'); a.href = " +
                                               Json(files.url(path)).dump() +
                                               "; a.download = ''; document.body.append(a); a.click(); a.remove(); return true;");
      ASSERT_TRUE(started && (*started)["ok"] == true) << (started ? started->dump() : "no answer");
    };
    open_served("/files/report.pdf");
    auto report = events_until_end(driver, "report.pdf");
    ASSERT_EQ(report.size(), 2u) << report.dump();
    EXPECT_EQ(report[1]["status"], "finished") << report.dump();
    EXPECT_EQ(contents(downloads / "report.pdf"), "%PDF-1.4 served");
    // Clicked only after the first download has ended, so report.pdf is already on disk and its
    // name is taken.
    open_served("/files/report.pdf");
    // Two events under this name mean that the free name was chosen before "started" was sent, not
    // at the end.
    auto again = events_until_end(driver, "report (1).pdf");
    ASSERT_EQ(again.size(), 2u) << again.dump();
    EXPECT_EQ(again[1]["path"], (downloads / "report (1).pdf").string());
    EXPECT_EQ(contents(downloads / "report.pdf"), "%PDF-1.4 served") << "the first file was touched";

    // A server that breaks off: "failed", and nothing under the name, nor any part of it.
    open_served("/files/broken.bin");
    auto broken = events_until_end(driver, "broken.bin");
    ASSERT_EQ(broken.size(), 2u) << broken.dump();
    EXPECT_EQ(broken[0]["status"], "started");
    EXPECT_EQ(broken[1]["status"], "failed");
    EXPECT_TRUE(broken[1]["path"].is_null());
    // The whole folder is compared, so it has to be empty when the test starts. The space in
    // "report (1).pdf" sorts before the dot in "report.pdf".
    EXPECT_EQ(names_in(downloads), (std::vector<std::string>{"notes_ draft_.txt", "report (1).pdf", "report.pdf"}));
  });
  EXPECT_EQ(code, 0);
}

TEST_F(Downloads, ThirtyTwoMebibyteShareFromThePageAnswers) {
  int code = run([&, this](Driver& driver) {
    continue_to_main(driver);
    // The catch turns a refused call into an ordinary value with an error field, so the script
    // itself still succeeds and the test can read the reason.
    const char* share = R"(
        const body = new Uint8Array(SIZE);
        for (let i = 0; i < body.length; i += 4096) body[i] = i % 251;
        try {
          return {answer: await window.__PELORA_IPC__.post('desktop_share_file', body,
                                                           {'x-pelora-file-name': btoa('big share.bin')})};
        } catch (e) { return {error: e}; })";
    auto with_size = [&](std::size_t size) {
      std::string script = share;
      script.replace(script.find("SIZE"), 4, std::to_string(size));
      return driver.run_js("main", script, 60s);
    };
    // The limit is 32 * 1024 * 1024 = 33554432 bytes, and this is one byte more. It goes first so
    // that the single folder expected in the outbox afterwards also shows that the refused share
    // left nothing there.
    auto refused = with_size(33'554'433);
    ASSERT_TRUE(refused && (*refused)["ok"] == true) << (refused ? refused->dump() : "no answer");
    EXPECT_EQ((*refused)["value"]["error"], "share_failed") << refused->dump();

    auto shared = with_size(33'554'432);
    ASSERT_TRUE(shared && (*shared)["ok"] == true) << (shared ? shared->dump() : "no answer");
    EXPECT_EQ((*shared)["value"]["answer"], "opened") << shared->dump();

    // No portal on this desktop's bus: the application chooser shows the file.
    auto outbox = home() / ".local" / "share" / pelora::build::identifier / "share-outbox";
    auto folders = names_in(outbox);
    // The folder's name is not known beforehand, so it is taken from the listing; the count must
    // hold before folders[0] is read.
    ASSERT_EQ(folders.size(), 1u) << "the refused share wrote something, or the accepted one nothing";
    EXPECT_EQ(std::filesystem::file_size(outbox / folders[0] / "big share.bin"), 33'554'432u);
    auto shot = pelora::e2e::artifact_dir() / "downloads-share-chooser.png";
    EXPECT_TRUE(driver.screenshot(shot));
  });
  EXPECT_EQ(code, 0);
}

// A desktop portal of the test's own on the session bus: it records the file it was handed.
struct FakePortal {
  GDBusConnection* connection = nullptr;
  guint object = 0;
  // Guards both vectors: on_call fills them while the program's main loop dispatches, and the test
  // body reads them. An entry in opened and one in parents are added together, so equal indexes
  // belong to the same call.
  std::mutex mutex;
  std::vector<std::string> opened;  // the handed files' paths, as the descriptor names them
  std::vector<std::string> parents;

  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer self) {
    auto* portal = static_cast<FakePortal*>(self);
    if (std::string(method) != "OpenFile") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
      return;
    }
    const char* parent = nullptr;
    gint32 index = -1;
    GVariant* options = nullptr;
    // The parent string is borrowed from the parameters and must not be freed, while options is a
    // reference of its own and is released. The handle is an index into the message's descriptor
    // list, not a descriptor.
    g_variant_get(parameters, "(&sh@a{sv})", &parent, &index, &options);
    g_variant_unref(options);
    GUnixFDList* fds = g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
    std::string target;
    if (fds) {
      // The list hands out a duplicate, which this function has to close. The link under
      // /proc/self/fd gives the path behind it; if that fails, an empty path is recorded and the
      // call still counts.
      int fd = g_unix_fd_list_get(fds, index, nullptr);
      std::error_code ignored;
      target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored);
      ::close(fd);
    }
    {
      // Recorded before the reply is sent, so the entry is there by the time the share is
      // answered.
      std::lock_guard lock(portal->mutex);
      portal->opened.push_back(target);
      portal->parents.push_back(parent);
    }
    // The call returns a request's object path, but no Response signal follows it: the program has
    // to count the share as opened from this reply alone.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/1/t"));
  }

  // Returns false at the first step that fails; a connection made by then is left to the
  // destructor.
  bool start() {
    static const char* xml =
        "<node><interface name='org.freedesktop.portal.OpenURI'><method name='OpenFile'>"
        "<arg type='s' direction='in'/><arg type='h' direction='in'/><arg type='a{sv}' direction='in'/>"
        "<arg type='o' direction='out'/></method></interface></node>";
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return false;
    // A private connection instead of the process's shared one, so the destructor can close it
    // without cutting off other users of the bus.
    connection = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!connection) return false;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // Registered before the name is requested, so that whoever finds the name on the bus also
    // finds the object.
    object = g_dbus_connection_register_object(connection, "/org/freedesktop/portal/desktop", info->interfaces[0],
                                               &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GVariant* owned = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (!owned) return false;
    guint32 reply = 0;
    g_variant_get(owned, "(u)", &reply);
    g_variant_unref(owned);
    // If another portal already holds the name, the reply is not 1 and the test stops here instead
    // of watching a portal that gets no calls.
    return object != 0 && reply == 1;  // primary owner
  }
  ~FakePortal() {
    if (!connection) return;
    if (object) g_dbus_connection_unregister_object(connection, object);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};

TEST_F(Downloads, ShareGoesToTheDesktopPortalWhenOneAnswers) {
  int code = run([&, this](Driver& driver) {
    FakePortal portal;
    // No answer from the main thread counts as a failed start. The portal must own its name before
    // the page shares anything.
    ASSERT_TRUE(driver.on_main([&] { return portal.start(); }).value_or(false)) << "the test's portal did not start";
    continue_to_main(driver);
    // The name 'con' reaches the portal as "_con", as the path check below expects.
    auto shared = driver.run_js("main", R"(
        return await window.__PELORA_IPC__.post('desktop_share_file', new TextEncoder().encode('to the portal'),
                                                {'x-pelora-file-name': btoa('con')});)");
    ASSERT_TRUE(shared) << "no answer";
    EXPECT_EQ((*shared)["value"], "opened") << shared->dump();
    auto native_id = driver.on_main([&] { return driver.app().get_window("main")->native_id(); });
    std::lock_guard lock(portal.mutex);
    ASSERT_EQ(portal.opened.size(), 1u);
    EXPECT_TRUE(portal.opened[0].ends_with("/_con")) << portal.opened[0];
    EXPECT_EQ(contents(portal.opened[0]), "to the portal");
    char parent[32];
    // The window id in hexadecimal without leading zeros: 0x1400003 becomes "x11:1400003". Sixteen
    // digits at most, the prefix and the terminator take 21 of the 32 bytes.
    std::snprintf(parent, sizeof parent, "x11:%llx", static_cast<unsigned long long>(native_id.value_or(0)));
    EXPECT_EQ(portal.parents[0], parent);
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
