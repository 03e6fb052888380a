// Runs a fuzz target's LLVMFuzzerTestOneInput over files and directories of inputs, so that a
// build without libFuzzer replays the seed corpus (and any saved crash) as a regression test.
// A directory is read in name order; an invariant violation aborts, as it does under libFuzzer.
//
// Each input also has a budget that grows linearly with its size: a reader whose time or memory
// grows faster (a quadratic walk, a copy per nesting level) fails on the large seeds of the
// corpus. The time is the processor time the replay used, not the time that passed, so that other
// work on a busy machine cannot push an input over its budget. Memory is only checked without
// sanitizers, whose runtimes keep memory of their own.

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif

// Per input: half a second plus two seconds per MiB; 16 MiB plus 32 bytes per input byte of peak
// memory above what the process had used before.
constexpr double kSecondsBase = 0.5;
constexpr double kSecondsPerByte = 2.0 / (1 << 20);
constexpr long kPeakBaseKib = 16 * 1024;
constexpr long kPeakPerByte = 32;

// Processor time used by this process so far, in seconds.
double processor_seconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

long peak_kib()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

bool within_budget(const std::filesystem::path& path, std::size_t size, double seconds, long peak_growth_kib)
{
    const double allowed_seconds = kSecondsBase + kSecondsPerByte * static_cast<double>(size);
    const long allowed_kib = kPeakBaseKib + kPeakPerByte * static_cast<long>(size) / 1024;
    if (seconds > allowed_seconds) {
        std::fprintf(stderr, "replay: %s (%zu bytes) took %.3f s, over its budget of %.3f s\n", path.c_str(), size,
            seconds, allowed_seconds);
        return false;
    }
    if (kMeasureMemory && peak_growth_kib > allowed_kib) {
        std::fprintf(stderr, "replay: %s (%zu bytes) raised peak memory by %ld KiB, over its budget of %ld KiB\n",
            path.c_str(), size, peak_growth_kib, allowed_kib);
        return false;
    }
    return true;
}

bool replay_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return false;
    }
    const std::vector<char> bytes {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
    const long peak_before = peak_kib();
    const double start = processor_seconds();
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return within_budget(path, input.size(), processor_seconds() - start, peak_kib() - peak_before);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE-OR-DIRECTORY...\n", argv[0]);
        return 2;
    }
    // libFuzzer always starts with the empty input; so do we.
    LLVMFuzzerTestOneInput(nullptr, 0);

    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        std::error_code error;
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(path, error)) {
            for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
                if (entry.is_regular_file(error)) {
                    files.push_back(entry.path());
                }
            }
            std::ranges::sort(files);
        } else {
            files.push_back(path);
        }
        if (error) {
            std::fprintf(stderr, "replay: %s: %s\n", path.c_str(), error.message().c_str());
            return 1;
        }
        for (const auto& file : files) {
            if (!replay_file(file)) {
                return 1;
            }
            ++replayed;
        }
    }
    // An empty or missing corpus would make the test pass without checking anything.
    if (replayed == 0) {
        std::fprintf(stderr, "replay: no inputs found\n");
        return 1;
    }
    std::printf("replayed %zu inputs\n", replayed);
    return 0;
}
