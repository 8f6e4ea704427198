// Fuzz target: whole runs of the program in-process, checked against what every run must keep.
//
// An input is a header line and a body. Each byte of the header up to its first space names one
// argument (see `tokens`); after the space, decimal digits give the length of file 1. The body,
// after the header's "\n", holds file 1's bytes and then file 2's; without a length both files
// hold the whole body.
#include "diff.h"
#include "expected.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

enum class kind { option, junk, file1, file2, missing, directory, empty, dev_null };

struct token {
    char key;
    const char *text; // the argument; for paths, the name inside the fuzzer's directory
    kind what;
    char flag; // for options: the flag's own short letter, or a letter standing for it
};

// What each header byte stands for; a byte that is no key picks an entry by its value.
constexpr token tokens[] = {
    {'v', "-v", kind::option, 'v'},
    {'V', "--version", kind::option, 'v'},
    {'q', "-q", kind::option, 'q'},
    {'Q', "--brief", kind::option, 'q'},
    {'i', "-i", kind::option, 'i'},
    {'I', "--ignore-case", kind::option, 'i'},
    {'s', "-s", kind::option, 's'},
    {'S', "--report-identical-files", kind::option, 's'},
    {'n', "--normal", kind::option, 'n'},
    {'y', "-y", kind::option, 'y'},
    {'Y', "--side-by-side", kind::option, 'y'},
    {'l', "--left-column", kind::option, 'l'},
    {'x', "--suppress-common-lines", kind::option, 'x'},
    {'c', "-c", kind::option, 'c'},
    {'C', "--context", kind::option, 'c'},
    {'u', "-u", kind::option, 'u'},
    {'U', "--unified", kind::option, 'u'},
    {'h', "-h", kind::option, 'h'},
    {'H', "--help", kind::option, 'h'},
    {'-', "-", kind::junk, 0},
    {'=', "--", kind::junk, 0},
    {'j', "-qs", kind::junk, 0},
    {'J', "--unified=3", kind::junk, 0},
    {'k', "-Y", kind::junk, 0},
    {'K', "--side", kind::junk, 0},
    {'a', "1", kind::file1, 0},
    {'b', "2", kind::file2, 0},
    {'m', "missing", kind::missing, 0},
    {'w', "no such 'file'\n\"here\"", kind::missing, 0},
    {'d', "dir", kind::directory, 0},
    {'e', "", kind::empty, 0},
    {'o', "/dev/null", kind::dev_null, 0},
};
constexpr std::size_t max_args = 12;

const token &token_for(unsigned char byte) {
    for (const token &t : tokens)
        if (static_cast<unsigned char>(t.key) == byte)
            return t;
    return tokens[byte % std::size(tokens)];
}

struct plan {
    std::vector<const token *> picked;
    std::vector<std::string> args;
    std::string text1, text2;
};

struct outcome {
    int status = -1;
    std::string out, err;
};

// The directory that holds the two files; made once per process.
std::string workdir;

void remove_workdir() {
    for (const char *name : {"/1", "/2", "/dir"})
        ::remove((workdir + name).c_str());
    ::rmdir(workdir.c_str());
}

[[noreturn]] void give_up(const std::string &what) {
    std::fprintf(stderr, "run_fuzz: %s: %s\n", what.c_str(), std::strerror(errno));
    std::abort();
}

void make_workdir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/diff-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        give_up("mkdtemp " + pattern);
    workdir = pattern;
    if (::mkdir((workdir + "/dir").c_str(), 0755) != 0)
        give_up("mkdir");
    std::atexit(remove_workdir);
}

void write_file(const std::string &path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        give_up("open " + path);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0)
            give_up("write " + path);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

plan decode(std::string_view input) {
    plan pl;
    std::size_t nl = input.find('\n');
    std::string_view header = input.substr(0, nl);
    std::string_view body = nl == std::string_view::npos ? "" : input.substr(nl + 1);
    std::size_t space = header.find(' ');
    std::string_view picks = header.substr(0, space);
    for (std::size_t i = 0; i < picks.size() && i < max_args; ++i)
        pl.picked.push_back(&token_for(static_cast<unsigned char>(picks[i])));
    for (const token *t : pl.picked) {
        bool in_workdir = t->what == kind::file1 || t->what == kind::file2 ||
                          t->what == kind::missing || t->what == kind::directory;
        pl.args.push_back(in_workdir ? workdir + "/" + t->text : t->text);
    }
    if (space == std::string_view::npos) {
        pl.text1 = pl.text2 = std::string(body);
        return pl;
    }
    std::size_t length = 0;
    for (char c : header.substr(space + 1)) {
        if (c < '0' || c > '9')
            break;
        length = std::min<std::size_t>(length * 10 + static_cast<std::size_t>(c - '0'), 1 << 20);
    }
    pl.text1 = std::string(body.substr(0, length));
    pl.text2 = std::string(body.substr(std::min(length, body.size())));
    return pl;
}

