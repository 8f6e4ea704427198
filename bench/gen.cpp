// Writes the benchmark's input files: prose-like lines in paragraphs, the same bytes for the same
// seed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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

bool write_file(const char *path, const std::string &head, const std::string &body,
                const std::string &tail) {
    std::FILE *f = std::fopen(path, "wb");
    if (!f)
        return false;
    std::fwrite(head.data(), 1, head.size(), f);
    std::fwrite(body.data(), 1, body.size(), f);
    std::fwrite(tail.data(), 1, tail.size(), f);
    return std::fclose(f) == 0;
}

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
    std::string body;
    body.reserve(bytes + 4096);
    if (!pair) {
        while (body.size() < bytes)
            body += p.line();
        return write_file(argv[4], body, "", "") ? 0 : 1;
    }
    std::string shared = p.paragraph(false);
    while (body.size() < bytes)
        body += p.paragraph(false);
    std::string other;
    other.reserve(bytes + 4096);
    while (other.size() < bytes)
        other += p.paragraph(false);
    if (!write_file(argv[4], shared, body, ""))
        return 1;
    return write_file(argv[5], "", other, shared) ? 0 : 1;
}
