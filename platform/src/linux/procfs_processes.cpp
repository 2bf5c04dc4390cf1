// Processes from procfs. A process is listed under the file name of its executable
// (/proc/<pid>/exe): the kernel's own name for it (comm) is cut to 15 bytes and set by the
// process itself. Processes whose executable cannot be read (kernel threads, other users'
// processes) are not listed: nothing trustworthy names them.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/linux/linux_forms.hpp"

namespace platform::linux_forms {

namespace {

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t pid = 0;
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return pid;
}

std::optional<std::string> read_link(const char* path) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path, target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= 1 << 20) return std::nullopt;
    target.resize(target.size() * 2);
  }
}

// A small procfs file in one read (procfs gives such files whole).
std::optional<std::string> read_small_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return content;
    }
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > 1 << 20) {
      ::close(fd);
      return std::nullopt;
    }
  }
}

std::string proc_path(std::uint32_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// A link to a file that was replaced or removed reads with this suffix.
constexpr std::string_view deleted_suffix = " (deleted)";

class ProcfsProcesses final : public Processes {
 public:
  std::optional<std::vector<ProcessSnapshotEntry>> snapshot() override {
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    std::vector<ProcessSnapshotEntry> entries;
    std::string link;
    while (dirent* entry = ::readdir(proc)) {
      auto pid = parse_pid(entry->d_name);
      if (!pid) continue;
      link.assign("/proc/").append(entry->d_name).append("/exe");
      auto target = read_link(link.c_str());
      if (!target || target->empty()) continue;
      std::string_view path = *target;
      if (path.ends_with(deleted_suffix)) path.remove_suffix(deleted_suffix.size());
      auto slash = path.rfind('/');
      std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
      if (name.empty()) continue;
      entries.push_back({*pid, std::string(name)});
    }
    ::closedir(proc);
    return entries;
  }

  std::optional<std::filesystem::path> process_image_path(std::uint32_t pid) override {
    if (pid == 0) return std::nullopt;
    auto target = read_link(proc_path(pid, "exe").c_str());
    if (!target || target->empty()) return std::nullopt;
    return std::filesystem::path(std::move(*target));
  }

  std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid) override {
    if (pid == 0) return std::nullopt;
    auto boot = boot_time();
    auto stat = read_small_file(proc_path(pid, "stat").c_str());
    if (!boot || !stat) return std::nullopt;
    // The name in parentheses may hold anything, ")" and spaces included: fields are counted
    // from the last ")". The start time is field 22; field 3 follows the name.
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    std::string_view field;
    for (int index = 3; index <= 22; ++index) {
      auto begin = rest.find_first_not_of(' ');
      if (begin == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(begin);
      auto end = rest.find(' ');
      field = rest.substr(0, end);
      rest.remove_prefix(field.size());
    }
    std::uint64_t ticks = 0;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
    const auto per_second = static_cast<std::uint64_t>(ticks_per_second_);
    std::chrono::nanoseconds since_boot = std::chrono::seconds(ticks / per_second) +
                                          std::chrono::nanoseconds((ticks % per_second) * 1'000'000'000 / per_second);
    return *boot + std::chrono::duration_cast<std::chrono::system_clock::duration>(since_boot);
  }

 private:
  // Read once: the kernel derives it from the wall clock each time, so later reads can differ by
  // a second after the clock was set, and start times must not change between two calls.
  std::optional<std::chrono::system_clock::time_point> boot_time() {
    std::call_once(boot_once_, [this] {
      auto stat = read_small_file("/proc/stat");
      if (!stat) return;
      auto at = stat->find("\nbtime ");
      if (at == std::string::npos) return;
      std::string_view text = std::string_view(*stat).substr(at + 7);
      std::int64_t seconds = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      if (error != std::errc()) return;
      boot_ = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    });
    return boot_;
  }

  long ticks_per_second_ = [] {
    long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks > 0 ? ticks : 100;
  }();
  std::once_flag boot_once_;
  std::optional<std::chrono::system_clock::time_point> boot_;
};

}  // namespace

std::shared_ptr<Processes> procfs_processes() {
  static const auto shared = std::make_shared<ProcfsProcesses>();
  return shared;
}

}  // namespace platform::linux_forms
