// The fuzz target's paragraph format: two files assembled from text, file 1's paragraphs (as
// they are or altered), repeats, and fills that end a file near the sizes the program cuts at.
//
// The body is text and commands. Text goes to the file being built, file 1 first. A command is
// '|' and a letter, then argument bytes, each read as a number: its value minus '0', modulo 256,
// so that digits stand for themselves.
//   |2      what follows goes to file 2
//   |pKAX   file 1's paragraph K (modulo how many it has so far, the last one open), altered
//           by A modulo 6: 0 not at all; 1 one byte changed, at X/255 of the way; 2 its closing
//           empty line dropped; 3 that and the newline before it; 4 a copy of line X added
//           before it; 5 line X removed (X modulo the paragraph's lines)
//   |*C     the last piece C more times; the last piece is then all of them together
//   |fBD    copies of the last piece, the final one cut short, until the file is
//           buffer_sizes[B modulo their count] + D bytes long (at least 0), D taken as a signed
//           byte
//   ||      a '|'
// The last piece is the text, paragraph or repeat added last; any other letter adds nothing. What
// would take a file past max_file_size bytes or max_lines lines is left out.
#pragma once

#include "size_limits.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace assemble {

// The sizes the program reads, checks, holds, compares and prints in (src/size_limits.h; the
// fuzzer is built with the tiny ones): the chunk a comparison takes and twice it, the bytes held
// in memory, the comparison's window and twice it, a read (a checked block, a print chunk and the
// output buffer are as large), what the comparison's copy holds before the stream behind is waited
// for, and a block past the memory.
constexpr std::size_t buffer_sizes[] = {compare_chunk,
                                        2 * compare_chunk,
                                        held_capacity,
                                        compare_window,
                                        2 * compare_window,
                                        read_chunk,
                                        static_cast<std::size_t>(copy_budget),
                                        held_capacity + check_block};
// Bounds on each file, so that one run stays well inside the fuzzer's timeout and memory limit:
// the program's costs go with its lines, and its outputs are a few times the size of its files.
// A file may run ahead of the other by several of the comparison's windows, and past a page.
constexpr std::size_t max_file_size = 8 * compare_window + read_chunk;
constexpr std::size_t max_lines = std::size_t{1} << 16;
// What a fill repeats when nothing was added before it.
constexpr std::string_view default_piece = "A line that fills a file.\n";

// The length of the longest start of text that holds at most `lines` "\n" bytes, and how many
// it holds.
inline std::pair<std::size_t, std::size_t> within_lines(std::string_view text, std::size_t lines) {
    std::size_t found = 0;
    const char *at = text.data();
    const char *end = text.data() + text.size();
    while (at < end) {
        const void *nl = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
        if (!nl)
            break;
        if (found == lines)
            return {static_cast<std::size_t>(static_cast<const char *>(nl) - text.data()), found};
        ++found;
        at = static_cast<const char *>(nl) + 1;
    }
    return {text.size(), found};
}

inline std::size_t newlines_in(std::string_view text) {
    return within_lines(text, text.size()).second;
}

// One file being built into a string the caller keeps, and where its closed paragraphs end.
struct file_text {
    std::string *text = nullptr;
    std::size_t lines = 0;
    std::vector<std::size_t> closes; // the end of each paragraph closed by a "\n" line
    std::size_t scanned = 0;

    // Appends as much of piece as the bounds allow; false when that is not all of it.
    bool append(std::string_view piece) {
        std::size_t room = max_file_size - text->size();
        auto [fits, newlines] = within_lines(piece.substr(0, room), max_lines - lines);
        text->append(piece.substr(0, fits));
        lines += newlines;
        return fits == piece.size();
    }

    // Appends up to n copies of piece, and then as much of one more as fits if the bounds stop
    // them; returns the number of whole copies.
    std::size_t append_copies(std::string_view piece, std::size_t n) {
        if (piece.empty())
            return n;
        std::size_t newlines = newlines_in(piece);
        std::size_t whole = std::min(n, (max_file_size - text->size()) / piece.size());
        if (newlines > 0)
            whole = std::min(whole, (max_lines - lines) / newlines);
        for (std::size_t i = 0; i < whole; ++i)
            text->append(piece);
        lines += whole * newlines;
        if (whole < n)
            append(piece);
        return whole;
    }