outcome run_once(plan &pl) {
    static char program[] = "diff";
    std::vector<char *> argv{program};
    for (std::string &a : pl.args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    outcome o;
    out.capture = &o.out;
    err.capture = &o.err;
    o.status = run(static_cast<int>(argv.size()) - 1, argv.data());
    out.capture = nullptr;
    err.capture = nullptr;
    return o;
}

// The reference for the checks: a paragraph as bytes, and the three line forms.

// The first paragraph of text: its lines up to and including the first one that is just "\n".
// Two first paragraphs are equal exactly when these bytes are.
std::string_view first_paragraph(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos)
            return text;
        if (nl == at)
            return text.substr(0, at + 1);
        at = nl + 1;
    }
    return text;
}

bool is_left(std::string_view line) { return line.size() >= 50 && line.back() == '<'; }

bool is_right(std::string_view line) {
    return line.size() >= 51 && line.substr(0, 49) == std::string(49, ' ') &&
           line.substr(49, 2) == "> ";
}

bool is_both(std::string_view line) {
    // Text of up to 50 characters: the text filled out to 50, a space, the text again.
    if (line.size() >= 51 && line.size() <= 101) {
        std::size_t n = line.size() - 51;
        return line.substr(0, n) == line.substr(51) &&
               line.substr(n, 51 - n).find_first_not_of(' ') == std::string_view::npos;
    }
    // Longer text: the text, a space, the text again.
    if (line.size() < 103 || line.size() % 2 == 0)
        return false;
    std::size_t half = line.size() / 2;
    return line[half] == ' ' && line.substr(0, half) == line.substr(half + 1);
}

using expected::banner, expected::conflict, expected::usage;
const std::string not_equal = expected::not_equal + "\n";
const std::string equal_files = expected::equal + "\n";

std::string escaped(std::string_view s, std::size_t limit) {
    std::string e;
    for (std::size_t i = 0; i < s.size() && i < limit; ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '\\' || c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            e += hex;
        } else {
            e += static_cast<char>(c);
        }
    }
    if (s.size() > limit)
        e += "...(" + std::to_string(s.size()) + " bytes)";
    return e;
}

[[noreturn]] void broken(const char *property, const plan &pl, const outcome &o) {
    std::fprintf(stderr, "run_fuzz: broken property: %s\n  args:", property);
    for (const std::string &a : pl.args)
        std::fprintf(stderr, " '%s'", escaped(a, 200).c_str());
    std::fprintf(stderr, "\n  status: %d\n  stdout: %s\n  stderr: %s\n", o.status,
                 escaped(o.out, 2000).c_str(), escaped(o.err, 500).c_str());
    std::abort();
}

struct checker {
    const plan &pl;
    const outcome &o;
    std::string_view rest; // stdout not yet accounted for

    void require(bool ok, const char *property) const {
        if (!ok)
            broken(property, pl, o);
    }
    void take(std::string_view expected, const char *property) {
        require(rest.substr(0, expected.size()) == expected, property);
        rest.remove_prefix(expected.size());
    }
    bool take_if(std::string_view expected) {
        if (rest.substr(0, expected.size()) != expected)
            return false;
        rest.remove_prefix(expected.size());
        return true;
    }
    std::string_view take_line() {
        std::size_t nl = rest.find('\n');
        require(nl != std::string_view::npos, "every output line is ended");
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        return line;
    }
};

bool has_flag(const plan &pl, char flag) {
    for (const token *t : pl.picked)
        if (t->what == kind::option && t->flag == flag)
            return true;
    return false;
}

std::string_view contents(const plan &pl, const token &t) {
    return t.what == kind::file1   ? std::string_view(pl.text1)
           : t.what == kind::file2 ? std::string_view(pl.text2)
                                   : std::string_view();
}

// Status 1 with its message, when an operand is missing or cannot be opened or read. Opening
// both files comes before reading either.
bool check_cannot_open(checker &ck, const std::vector<std::size_t> &operands) {
    auto message = [&](std::size_t slot) {
        if (slot >= operands.size())
            return std::string("can't open '(missing operand)'\n");
        return "can't open '" + ck.pl.args[operands[slot]] + "'\n";
    };
    auto opens = [&](std::size_t slot) {
        if (slot >= operands.size())
            return false;
        kind k = ck.pl.picked[operands[slot]]->what;
        return k != kind::missing && k != kind::empty;
    };
    auto reads = [&](std::size_t slot) {
        return ck.pl.picked[operands[slot]]->what != kind::directory;
    };
    for (std::size_t slot : {0, 1}) {
        if (opens(slot))
            continue;
        ck.require(ck.o.status == 1 && ck.o.out == message(slot) && ck.o.err.empty(),
                   "an operand that cannot be opened is reported with status 1");
        return true;
    }
    for (std::size_t slot : {0, 1}) {
        if (reads(slot))
            continue;
        ck.require(ck.o.status == 1 && ck.o.out == message(slot) && ck.o.err.empty(),
                   "an operand that cannot be read is reported with status 1");
        return true;
    }
    return false;
}

