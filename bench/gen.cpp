// SPDX-License-Identifier: MIT
// Writes deterministic benchmark data: a sorted path-like list or a sorted
// word list of about the requested size, from a fixed seed.
// Usage: gen paths|words MEGABYTES > FILE
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

const char* const syllables[] = {"ka", "lo", "mi", "nu", "se", "ta", "ri", "po", "an", "el", "or",
                                 "us", "bar", "cor", "dim", "fen", "gal", "hex", "lib", "src", "doc",
                                 "bin", "net", "sys", "x", "y", "z", "2", "64", "-", "_"};
const char* const suffixes[] = {"", "", "", ".c", ".h", ".py", ".so", ".gz", ".txt", ".html", ".1",
                                ".png", ".json", ".cpp", ".mo"};

std::string word(std::mt19937& rng, int min_syllables, int max_syllables) {
    std::string w;
    int n = min_syllables + static_cast<int>(rng() % (max_syllables - min_syllables + 1));
    for (int i = 0; i < n; ++i) w += syllables[rng() % (sizeof syllables / sizeof *syllables)];
    return w;
}

// A word of n letters, the common ones more often, as in a dictionary.
std::string letters(std::mt19937& rng, std::size_t n) {
    static const char common[] = "eeeeaaaiiioootttnnssrrlcdumhpgybfkvwzxjq";
    std::string w;
    for (std::size_t i = 0; i < n; ++i) w += common[rng() % (sizeof common - 1)];
    return w;
}

// A tree of directories walked depth first, as find prints it.
void paths(std::mt19937& rng, const std::string& dir, int depth, std::size_t& budget,
           std::vector<std::string>& out) {
    int children = depth == 0 ? 400 : static_cast<int>(rng() % (depth < 3 ? 30 : 12));
    for (int i = 0; i < children && budget > 0; ++i) {
        std::string path = dir + "/" + word(rng, 1, 4);
        bool is_dir = depth < 9 && rng() % 4 == 0;
        if (!is_dir) path += suffixes[rng() % (sizeof suffixes / sizeof *suffixes)];
        budget -= std::min(budget, path.size() + 1);
        out.push_back(path);
        if (is_dir) paths(rng, path, depth + 1, budget, out);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "paths") != 0 && std::strcmp(argv[1], "words") != 0)) {
        std::fprintf(stderr, "usage: gen paths|words MEGABYTES\n");
        return 2;
    }
    std::size_t budget = std::strtoul(argv[2], nullptr, 10) << 20;
    std::mt19937 rng(20261220);
    std::vector<std::string> lines;
    if (argv[1][0] == 'p') {
        while (budget > 0) paths(rng, "/usr", 0, budget, lines);
    } else {
        while (budget > 0) {
            lines.push_back(letters(rng, 3 + rng() % 8));
            budget -= std::min(budget, lines.back().size() + 1);
        }
    }
    std::sort(lines.begin(), lines.end());  // byte order, as LC_ALL=C sort
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    std::string buf;
    for (const std::string& line : lines) {
        buf += line;
        buf += '\n';
        if (buf.size() > (1 << 20)) {
            std::fwrite(buf.data(), 1, buf.size(), stdout);
            buf.clear();
        }
    }
    std::fwrite(buf.data(), 1, buf.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