    // A separator is a "\n" at the start of a line: the file's first byte, or after a "\n".
    void scan() {
        while (scanned < text->size()) {
            std::size_t nl = std::min(text->find('\n', scanned), text->size());
            if (nl < text->size() && (nl == 0 || (*text)[nl - 1] == '\n'))
                closes.push_back(nl + 1);
            scanned = nl + 1;
        }
    }

    // Paragraph k modulo how many there are; the last one runs to the end of the text so far.
    std::string_view paragraph(std::size_t k) {
        scan();
        k %= closes.size() + 1;
        std::size_t begin = k == 0 ? 0 : closes[k - 1];
        std::size_t end = k < closes.size() ? closes[k] : text->size();
        return std::string_view(*text).substr(begin, end - begin);
    }
};

// Where line k of text (modulo its number of lines) begins and ends; text is not empty, and its
// last line may lack its "\n".
inline std::pair<std::size_t, std::size_t> line_at(std::string_view text, std::size_t k) {
    std::size_t newlines = newlines_in(text);
    std::size_t count = newlines + (text.back() == '\n' ? 0 : 1);
    k %= count;
    std::size_t begin = k == 0 ? 0 : within_lines(text, k - 1).first + 1;
    std::size_t end = std::min(within_lines(text, k).first + 1, text.size());
    return {begin, end};
}

inline bool closed(std::string_view s) {
    return s == "\n" || (s.size() >= 2 && s.substr(s.size() - 2) == "\n\n");
}

inline std::string altered(std::string_view paragraph, unsigned how, unsigned x) {
    std::string s(paragraph);
    if (s.empty())
        return s;
    std::size_t begin = 0;
    std::size_t end = 0;
    if (how % 6 >= 4)
        std::tie(begin, end) = line_at(s, x);
    switch (how % 6) {
    case 1:
        s[x * (s.size() - 1) / 255] ^= 1;
        break;
    case 2:
    case 3:
        if (closed(s))
            s.pop_back();
        if (how % 6 == 3 && !s.empty() && s.back() == '\n')
            s.pop_back();
        break;
    case 4:
        s.insert(begin, s.substr(begin, end - begin));
        break;
    case 5:
        s.erase(begin, end - begin);
        break;
    default:
        break;
    }
    return s;
}

struct assembler {
    std::string_view body;
    file_text files[2];
    std::size_t at = 0;
    file_text *building = &files[0];
    std::string last;

    unsigned number() {
        if (at >= body.size())
            return 0;
        return static_cast<unsigned char>(body[at++] - '0');
    }

    void add(std::string piece) {
        building->append(piece);
        last = std::move(piece);
    }

    void repeat(unsigned copies) {
        std::size_t whole = building->append_copies(last, copies);
        std::string all;
        all.reserve(last.size() * (whole + 1));
        for (std::size_t i = 0; i <= whole; ++i)
            all += last;
        last = std::move(all);
    }

    void fill(unsigned boundary, unsigned delta) {
        const auto size_at =
            static_cast<std::ptrdiff_t>(buffer_sizes[boundary % std::size(buffer_sizes)]) +
            static_cast<std::int8_t>(delta);
        const auto target = static_cast<std::size_t>(std::max<std::ptrdiff_t>(size_at, 0));
        std::string_view piece = last.empty() ? default_piece : std::string_view(last);
        std::size_t size = building->text->size();
        if (size >= target)
            return;
        std::size_t whole = (target - size) / piece.size();
        if (building->append_copies(piece, whole) == whole)
            building->append(piece.substr(0, target - building->text->size()));
    }

    void command(char letter) {
        switch (letter) {
        case '2':
            building = &files[1];
            break;
        case 'p': {
            std::string_view paragraph = files[0].paragraph(number());
            unsigned how = number();
            add(altered(paragraph, how, number()));
            break;
        }
        case '*':
            repeat(number());
            break;
        case 'f': {
            unsigned boundary = number();
            fill(boundary, number());
            break;
        }
        case '|':
            add("|");
            break;
        default:
            break;
        }
    }

    void run() {
        while (at < body.size()) {
            std::size_t bar = std::min(body.find('|', at), body.size());
            if (bar > at)
                add(std::string(body.substr(at, bar - at)));
            at = bar + 1;
            if (at < body.size())
                command(body[at++]);
        }
    }
};

// Builds file 1 and file 2 from the body of an input in the paragraph format into one and two,
// which are emptied first.
inline void build(std::string_view body, std::string &one, std::string &two) {
    one.clear();
    two.clear();
    assembler a;
    a.body = body;
    a.files[0].text = &one;
    a.files[1].text = &two;
    a.run();
}

} // namespace assemble
