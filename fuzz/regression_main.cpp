// Runs a fuzz target's entry point over files and folders of files, so the
// ordinary test suite replays seeds and past crashers without libFuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

int run_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  // A copy of exactly the file's size, so reading past the end is caught
  // under the address sanitizer.
  std::vector<uint8_t> exact(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  int files = 0;
  for (int i = 1; i < argc; i++) {
    std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      std::vector<std::filesystem::path> entries;
      for (const auto &entry : std::filesystem::recursive_directory_iterator(path))
        if (entry.is_regular_file() && entry.path().filename() != "README") entries.push_back(entry.path());
      std::sort(entries.begin(), entries.end());
      for (const auto &p : entries) files += run_file(p);
    } else if (std::filesystem::is_regular_file(path)) {
      files += run_file(path);
    } else {
      // A target may have no past crashers yet.
      std::printf("skipped (absent): %s\n", argv[i]);
    }
  }
  std::printf("%d inputs replayed\n", files);
  return 0;
}
