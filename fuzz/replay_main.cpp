// Runs a fuzz target's input function over its kept inputs without libFuzzer, so that the seeds and
// the regression inputs run in every ordinary build (and its sanitizer builds) as a unit test.
// Usage: fuzz_NAME_replay FUZZ_DIR NAME   (runs FUZZ_DIR/corpus/NAME and FUZZ_DIR/regression/NAME)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FUZZ_DIR NAME\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const std::string name = argv[2];
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  std::vector<fs::path> inputs;
  for (const char* kind : {"corpus", "regression"}) {
    const fs::path dir = root / kind / name;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  // No seeds means a wrong path, not a pass.
  if (inputs.empty()) {
    std::fprintf(stderr, "%s: no inputs under %s for %s\n", argv[0], root.c_str(), name.c_str());
    return 1;
  }
  std::sort(inputs.begin(), inputs.end());
  for (const fs::path& p : inputs) {
    std::ifstream in(p, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "%s: cannot read %s\n", argv[0], p.c_str());
      return 1;
    }
    std::fprintf(stderr, "%s\n", p.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::fprintf(stderr, "%zu inputs passed\n", inputs.size());
  return 0;
}
