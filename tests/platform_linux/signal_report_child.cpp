// Started by the program under test: writes its own blocked and ignored signal sets, as the kernel
// reports them, to the file named by PELORA_SIGNAL_REPORT.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main() {
  const char* out = std::getenv("PELORA_SIGNAL_REPORT");
  if (out == nullptr) return 2;
  std::ifstream status("/proc/self/status");
  std::string line;
  std::string report;
  while (std::getline(status, line)) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) report += line + "\n";
  }
  std::string partial = std::string(out) + ".partial";
  {
    std::ofstream file(partial);
    file << report;
  }
  return std::rename(partial.c_str(), out) == 0 ? 0 : 3;
}
