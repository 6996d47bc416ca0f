// A driver for fuzz targets when the compiler has no libFuzzer: it takes the
// same command line (-runs=N, -seed=S, -max_len=L, -dict=FILE, then corpus
// files or directories), runs every corpus input once, then N inputs made by
// mutating corpus inputs at random.  There is no coverage feedback; the
// mutations are seeded, so a run is repeatable.  When an input crashes the
// process it is written to "crash-input" in the working directory first.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Each input takes the same path: main hands it to run, which notes its address in g_current and
// passes its bytes to the fuzz target linked with this driver. The corpus goes through unchanged
// first, then Mutator derives new inputs from it, and some of those join the corpus. The signal
// handler, the terminate handler and the sanitizer's death callback end in save_current, which
// writes out the input g_current points to, so they are installed before the first run. One random
// generator makes the random choices, so the order of the corpus matters as much as the seed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Weak, so that the driver links without a sanitizer run time; the address is then null and main
// skips the call.
extern "C" void __sanitizer_set_death_callback(void (*)(void)) __attribute__((weak));

namespace {

using Input = std::vector<std::uint8_t>;

// Points at the caller's input rather than a copy, and is null between runs, so a crash outside
// the target writes no file.
const Input* g_current = nullptr;

// Runs inside signal handlers, so it keeps to open, write and close, which POSIX allows there, and
// avoids streams and allocation.
void save_current() {
    if (!g_current) return;
    const int fd = ::open("crash-input", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped and gives
    // up on an error.
    while (done < g_current->size()) {
        const ssize_t n = ::write(fd, g_current->data() + done, g_current->size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    static const char note[] = "the input that failed is in ./crash-input\n";
    (void)!::write(2, note, sizeof note - 1);
}

void on_signal(int sig) {
    save_current();
    // The default action must be back before the signal is raised again: the process then dies of
    // the same signal, and its exit status shows the crash, instead of entering this handler
    // again.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// A path that can't be opened gives an empty input, not an error.
Input read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Input(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Entries of a libFuzzer dictionary: one quoted string per line, optionally
// after "name=", with \\, \" and \xNN escapes.
std::vector<Input> read_dictionary(const std::filesystem::path& p) {
    std::vector<Input> out;
    std::ifstream f(p);
    std::string line;
    while (std::getline(f, line)) {
        const auto open = line.find('"');
        const auto close = line.rfind('"');
        // A line with a single quote has close equal to open and is skipped too; an empty pair of
        // quotes passes and gives an empty entry.
        if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
        Input entry;
        for (std::size_t i = open + 1; i < close; ++i) {
            if (line[i] == '\\' && i + 1 < close) {
                // Both hex digits must lie before the closing quote. A shorter escape such as \x4
                // falls to the branch below and gives the characters x and 4.
                if (line[i + 1] == 'x' && i + 3 < close) {
                    entry.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
                    i += 3;
                } else {
                    entry.push_back(static_cast<std::uint8_t>(line[++i]));
                }
            } else {
                entry.push_back(static_cast<std::uint8_t>(line[i]));
            }
        }
        out.push_back(std::move(entry));
    }
    return out;
}

class Mutator {
public:
    Mutator(std::uint64_t seed, std::size_t max_len, std::vector<Input> dictionary)
        : rng_(seed), max_len_(max_len), dictionary_(std::move(dictionary)) {}

    Input mutate(const Input& base, const std::vector<Input>& corpus) {
        Input in = base;
        // One to four rounds, each working on the result of the one before. The length limit is
        // applied once at the end, so an input may exceed it in between.
        const int rounds = 1 + static_cast<int>(below(4));
        for (int i = 0; i < rounds; ++i) mutate_once(in, corpus);
        if (in.size() > max_len_) in.resize(max_len_);
        return in;
    }

    // Uniform in 0 to n - 1. For n of 0 it returns 0, which is not a valid index, so callers that
    // index must rule out an empty container first.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

private:
    void insert(Input& in, const Input& bytes) {
        // The + 1 lets the bytes land after the last one, and makes an empty input work.
        const std::size_t at = below(in.size() + 1);
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
    }

    void overwrite(Input& in, const Input& bytes) {
        // Bytes longer than the input can't be laid over it, so they are inserted and the input
        // grows.
        if (in.size() < bytes.size()) return insert(in, bytes);
        const std::size_t at = below(in.size() - bytes.size() + 1);
        std::copy(bytes.begin(), bytes.end(), in.begin() + static_cast<std::ptrdiff_t>(at));
    }

    void mutate_once(Input& in, const std::vector<Input>& corpus) {
        static const std::uint64_t interesting[] = {0,          1,          0x7f,       0x80,      0xff,
                                                    0x7fff,     0x8000,     0xffff,     0x7fffffff, 0x80000000,
                                                    0xffffffff, 0x100000000, 0x7fffffffffffffff, ~0ull};
        // Cases 0 to 2 can work on an empty input; the rest index into it or erase from it, so
        // they are drawn only when it has at least one byte.
        switch (below(in.empty() ? 3 : 9)) {
            case 0:  // dictionary word, or a random byte when there is none
                if (!dictionary_.empty()) insert(in, dictionary_[below(dictionary_.size())]);
                else insert(in, Input{static_cast<std::uint8_t>(below(256))});
                break;
            case 1: {  // an interesting number, little or big endian, 1 to 8 bytes wide
                const std::uint64_t v = interesting[below(std::size(interesting))];
                // The width is 1, 2, 4 or 8, and higher bytes of the number are dropped. For
                // example 0x8000 at width 2 becomes 00 80 or, big endian, 80 00, but at width 1
                // just 00.
                const std::size_t width = std::size_t{1} << below(4);
                Input bytes(width);
                const bool big = below(2);
                for (std::size_t i = 0; i < width; ++i)
                    bytes[big ? width - 1 - i : i] = static_cast<std::uint8_t>(v >> (8 * i));
                overwrite(in, bytes);
                break;
            }
            case 2: {  // splice in a piece of another input
                const Input& other = corpus[below(corpus.size())];
                if (other.empty()) break;
                const std::size_t from = below(other.size());
                // The piece has 1 to 64 bytes and stops at the end of the other input: from 8 in
                // an input of 10 leaves a length of 1 or 2.
                const std::size_t len = 1 + below(std::min<std::size_t>(other.size() - from, 64));
                insert(in, Input(other.begin() + static_cast<std::ptrdiff_t>(from),
                                 other.begin() + static_cast<std::ptrdiff_t>(from + len)));
                break;
            }
            case 3: in[below(in.size())] ^= static_cast<std::uint8_t>(1u << below(8)); break;
            case 4: in[below(in.size())] = static_cast<std::uint8_t>(below(256)); break;
            case 5: {  // erase a range
                const std::size_t at = below(in.size());
                const std::size_t len = 1 + below(std::min<std::size_t>(in.size() - at, 16));
                in.erase(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + len));
                break;
            }
            case 6: {  // repeat a range
                const std::size_t at = below(in.size());
                const std::size_t len = 1 + below(std::min<std::size_t>(in.size() - at, 32));
                // The range is copied into a temporary before the insertion, which may move the
                // storage of the input. The copy lands at a random place, not necessarily beside
                // the original.
                insert(in, Input(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + len)));
                break;
            }
            case 7:  // truncate
                // The new size is below the old one, so at least one byte goes. It can be 0, and
                // the next round then draws from the first three cases.
                in.resize(below(in.size()));
                break;
            default: {  // add or subtract a small amount from one byte
                std::uint8_t& b = in[below(in.size())];
                // Adds -16 to 16 and wraps around within the byte: 5 - 16 gives 245.
                b = static_cast<std::uint8_t>(b + static_cast<int>(below(33)) - 16);
                break;
            }
        }
    }

    std::mt19937_64 rng_;
    std::size_t max_len_;
    std::vector<Input> dictionary_;
};

void run(const Input& in) {
    // If the target throws, the reset below is not reached, so the terminate handler still finds
    // the input.
    g_current = &in;
    LLVMFuzzerTestOneInput(in.data(), in.size());
    g_current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t runs = 1000, seed = 1;
    std::size_t max_len = 4096;
    std::vector<Input> dictionary;
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // rfind with position 0 matches only at the start, so it is a prefix test; the substr
        // offset is the prefix's length.
        if (a.rfind("-runs=", 0) == 0) runs = std::stoull(a.substr(6));
        else if (a.rfind("-seed=", 0) == 0) seed = std::stoull(a.substr(6));
        else if (a.rfind("-max_len=", 0) == 0) max_len = std::stoull(a.substr(9));
        else if (a.rfind("-dict=", 0) == 0) dictionary = read_dictionary(a.substr(6));
        else if (!a.empty() && a[0] == '-') std::fprintf(stderr, "ignoring the option %s\n", a.c_str());
        else inputs.emplace_back(a);
    }
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, on_signal);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(save_current);
    // abort raises SIGABRT, so on_signal then writes the same input once more before the process
    // ends.
    std::set_terminate([] {
        save_current();
        std::abort();
    });

    std::vector<Input> corpus;
    for (const auto& p : inputs) {
        if (std::filesystem::is_directory(p)) {
            std::vector<std::filesystem::path> files;
            for (const auto& e : std::filesystem::directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
            // Directory iteration has no fixed order; without the sort the same seed could pick
            // other inputs on another machine.
            std::sort(files.begin(), files.end());
            for (const auto& f : files) corpus.push_back(read_file(f));
        } else {
            corpus.push_back(read_file(p));
        }
    }
    for (const Input& in : corpus) run(in);
    // The mutator picks a base and splices from the corpus by index, so it needs at least one
    // entry, even an empty one.
    if (corpus.empty()) corpus.emplace_back();

    Mutator mutator(seed, max_len, std::move(dictionary));
    for (std::uint64_t i = 0; i < runs; ++i) {
        // Mostly from the seeds, sometimes from an input made in this run.
        const Input in = mutator.mutate(corpus[mutator.below(corpus.size())], corpus);
        run(in);
        // An input joins only after the target has returned from it, about one in eight, until the
        // corpus holds 4096.
        if (corpus.size() < 4096 && mutator.below(8) == 0) corpus.push_back(in);
    }
    std::printf("Done %llu runs (%zu inputs in the corpus)\n", static_cast<unsigned long long>(runs), corpus.size());
    return 0;
}
