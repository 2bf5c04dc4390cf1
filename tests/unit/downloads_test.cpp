// Downloads of the main window on the simulated desktop: where each one is saved, which names it
// takes, and what the page hears.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/downloads.hpp"
#include "lib/windows.hpp"
#include "support/sim_program.hpp"

namespace {

using host::Json;
using host::sim::SimWindow;
using Operation = platform::sim::SimFileSystem::Operation;

const std::string event_prefix = "window.__PELORA_IPC__?.dispatchEvent?.(\"pelora://download-state\",";

struct Downloads : ::testing::Test {
  pelora::testing::SimProgram program;
  std::shared_ptr<SimWindow> main;
  std::filesystem::path folder = program.root / "Downloads";

  void SetUp() override {
    ASSERT_TRUE(program.start().ok()) << program.errors;
    auto handle = program.handle();
    ASSERT_TRUE(pelora::create_main_window(handle).ok());
    main = program.backend->window("main");
    ASSERT_TRUE(main);
  }

  // The download-state payloads the main page received, as sent (key order included).
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& script : main->scripts())
      if (script.starts_with(event_prefix)) out.push_back(script.substr(event_prefix.size(), script.size() - event_prefix.size() - 2));
    return out;
  }
  Json last_event() const {
    auto all = events();
    return all.empty() ? Json() : Json::parse(all.back());
  }

  struct Requested {
    bool allowed;
    std::filesystem::path destination;
  };
  // The page starts a download that the engine proposes to save at `proposed`.
  Requested request(const std::filesystem::path& proposed, const std::string& url = "https://files.example/report") {
    host::DownloadRequest download{url, proposed};
    bool allowed = main->request_download(download);
    return {allowed, download.destination};
  }

  void put_file(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
};

TEST_F(Downloads, StartedDownloadsReserveFreeNamesAndTellThePage) {
  auto first = request("/engine/proposes/report.pdf");
  auto second = request("/engine/proposes/report.pdf");
  EXPECT_TRUE(first.allowed);
  EXPECT_TRUE(second.allowed);
  EXPECT_EQ(first.destination, folder / "report.pdf");
  EXPECT_EQ(second.destination, folder / "report (1).pdf") << "the first name is reserved while its download runs";
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].starts_with("{\"id\":\"")) << sent[0];
  auto state = Json::parse(sent[1]);
  EXPECT_NE(sent[0].find(",\"fileName\":\"report.pdf\",\"status\":\"started\",\"path\":null}"), std::string::npos)
      << sent[0];
  EXPECT_EQ(state["fileName"], "report (1).pdf");
  EXPECT_EQ(state["status"], "started");
  EXPECT_TRUE(state.contains("path") && state["path"].is_null());
  EXPECT_NE(Json::parse(sent[0])["id"], state["id"]);
  EXPECT_EQ(state["id"].get<std::string>().size(), 36u);
}

