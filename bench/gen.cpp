// SPDX-License-Identifier: MIT
// Writes deterministic benchmark data of about the requested size, from a
// fixed seed: a sorted path-like list, a sorted word list, six copies of a
// word list one after another, unsorted lines of random text and length,
// the path list shuffled, sorted lines of 235 to 255 bytes that share about
// 231, sorted JSON records of 1 to 4 KB, or sorted random keys of 32 hex
// digits.
// Usage: gen paths|words|words6|random|shuffled|shared|records|hex MEGABYTES > FILE
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

const char* const syllables[] = {"ka",  "lo",  "mi",  "nu",  "se",  "ta",  "ri",  "po",  "an",  "el",  "or",
                                 "us",  "bar", "cor", "dim", "fen", "gal", "hex", "lib", "src", "doc", "bin",
                                 "net", "sys", "x",   "y",   "z",   "2",   "64",  "-",   "_"};
const char* const suffixes[] = {"",     "",      "",   ".c",   ".h",    ".py",  ".so", ".gz",
                                ".txt", ".html", ".1", ".png", ".json", ".cpp", ".mo"};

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
void paths(std::mt19937& rng, const std::string& dir, int depth, std::size_t& budget, std::vector<std::string>& out) {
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

// A JSON record of about n bytes, with a key that sorts it.
std::string record(std::mt19937& rng, std::size_t n) {
    std::string r = "{\"id\":\"user-" + std::to_string(rng() % 100000) + "\",\"tags\":[";
    while (r.size() + 20 < n) r += "\"" + word(rng, 1, 5) + "\",";
    r.back() = ']';
    return r + "}";
}

int main(int argc, char** argv) {
    const std::string kind = argc == 3 ? argv[1] : "";
    const std::vector<std::string> kinds = {"paths",    "words",  "words6",  "random",
                                            "shuffled", "shared", "records", "hex"};
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
        std::fprintf(stderr, "usage: gen paths|words|words6|random|shuffled|shared|records|hex MEGABYTES\n");
        return 2;
    }
    std::size_t budget = std::strtoul(argv[2], nullptr, 10) << 20;
    std::mt19937 rng(20261220);
    std::vector<std::string> lines;
    const auto add = [&](std::string line) {
        budget -= std::min(budget, line.size() + 1);
        lines.push_back(std::move(line));
    };
    bool sorted = true;
    if (kind == "paths" || kind == "shuffled") {
        while (budget > 0) paths(rng, "/usr", 0, budget, lines);
        sorted = kind == "paths";
    } else if (kind == "words" || kind == "words6") {
        if (kind == "words6") budget /= 6;
        while (budget > 0) add(letters(rng, 3 + rng() % 8));
    } else if (kind == "random") {
        static const char text[] = "etaoin shrdlu cmfwyp vbgkqj xz ETAOIN 0123456789 ,.;:-";
        while (budget > 0) {
            std::string line;
            for (std::size_t n = 1 + rng() % 120; n != 0; --n) line += text[rng() % (sizeof text - 1)];
            add(line);
        }
        sorted = false;
    } else if (kind == "hex") {
        static const char digits[] = "0123456789abcdef";
        while (budget > 0) {
            std::string key;
            for (int n = 0; n < 32; ++n) key += digits[rng() % 16];
            add(key);
        }
    } else if (kind == "shared") {
        const std::string common = letters(rng, 231);
        while (budget > 0) add(common + letters(rng, 4 + rng() % 21));
    } else {
        while (budget > 0) add(record(rng, 1024 + rng() % 3072));
    }
    if (sorted) {
        std::sort(lines.begin(), lines.end());  // byte order, as LC_ALL=C sort
        lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    } else {
        std::shuffle(lines.begin(), lines.end(), rng);
    }
    if (kind == "words6") {
        const std::size_t n = lines.size();
        for (int copy = 1; copy < 6; ++copy)
            lines.insert(lines.end(), lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(n));
    }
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
