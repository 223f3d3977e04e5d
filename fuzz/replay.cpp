// Replays stored fuzz inputs through one target without libFuzzer: every regular file of every
// directory named on the command line goes to LLVMFuzzerTestOneInput once, in name order, so a
// run is repeatable. The target aborts on a broken invariant; the sanitizers of the build catch
// the rest. A missing directory is allowed (a target may have no regression inputs yet), but
// finding no input at all is an error: an empty replay would pass without testing anything.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// Each input gets a heap block of exactly its size, so a read past the end is caught by the
// sanitizers as it is under libFuzzer.
bool replay_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return false;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto *copy = static_cast<uint8_t *>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (copy == nullptr) return false;
    std::copy(bytes.begin(), bytes.end(), copy);
    LLVMFuzzerTestOneInput(copy, bytes.size());
    std::free(copy);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR...\n", argc > 0 ? argv[0] : "replay");
        return 2;
    }
    std::size_t count = 0;
    for (int a = 1; a < argc; ++a) {
        const std::filesystem::path dir(argv[a]);
        std::error_code ec;
        if (!std::filesystem::is_directory(dir, ec)) continue;
        std::vector<std::filesystem::path> files;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            if (entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto &f : files) {
            if (!replay_file(f)) return 1;
            ++count;
        }
    }
    if (count == 0) {
        std::fprintf(stderr, "replay: no input found\n");
        return 1;
    }
    std::printf("replayed %zu inputs\n", count);
    return 0;
}