TEST_F(Downloads, NamesOnDiskAreNeverOverwritten) {
  struct Case {
    std::vector<std::string> existing;
    std::string proposed;
    std::string saved_as;
  } cases[] = {
      {{"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
      {{"README"}, "README", "README (1)"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {{}, "con.txt", "_con.txt"},
      {{}, "a:b?.txt", "a_b_.txt"},
      {{"download"}, "", "download (1)"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(folder);
    for (const auto& name : c.existing) put_file(folder / name);
    auto requested = request(std::filesystem::path("/proposed") / c.proposed);
    EXPECT_TRUE(requested.allowed);
    EXPECT_EQ(requested.destination, folder / c.saved_as) << c.proposed;
    EXPECT_EQ(last_event()["fileName"], c.saved_as);
  }
}

TEST_F(Downloads, AProposedPathWithoutAUsableNameIsSavedAsDownload) {
  for (const char* proposed : {"", "/", "/folder/", "/folder/\xff\xfe.bin"}) {
    auto requested = request(proposed);
    EXPECT_TRUE(requested.allowed);
    EXPECT_EQ(requested.destination.filename(), "download") << proposed;
    main->finish_download({"https://files.example/report", requested.destination, false});
  }
  EXPECT_EQ(request("").destination.filename(), "download");
  EXPECT_EQ(request("").destination.filename(), "download (1)");
}

TEST_F(Downloads, LongNamesFitTheFileSystemWithTheirNumber) {
  std::string e_acute = "\u00E9", long_name;
  for (int i = 0; i < 170; ++i) long_name += e_acute;  // 340 bytes in 170 characters
  auto first = request("/p/" + long_name + ".pdf").destination;
  auto second = request("/p/" + long_name + ".pdf").destination;
  std::string kept_125, kept_123;
  for (int i = 0; i < 125; ++i) kept_125 += e_acute;
  for (int i = 0; i < 123; ++i) kept_123 += e_acute;
  EXPECT_EQ(first, folder / (kept_125 + ".pdf"));
  EXPECT_EQ(second, folder / (kept_123 + " (1).pdf"));
  // The real file system takes both.
  put_file(first);
  put_file(second);
  EXPECT_TRUE(std::filesystem::exists(first) && std::filesystem::exists(second));
}

TEST_F(Downloads, WithoutADownloadsFolderTheDownloadIsCancelledAndFails) {
  program.system.known_folders->fail_downloads = true;
  EXPECT_FALSE(request("/p/report.pdf").allowed);
  auto state = last_event();
  EXPECT_EQ(state["status"], "failed");
  EXPECT_EQ(state["fileName"], "report.pdf");
  EXPECT_TRUE(state["path"].is_null());
  EXPECT_EQ(state["id"].get<std::string>().size(), 36u);

  program.system.known_folders->fail_downloads = false;
  program.system.file_system->fail(Operation::CreateFolders, folder);
  EXPECT_FALSE(request("/p/con").allowed);
  EXPECT_EQ(last_event()["status"], "failed");
  EXPECT_EQ(last_event()["fileName"], "_con");
  EXPECT_EQ(events().size(), 2u) << "no started event for a cancelled download";
}

TEST_F(Downloads, FinishedDownloadsAreFoundByPathOrAddress) {
  auto report = request("/p/report.pdf", "https://files.example/report").destination;
  auto other = request("/p/other.bin", "https://files.example/other").destination;
  auto started = events();
  auto report_id = Json::parse(started[0])["id"];
  auto other_id = Json::parse(started[1])["id"];

  // The engine reports no path: the address finds the download, and the file is there.
  put_file(report);
  main->finish_download({"https://files.example/report", std::nullopt, true});
  auto state = last_event();
  EXPECT_EQ(state["id"], report_id);
  EXPECT_EQ(state["status"], "finished");
  EXPECT_EQ(state["fileName"], "report.pdf");
  EXPECT_EQ(state["path"], report.string());

  // Success with nothing at the path, or a folder there: failed, with a null path.
  std::filesystem::create_directories(other);
  main->finish_download({"https://elsewhere.example/", other, true});
  state = last_event();
  EXPECT_EQ(state["id"], other_id);
  EXPECT_EQ(state["status"], "failed");
  EXPECT_TRUE(state["path"].is_null());

  // Nothing pending any more: no event at all.
  auto count = events().size();
  main->finish_download({"https://files.example/report", report, true});
  EXPECT_EQ(events().size(), count);

  // A failed download and one whose file went missing.
  auto third = request("/p/third.txt", "https://files.example/third").destination;
  main->finish_download({"https://files.example/third", third, false});
  EXPECT_EQ(last_event()["status"], "failed");
  auto fourth = request("/p/fourth.txt", "https://files.example/fourth").destination;
  main->finish_download({"https://files.example/fourth", fourth, true});
  EXPECT_EQ(last_event()["status"], "failed");

  // Once finished, the name is free again when no file holds it.
  EXPECT_EQ(request("/p/third.txt").destination, folder / "third.txt");
}

TEST_F(Downloads, EachMainWindowHasARegistryOfItsOwn) {
  EXPECT_EQ(request("/p/report.pdf").destination, folder / "report.pdf");
  ASSERT_TRUE(main->destroy().ok());
  auto handle = program.handle();
  ASSERT_TRUE(pelora::create_main_window(handle).ok());
  main = program.backend->window("main");
  EXPECT_EQ(request("/p/report.pdf").destination, folder / "report.pdf") << "the old window's reservation is gone with its registry";
}

}  // namespace
