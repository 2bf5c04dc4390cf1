// Turns a binary file into a C++ source that defines it as a constant byte array:
//   embed_file <input> <output.cpp> <symbol>
// The symbol is declared by the consumer as
//   extern const unsigned char symbol[]; extern const std::size_t symbol_size;
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: embed_file <input> <output.cpp> <symbol>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "embed_file: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string symbol = argv[3];
  std::string out = "#include <cstddef>\n";
  out += "extern const unsigned char " + symbol + "[];\nextern const std::size_t " + symbol + "_size;\n";
  out += "alignas(16) const unsigned char " + symbol + "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out += "\n";
    out += std::to_string(bytes[i]) + ",";
  }
  if (bytes.empty()) out += "0";
  out += "\n};\nconst std::size_t " + symbol + "_size = " + std::to_string(bytes.size()) + ";\n";
  std::ofstream file(argv[2], std::ios::binary);
  file << out;
  return file ? 0 : 1;
}