// The side-by-side listing, up to and including the "\n" after it.
void check_side_by_side(checker &ck, std::string_view para1, std::string_view para2) {
    if (para1 == para2) {
        ck.take(expected::boths(para1) + "\n",
                "equal first paragraphs are listed once, in both columns, and nothing else");
        return;
    }
    ck.take(expected::rights(para2), "file 2's first paragraph opens the listing, right only");
    for (;;) {
        std::string_view line = ck.take_line();
        if (line.empty())
            return;
        ck.require(is_left(line) || is_right(line) || is_both(line),
                   "every side-by-side line has its marker or second column in place");
    }
}

// One verdict's output: its line and "\n", or "\n" alone. Returns whether the line was there.
bool check_verdict(checker &ck, const std::string &verdict) {
    if (ck.take_if(verdict))
        return true;
    ck.take("\n", "a verdict prints its line or nothing, then \"\\n\"");
    return false;
}

void check_completed_run(checker &ck, const std::vector<std::size_t> &operands) {
    ck.require(ck.o.status == 0 && ck.o.err.empty(), "a completed run has status 0 and no errors");
    std::string_view para1 = first_paragraph(contents(ck.pl, *ck.pl.picked[operands[0]]));
    std::string_view para2 = first_paragraph(contents(ck.pl, *ck.pl.picked[operands[1]]));
    bool sidebyside = has_flag(ck.pl, 'y');
    if (ck.pl.args[0].empty() || ck.pl.args[0][0] != '-')
        ck.take(expected::normal(para1, para2), "the normal listing frames both first paragraphs");
    if (sidebyside)
        check_side_by_side(ck, para1, para2);
    bool brief = has_flag(ck.pl, 'q');
    bool identical = has_flag(ck.pl, 's');
    bool said_not_equal = brief && check_verdict(ck, not_equal);
    bool said_equal = identical && check_verdict(ck, equal_files);
    if (brief && identical)
        ck.require(said_not_equal != said_equal, "-q with -s prints exactly one verdict line");
    if (!sidebyside && brief)
        ck.require(said_not_equal == (para1 != para2), "-q judges the first paragraphs");
    if (!sidebyside && identical)
        ck.require(said_equal == (para1 == para2), "-s judges the first paragraphs");
    ck.require(ck.rest.empty(), "nothing follows the last output");
}

void check(const plan &pl, const outcome &o) {
    checker ck{pl, o, o.out};
    ck.require(o.status >= 0 && o.status <= 3, "the status is one of 0, 1, 2, 3");
    ck.require((o.status != 2 && o.status != 3) || o.out.empty(),
               "status 2 or 3 prints nothing on standard output");
    std::vector<std::size_t> operands;
    for (std::size_t i = 0; i < pl.picked.size(); ++i) {
        if (pl.args[i].empty() || pl.args[i][0] != '-')
            operands.push_back(i);
        if (operands.size() == 3) {
            ck.require(o.status == 2 && o.err == usage, "a third operand gives the usage line");
            return;
        }
    }
    if (has_flag(pl, 'v')) {
        ck.require(o.status == 0 && o.err.empty() && o.out.rfind("\n", 0) == 0 &&
                       o.out.find("\nv0.4 alpha | ") != std::string::npos,
                   "-v prints the version screen with status 0");
        return;
    }
    bool sidebyside = has_flag(pl, 'y') || has_flag(pl, 'l');
    bool context = has_flag(pl, 'c');
    bool unified = has_flag(pl, 'u');
    bool normal_style = has_flag(pl, 'n');
    if ((sidebyside && (normal_style || context || unified)) || (context && unified) ||
        (normal_style && (context || unified))) {
        ck.require(o.status == 3 && o.err == conflict, "conflicting styles give status 3");
        return;
    }
    if (check_cannot_open(ck, operands))
        return;
    check_completed_run(ck, operands);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (workdir.empty())
        make_workdir();
    plan pl = decode(std::string_view(reinterpret_cast<const char *>(data), size));
    write_file(workdir + "/1", pl.text1);
    write_file(workdir + "/2", pl.text2);
    outcome first = run_once(pl);
    check(pl, first);
    outcome second = run_once(pl);
    if (second.status != first.status || second.out != first.out || second.err != first.err)
        broken("the same input gives the same output twice", pl, second);
    return 0;
}
