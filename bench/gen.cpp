// Writes the benchmark's input files: prose-like lines in paragraphs, the same bytes for the same
// seed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view words[] = {
    "the",    "river",  "ran",   "past",    "a",      "mill",   "where",  "old",     "stones",
    "turned", "slowly", "under", "grey",    "sky",    "and",    "every",  "morning", "miller",
    "woke",   "before", "light", "to",      "hear",   "water",  "on",     "wheel",   "of",
    "oak",    "that",   "his",   "father",  "had",    "built",  "with",   "hands",   "long",
    "since",  "gone",   "while", "village", "slept",  "beyond", "hill",   "bells",   "rang",
    "for",    "market", "day",   "in",      "spring", "when",   "fields", "were",    "green",
};

struct prose {
    std::mt19937_64 random;

    std::size_t pick(std::size_t low, std::size_t high) {
        return low + static_cast<std::size_t>(random() % (high - low + 1));
    }

    // One line of 20 to 120 bytes, newline included.
    std::string line() {
        std::size_t length = pick(20, 120);
        std::string text;
        while (text.size() + 1 < length) {
            if (!text.empty())
                text += ' ';
            text += words[pick(0, std::size(words) - 1)];
        }
        text.resize(length - 1);
        if (text.back() == ' ')
            text.back() = '.';
        text += '\n';
        return text;
    }

    // One paragraph of 1 to 12 lines, closed by an empty line unless bare.
    std::string paragraph(bool bare) {
        std::string text;
        for (std::size_t n = pick(1, 12); n > 0; --n)
            text += line();
        if (!bare)
            text += '\n';
        return text;
    }
};

// Writes to a file as text is made, so that inputs of gigabytes need no memory of their size.
struct writer {
    std::FILE *file;
    std::size_t written = 0;
    explicit writer(const char *path) : file(std::fopen(path, "wb")) {}
    writer(const writer &) = delete;
    writer &operator=(const writer &) = delete;
    void put(const std::string &text) {
        std::fwrite(text.data(), 1, text.size(), file);
        written += text.size();
    }
    bool close() { return std::fclose(file) == 0; }
};

} // namespace

// gen pair SEED BYTES A B: A and B of about BYTES each; A's first paragraph is B's last.
// gen flat SEED BYTES C:   C of about BYTES with no empty line at all.
int main(int argc, char **argv) {
    if (argc < 5 || (std::strcmp(argv[1], "pair") != 0 && std::strcmp(argv[1], "flat") != 0)) {
        std::fprintf(stderr, "usage: gen pair SEED BYTES A B | gen flat SEED BYTES C\n");
        return 2;
    }
    prose p{std::mt19937_64(std::strtoull(argv[2], nullptr, 10))};
    const std::size_t bytes = std::strtoull(argv[3], nullptr, 10);
    bool pair = std::strcmp(argv[1], "pair") == 0;
    if (pair && argc < 6) {
        std::fprintf(stderr, "gen pair needs two output files\n");
        return 2;
    }
    writer a(argv[4]);
    if (!a.file)
        return 1;
    if (!pair) {
        while (a.written < bytes)
            a.put(p.line());
        return a.close() ? 0 : 1;
    }
    std::string shared = p.paragraph(false);
    a.put(shared);
    while (a.written < bytes + shared.size())
        a.put(p.paragraph(false));
    writer b(argv[5]);
    if (!a.close() || !b.file)
        return 1;
    while (b.written < bytes)
        b.put(p.paragraph(false));
    b.put(shared);
    return b.close() ? 0 : 1;
}
