// Fuzz target: whole runs of the program in-process, each checked byte for byte against a model.
//
// An input whose first byte is '>' is in the paragraph format: after that byte, a header line of
// words separated by spaces, then a body that assemble.h turns into the two files. A word that
// starts with '-' and is longer than that is one argument as written (up to a NUL byte); each
// byte of any other word names one argument (see `tokens`).
//
// Any other input is in the raw format: a header line and a body. Each byte of the header up to
// its first space names one argument; after the space, decimal digits give the length of file 1.
// The body, after the header's "\n", holds file 1's bytes and then file 2's; without a length both
// files hold the whole body.
//
// In either format, the first '|' of the input's first line and up to five bytes after it on that
// line choose how the files reach the program, and are taken out of the line before it is read.
// Each byte is read as a number, its value minus '0' modulo 256, so that digits stand for
// themselves; a missing one is 0.
//   W   which files come through a pipe: W modulo 3 is 0 for file 2, 1 for file 1, 2 for both;
//       with W / 3 odd a named pipe in the fuzzer's directory, else /dev/fd/N of an unnamed one
//   A   the size of the writes that feed file 1's pipe: chunk_sizes[A modulo their count]
//   B   the same for file 2's pipe
//   O   bit 0: the feeder yields after each write; bit 1: the pipe holds one page, not 64 KiB;
//       bit 2: file 1 comes late, bit 3: file 2 comes late: its feeder writes nothing until the
//       program waits for data, so that the other file runs as far ahead as the program lets it;
//       bit 4: file 1 is a regular file, written over once the program has read it to its end:
//       the byte A/255 of the way through it has its lowest bit flipped;
//       bit 5: the regular files' times are set an hour back before the run, as a file at rest
//       has them, and file 1's are set back again after it is written over, as a writer that
//       keeps them does: the program then trusts a file whose size and times are those it was
//       opened with, and reads nothing of it again at the end of its pass;
//       bit 6: the program's searches, counts and hashes run their portable code, as on a
//       processor without AVX2
//   T   the times the program sees of the regular files (fstat(2) of them passes through the
//       fuzzer's wrapper, linked with --wrap=fstat64): T modulo 8 is 0 for the filesystem's own;
//       1, 2, 3 for one that keeps whole seconds, 2 s or hundredths of a second, both times T / 8
//       steps (of 100 ms, or for hundredths of 1 ms) before the run began, an hour more with bit 5
//       of O, cut to that unit, and file 1's change time moving to the time of the write over it,
//       cut so too; 4, 5 for times past 2262 and before 1677, 6, 7 for the latest and the earliest
//       a time_t holds, the change time moving to the time of the write
// Without a '|' both files are regular. A pipe's output must be byte for byte a regular file's.
// A file written over under the program either changes nothing the run uses, and the run prints
// what the model does for the file as it was, or the run ends with status 1 and says that the
// file changed, having printed at most the start of the model's output. It must say so when the
// byte is in file 1's first paragraph and the run prints that paragraph or finds it equal to file
// 2's (the first paragraphs are what every output reads), unless the write left the file's size
// and times as they were at the open, its change time too: the one write the manual leaves open,
// and only for a file that was not recent at the open (where T sets its times, as the manual
// judges them against the time of the write, which comes after the open).
// Where the manual gives a run no reason to make a temporary copy (see no_copy_needed()), the
// program's $TMPDIR names no folder, so that a copy made all the same ends the run with a message.
// Every input's files are also handed to the searches for an empty line and for the ends of lines
// and to the newline counts, in the processor's code and the portable code, from many starting
// points to many ends, and checked against a byte at a time: the program's own reads hand them 64
// bytes at most. The program is built with the tiny size limits (src/size_limits.h), so that files
// of a few KiB cross each of them. The fuzzer's directory goes however the process ends (see
// remove_at_the_end()).
#include "assemble.h"
#include "captured.h"
#include "diff.h"
#include "expected.h"
#include "hot_loops.h"
#include "newlines.h"
#ifdef DIFF_AVX2
#include "avx2.h"
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

enum class kind { option, junk, file1, file2, missing, directory, empty, dev_null };

struct token {
    char key;
    const char *text; // the argument; for paths, the name inside the fuzzer's directory
    kind what;
};

// What each header byte stands for; a byte that is no key picks an entry by its value.
constexpr token tokens[] = {
    {'v', "-v", kind::option},
    {'V', "--version", kind::option},
    {'q', "-q", kind::option},
    {'Q', "--brief", kind::option},
    {'i', "-i", kind::option},
    {'I', "--ignore-case", kind::option},
    {'s', "-s", kind::option},
    {'S', "--report-identical-files", kind::option},
    {'n', "--normal", kind::option},
    {'y', "-y", kind::option},
    {'Y', "--side-by-side", kind::option},
    {'l', "--left-column", kind::option},
    {'x', "--suppress-common-lines", kind::option},
    {'c', "-c", kind::option},
    {'C', "--context", kind::option},
    {'u', "-u", kind::option},
    {'U', "--unified", kind::option},
    {'h', "-h", kind::option},
    {'H', "--help", kind::option},
    {'-', "-", kind::junk},
    {'=', "--", kind::junk},
    {'j', "-qs", kind::junk},
    {'J', "--unified=3", kind::junk},
    {'k', "-Y", kind::junk},
    {'K', "--side", kind::junk},
    {'a', "1", kind::file1},
    {'b', "2", kind::file2},
    {'m', "missing", kind::missing},
    {'w', "no such 'file'\n\"here\"", kind::missing},
    {'d', "dir", kind::directory},
    {'e', "", kind::empty},
    {'o', "/dev/null", kind::dev_null},
};
constexpr std::size_t max_args = 12;

const token &token_for(unsigned char byte) {
    for (const token &t : tokens)
        if (static_cast<unsigned char>(t.key) == byte)
            return t;
    return tokens[byte % std::size(tokens)];
}

// The sizes of the writes that feed a pipe: a page, single bytes, odd sizes that straddle the
// program's buffers, and the whole file at once.
constexpr std::size_t page = std::size_t{4} << 10;
constexpr std::size_t chunk_sizes[] = {page,
                                       1,
                                       7,
                                       compare_window + 1,
                                       held_capacity + 1,
                                       read_chunk - 1,
                                       read_chunk + 1,
                                       assemble::max_file_size};
// Each small write costs a system call and a wakeup of the program: past this many of them the
// rest of the file goes in writes of at least held_capacity bytes, so that a piped run costs
// about what a run over regular files does.
constexpr std::size_t small_writes = 256;
constexpr std::size_t large_write = held_capacity;
// The least a pipe holds: the largest files do not fit, and then their feeder waits for the
// program.
constexpr int small_pipe = static_cast<int>(page);
static_assert(tiny_limits, "files of a few KiB cross only the tiny size limits");
static_assert(assemble::max_file_size > page);

// How the two files reach the program.
struct transport {
    bool piped[2] = {}; // file 1, file 2
    bool named = false; // through a named pipe rather than an unnamed one's /dev/fd/N
    std::size_t chunk[2] = {chunk_sizes[0], chunk_sizes[0]};
    bool yield = false;
    bool small = false;        // pipes that hold small_pipe bytes
    bool late[2] = {};         // file 1, file 2: fed once the program waits for data
    bool overwrite = false;    // file 1 is written over once it has been read to its end
    unsigned overwrite_at = 0; // where, in 255ths of the file
    bool aged = false;         // the regular files' times are an hour back, and kept back
    bool portable = false;     // the program's portable code runs
    unsigned stamp = 0;        // the times the program sees: the filesystem's, or a mode of T
    unsigned stamp_steps = 0;  // how many steps before the run those times lie
};

struct plan {
    std::vector<const token *> picked;
    std::vector<std::string> args;
    std::string text1, text2;
    transport how;
};

struct outcome {
    int status = -1;
    std::string out, err;
};

// The directory that holds the two files, the named pipes and the program's temporary folder;
// made once per process. The program's $TMPDIR is `tmpdir`, or `no_folder` where it needs none.
std::string workdir;
std::string tmpdir;
std::string no_folder;

// What the directory holds, the files first, then the folders and the directory itself.
constexpr const char *workdir_files[] = {"/1", "/2", "/p1", "/p2"};
constexpr const char *workdir_folders[] = {"/dir", "/tmp", ""};

void remove_workdir() {
    for (const char *name : workdir_files)
        ::unlink((workdir + name).c_str());
    for (const char *name : workdir_folders)
        ::rmdir((workdir + name).c_str());
}

[[noreturn]] void give_up(const std::string &what) {
    std::fprintf(stderr, "run_fuzz: %s: %s\n", what.c_str(), std::strerror(errno));
    std::abort();
}

// $TMPDIR; without it /dev/shm, where it is a folder that may be written, since writing the files
// and the temporary copies of every run to a disk would take longer than the runs; else /tmp.
std::string scratch_folder() {
    const char *named = std::getenv("TMPDIR");
    if (named != nullptr && *named != '\0')
        return named;
    struct stat shm {};
    if (::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && ::access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    return "/tmp";
}

// Removes the directory once this process has ended, however it ends: libFuzzer ends it with _Exit
// after a finding, a crash, a sanitizer's report or a timeout, which runs no atexit handler. A
// child process waits for the end of a pipe whose other end this process alone holds, and then
// removes the directory; between fork and its end it makes only system calls, on paths made before.
void remove_at_the_end() {
    static std::vector<std::string> paths;
    for (const char *name : workdir_files)
        paths.push_back(workdir + name);
    const std::size_t files = paths.size();
    for (const char *name : workdir_folders)
        paths.push_back(workdir + name);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        give_up("pipe2");
    const pid_t child = ::fork();
    if (child < 0)
        give_up("fork");
    if (child == 0) {
        // A signal to the whole process group, such as an interrupt, ends the fuzzer, not this.
        for (const int ignored : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            (void)std::signal(ignored, SIG_IGN);
        for (long fd = 0; fd < 1024; ++fd)
            if (fd != ends[0])
                (void)::syscall(SYS_close, fd);
        char byte = 0;
        long got = 0;
        do
            got = ::syscall(SYS_read, ends[0], &byte, 1);
        while (got < 0 && errno == EINTR);
        for (std::size_t i = 0; i < paths.size(); ++i)
            (void)::syscall(i < files ? SYS_unlink : SYS_rmdir, paths[i].c_str());
        ::_exit(0);
    }
    ::close(ends[0]);
}

void make_workdir() {
    std::string pattern = scratch_folder() + "/diff-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        give_up("mkdtemp " + pattern);
    workdir = pattern;
    std::atexit(remove_workdir);
    remove_at_the_end();
    tmpdir = workdir + "/tmp";
    no_folder = workdir + "/no such folder";
    if (::mkdir((workdir + "/dir").c_str(), 0755) != 0 || ::mkdir(tmpdir.c_str(), 0700) != 0)
        give_up("mkdir");
    for (const char *name : {"/p1", "/p2"})
        if (::mkfifo((workdir + name).c_str(), 0600) != 0)
            give_up("mkfifo");
    // The program's temporary copies go to a folder of their own, which must be empty after
    // each run.
    if (::setenv("TMPDIR", tmpdir.c_str(), 1) != 0)
        give_up("setenv");
    // A feeder whose program has stopped reading gets EPIPE rather than ending the process.
    (void)std::signal(SIGPIPE, SIG_IGN);
}

// A new file each time: ext4 writes a file truncated to nothing and written again out to disk when
// it is closed, which would take most of the time of a run.
void write_file(const std::string &path, std::string_view bytes) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        give_up("unlink " + path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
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

void add_argument(plan &pl, const token &t) {
    if (pl.args.size() == max_args)
        return;
    bool in_workdir = t.what == kind::file1 || t.what == kind::file2 || t.what == kind::missing ||
                      t.what == kind::directory;
    pl.picked.push_back(&t);
    pl.args.push_back(in_workdir ? workdir + "/" + t.text : t.text);
}

// An argument taken as written; it starts with '-', so it is never an operand.
void add_written(plan &pl, std::string_view word) {
    static constexpr token written{'\0', "", kind::junk};
    if (pl.args.size() == max_args)
        return;
    pl.picked.push_back(&written);
    pl.args.emplace_back(word.substr(0, word.find('\0')));
}

void pick_each(plan &pl, std::string_view picks) {
    for (char c : picks)
        add_argument(pl, token_for(static_cast<unsigned char>(c)));
}

void decode_raw(std::string_view input, plan &pl) {
    std::size_t nl = input.find('\n');
    std::string_view header = input.substr(0, nl);
    std::string_view body = nl == std::string_view::npos ? "" : input.substr(nl + 1);
    std::size_t space = header.find(' ');
    pick_each(pl, header.substr(0, space));
    if (space == std::string_view::npos) {
        pl.text1.assign(body);
        pl.text2.assign(body);
        return;
    }
    std::size_t length = 0;
    for (char c : header.substr(space + 1)) {
        if (c < '0' || c > '9')
            break;
        length = std::min<std::size_t>(length * 10 + static_cast<std::size_t>(c - '0'), 1 << 20);
    }
    pl.text1.assign(body.substr(0, length));
    pl.text2.assign(body.substr(std::min(length, body.size())));
}

void decode_paragraphs(std::string_view input, plan &pl) {
    std::size_t nl = std::min(input.find('\n'), input.size());
    std::string_view header = input.substr(0, nl);
    while (!header.empty()) {
        std::size_t space = std::min(header.find(' '), header.size());
        std::string_view word = header.substr(0, space);
        if (word.size() > 1 && word[0] == '-')
            add_written(pl, word);
        else
            pick_each(pl, word);
        header.remove_prefix(std::min(space + 1, header.size()));
    }
    assemble::build(input.substr(std::min(nl + 1, input.size())), pl.text1, pl.text2);
}

// Reads the transport out of the input's first line into how; returns the input without it,
// kept in rest when it is cut.
std::string_view take_transport(std::string_view input, transport &how, std::string &rest) {
    how = transport{};
    const std::size_t line = std::min(input.find('\n'), input.size());
    const std::size_t bar = input.substr(0, line).find('|');
    if (bar == std::string_view::npos)
        return input;
    const std::size_t end = std::min(bar + 6, line);
    unsigned n[5] = {};
    for (std::size_t i = bar + 1; i < end; ++i)
        n[i - bar - 1] = static_cast<unsigned char>(input[i] - '0');
    how.piped[0] = n[0] % 3 != 0;
    how.piped[1] = n[0] % 3 != 1;
    how.named = n[0] / 3 % 2 == 1;
    how.chunk[0] = chunk_sizes[n[1] % std::size(chunk_sizes)];
    how.chunk[1] = chunk_sizes[n[2] % std::size(chunk_sizes)];
    how.yield = (n[3] & 1) != 0;
    how.small = (n[3] & 2) != 0;
    how.late[0] = (n[3] & 4) != 0;
    how.late[1] = (n[3] & 8) != 0;
    how.overwrite = (n[3] & 16) != 0;
    how.overwrite_at = n[1];
    how.aged = (n[3] & 32) != 0;
    how.portable = (n[3] & 64) != 0;
    how.stamp = n[4] % 8;
    how.stamp_steps = n[4] / 8;
    if (how.overwrite)
        how.piped[0] = false;
    rest.assign(input.substr(0, bar));
    rest.append(input.substr(end));
    return rest;
}

// Fills pl in place, so that the files' megabytes reuse the memory of the inputs before.
void decode(std::string_view input, plan &pl) {
    pl.picked.clear();
    pl.args.clear();
    static std::string rest;
    input = take_transport(input, pl.how, rest);
    if (!input.empty() && input[0] == '>')
        decode_paragraphs(input.substr(1), pl);
    else
        decode_raw(input, pl);
}

// Outcomes are filled in place, so that the megabytes of a large run's output reuse the memory of
// the runs before it instead of being faulted in afresh each time.
void clear(outcome &o) {
    o.status = -1;
    o.out.clear();
    o.err.clear();
}

// The model of a whole run, written from the program's documented behaviour: it parses the same
// arguments, splits the files into paragraphs itself and moves its own cursors.

// Every option name, exactly as an argument must spell it, and the flag it sets.
constexpr std::pair<std::string_view, char> option_names[] = {
    {"-v", 'v'},
    {"--version", 'v'},
    {"-q", 'q'},
    {"--brief", 'q'},
    {"-i", 'i'},
    {"--ignore-case", 'i'},
    {"-s", 's'},
    {"--report-identical-files", 's'},
    {"--normal", 'n'},
    {"-y", 'y'},
    {"--side-by-side", 'y'},
    {"--left-column", 'l'},
    {"--suppress-common-lines", 'x'},
    {"-c", 'c'},
    {"--context", 'c'},
    {"-u", 'u'},
    {"--unified", 'u'},
    {"-h", 'h'},
    {"--help", 'h'},
};

struct paragraph {
    std::string_view bytes;
    bool closed; // by a separator line, rather than by the end of the file
};

// Whole lines (the last may lack its "\n"), cut after every line that is just "\n". The last
// paragraph runs to the end of the file and is empty when the file is, or ends with a separator.
std::vector<paragraph> paragraphs(std::string_view text) {
    std::vector<paragraph> result;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos)
            break;
        if (nl == at) {
            result.push_back({text.substr(start, nl + 1 - start), true});
            start = nl + 1;
        }
        at = nl + 1;
    }
    result.push_back({text.substr(start), false});
    return result;
}

// No paragraph, not even an empty one, equals a missing one; one that runs to the end of its file
// never equals one closed by a separator.
bool same(const paragraph *a, const paragraph *b) {
    return a && b && a->closed == b->closed && a->bytes == b->bytes;
}

const paragraph *next(const std::vector<paragraph> &all, const paragraph *at) {
    if (!at || at + 1 == all.data() + all.size())
        return nullptr;
    return at + 1;
}

struct cursors {
    std::vector<paragraph> one, two;
    const paragraph *p = nullptr;
    const paragraph *q = nullptr;
};

// File 2's paragraphs from q on, until the one after the first that equals p; then p's successor.
void side_by_side(cursors &c, std::string &out) {
    if (same(c.p, c.q)) {
        expected::append_lines(out, c.p->bytes, expected::form::both);
        return;
    }
    expected::append_lines(out, c.q->bytes, expected::form::right);
    bool found = false;
    for (;;) {
        c.q = next(c.two, c.q);
        if (!c.q || found)
            break;
        found = same(c.p, c.q);
        expected::append_lines(out, c.q->bytes,
                               found ? expected::form::both : expected::form::right);
    }
    c.p = next(c.one, c.p);
    if (c.p)
        expected::append_lines(out, c.p->bytes, expected::form::left);
}

struct model_run {
    const plan &pl;
    outcome &o;
    std::string flags;
    std::vector<std::size_t> operands; // argument indexes

    bool has(char flag) const { return flags.find(flag) != std::string::npos; }

    void end(int status, std::string_view err_text) {
        o.status = status;
        o.err = err_text;
    }

    // Returns false when a third operand ends the run.
    bool scan() {
        for (std::size_t i = 0; i < pl.args.size(); ++i) {
            const std::string &a = pl.args[i];
            for (const auto &[name, flag] : option_names)
                if (a == name)
                    flags += flag;
            if (!a.empty() && a[0] == '-')
                continue;
            if (operands.size() == 2) {
                end(2, expected::usage);
                return false;
            }
            operands.push_back(i);
        }
        return true;
    }

    bool styles_conflict() const {
        bool normal = has('n') || !(has('c') || has('u') || has('y') || has('l'));
        bool sidebyside = has('y') || has('l');
        return (sidebyside && (normal || has('c') || has('u'))) || (has('c') && has('u')) ||
               (normal && (has('c') || has('u')));
    }

    std::string path(std::size_t slot) const {
        return slot < operands.size() ? pl.args[operands[slot]] : "(missing operand)";
    }
    kind what(std::size_t slot) const {
        return slot < operands.size() ? pl.picked[operands[slot]]->what : kind::missing;
    }

    // Both files are opened, file 1 first, before either is read; a directory opens but does not
    // read. Returns false when one of them fails.
    bool load() {
        for (std::size_t slot : {0u, 1u}) {
            if (what(slot) == kind::missing || what(slot) == kind::empty) {
                o.out = "can't open '" + path(slot) + "'\n";
                end(1, "");
                return false;
            }
        }
        for (std::size_t slot : {0u, 1u}) {
            if (what(slot) == kind::directory) {
                o.out = "can't open '" + path(slot) + "'\n";
                end(1, "");
                return false;
            }
        }
        return true;
    }

    std::string_view contents(std::size_t slot) const {
        return what(slot) == kind::file1   ? std::string_view(pl.text1)
               : what(slot) == kind::file2 ? std::string_view(pl.text2)
                                           : std::string_view();
    }

    void verdict(bool print, const std::string &line) {
        if (print)
            o.out += line;
        o.out += "\n";
    }

    void listings() {
        cursors c{paragraphs(contents(0)), paragraphs(contents(1))};
        c.p = c.one.data();
        c.q = c.two.data();
        const std::string &first = pl.args[0];
        if (first.empty() || first[0] != '-')
            expected::append_normal(o.out, c.p->bytes, c.q->bytes);
        if (has('y')) {
            side_by_side(c, o.out);
            o.out += "\n";
        }
        if (has('q'))
            verdict(!same(c.p, c.q), expected::not_equal);
        if (has('s'))
            verdict(same(c.p, c.q), expected::equal);
        end(0, "");
    }

    void run() {
        if (!scan())
            return;
        if (has('v')) {
            o.out = expected::version;
            end(0, "");
            return;
        }
        if (styles_conflict()) {
            end(3, expected::conflict);
            return;
        }
        if (load())
            listings();
    }
};

void model(const plan &pl, outcome &o) {
    clear(o);
    model_run m{pl, o, {}, {}};
    m.run();
}

// How many of file 1's first bytes the run must find unchanged at the end of its pass: those of
// its first paragraph when the run prints it, or finds it equal to file 2's; else none. File 1 is
// one operand.
std::size_t must_confirm(const plan &pl) {
    outcome scratch;
    model_run m{pl, scratch, {}, {}};
    if (!m.scan() || m.has('v') || m.styles_conflict() || !m.load())
        return 0;
    const std::size_t slot = m.what(0) == kind::file1 ? 0 : 1;
    if (m.what(slot) != kind::file1)
        return 0;
    const std::vector<paragraph> one = paragraphs(m.contents(0));
    const std::vector<paragraph> two = paragraphs(m.contents(1));
    const std::string &first = pl.args[0];
    const bool printed = first.empty() || first[0] != '-';
    const bool found_equal = (m.has('q') || m.has('s')) && same(&one[0], &two[0]);
    if (!printed && !found_equal)
        return 0;
    return (slot == 0 ? one : two)[0].bytes.size();
}

// The end of the first n paragraphs, or of the whole text when it has fewer.
std::size_t end_of(const std::vector<paragraph> &all, std::size_t n) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < n && i < all.size(); ++i)
        end += all[i].bytes.size();
    return end;
}

// Whether the manual gives the run no reason to make a temporary copy. A copy holds bytes of a
// pipe: those the outputs keep past the first held_capacity, when a listing follows (a regular
// file is read again instead), and those the verdicts' comparison of the first paragraphs as they
// stream has from one pipe past compare_window ahead of the other. The outputs keep file 1's first
// paragraph, and its second for the side-by-side listing, or with it file 2's paragraphs up to
// the one equal to file 1's first, the one after that too when a verdict follows; each reading
// keeps the whole read that holds the end of what it keeps, at most read_chunk bytes. The
// side-by-side listing keeps what file 2's search may still need while file 1's first paragraph is
// open, which depends on how the two files come, so there the whole of a piped file 2 counts.
// Nothing is read when the run ends before, nothing kept once file 2 has failed, and a pipe given
// twice keeps as file 1 and compares nothing.
bool no_copy_needed(const plan &pl) {
    outcome scratch;
    model_run m{pl, scratch, {}, {}};
    if (!m.scan() || m.has('v') || m.styles_conflict() || !m.load())
        return true;
    if (m.what(1) == kind::directory || m.what(0) == kind::directory)
        return true;
    const std::string &first = pl.args[0];
    const bool side_by_side = m.has('y');
    const bool listing = first.empty() || first[0] != '-' || side_by_side;
    const bool same = m.what(0) == m.what(1);
    const bool streamed = (m.has('q') || m.has('s')) && !side_by_side && !same;
    for (std::size_t slot : {0u, 1u}) {
        const kind k = m.what(slot);
        if ((k != kind::file1 || !pl.how.piped[0]) && (k != kind::file2 || !pl.how.piped[1]))
            continue;
        const std::string_view text = m.contents(slot);
        const std::vector<paragraph> all = paragraphs(text);
        std::size_t kept = 0;
        if (listing && (slot == 0 || same))
            kept = end_of(all, side_by_side ? 2 : 1) + read_chunk - 1;
        else if (listing)
            kept = side_by_side ? text.size() : end_of(all, 1) + read_chunk - 1;
        if (std::min(kept, text.size()) > held_capacity)
            return false;
        if (streamed && all[0].bytes.size() > compare_window)
            return false;
    }
    return true;
}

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

// Where two outputs part, with some context from there on.
void show_difference(const char *name, std::string_view want, std::string_view got) {
    std::size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at])
        ++at;
    if (at == want.size() && at == got.size())
        return;
    std::size_t from = at < 80 ? 0 : at - 80;
    std::fprintf(stderr,
                 "  %s differs at byte %zu of %zu (expected %zu bytes)\n"
                 "    expected ...%s\n    got      ...%s\n",
                 name, at, got.size(), want.size(), escaped(want.substr(from), 400).c_str(),
                 escaped(got.substr(from), 400).c_str());
}

// What T's modes give the files, as a report names them.
constexpr const char *stamp_names[] = {"",
                                       ", times in whole seconds",
                                       ", times in 2 s",
                                       ", times in hundredths",
                                       ", times past 2262",
                                       ", times before 1677",
                                       ", the latest times",
                                       ", the earliest times"};

std::string describe(const transport &how) {
    const std::string overwritten =
        (how.overwrite
             ? ", file 1 written over at " + std::to_string(how.overwrite_at) + "/255 once read"
             : "") +
        std::string(how.aged ? ", times an hour back" : "") +
        (how.portable ? ", the portable code" : "") + stamp_names[how.stamp] +
        (how.stamp != 0 && how.stamp < 4 ? " " + std::to_string(how.stamp_steps) + " steps back"
                                         : "");
    if (!how.piped[0] && !how.piped[1])
        return "regular files" + overwritten;
    std::string d;
    for (int i = 0; i < 2; ++i)
        if (how.piped[i])
            d += "file " + std::to_string(i + 1) + (how.late[i] ? " late" : "") + " in writes of " +
                 std::to_string(how.chunk[i]) + " bytes, ";
    d += how.named ? "named pipes" : "unnamed pipes";
    d += how.small ? " of one page" : "";
    return d + (how.yield ? ", yielding" : "") + overwritten;
}

void report(const char *property, const plan &pl) {
    std::fprintf(stderr, "run_fuzz: broken property: %s\n  args:", property);
    for (const std::string &a : pl.args)
        std::fprintf(stderr, " '%s'", escaped(a, 200).c_str());
    std::fprintf(stderr, "\n  through: %s\n  file 1: %s\n  file 2: %s\n", describe(pl.how).c_str(),
                 escaped(pl.text1, 300).c_str(), escaped(pl.text2, 300).c_str());
}

[[noreturn]] void broken(const char *property, const plan &pl, const outcome &want,
                         const outcome &got) {
    report(property, pl);
    std::fprintf(stderr, "  status: expected %d, got %d\n", want.status, got.status);
    show_difference("stdout", want.out, got.out);
    show_difference("stderr", want.err, got.err);
    std::abort();
}

bool same_outcome(const outcome &a, const outcome &b) {
    return a.status == b.status && a.out == b.out && a.err == b.err;
}

// The thread that runs the program.
pid_t program_thread = 0;

// True when the thread that runs the program sleeps: the program waits for data, as it does only
// in poll(2) while no file it may read has any.
bool program_waits() {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(program_thread));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        give_up(std::string("open ") + path);
    char stat[512];
    const ssize_t n = ::read(fd, stat, sizeof stat);
    ::close(fd);
    if (n <= 0)
        give_up(std::string("read ") + path);
    // The state follows the thread's name, which ends at the last ')'.
    const std::string_view fields(stat, static_cast<std::size_t>(n));
    const std::size_t name_end = fields.rfind(')');
    return name_end != std::string_view::npos && name_end + 2 < fields.size() &&
           fields[name_end + 2] == 'S';
}

// A thread kept for the whole process that runs one job at a time: starting a thread and ending
// it costs more than a run of the program over files of a few KiB.
class worker {
  public:
    worker() = default;
    worker(const worker &) = delete;
    worker &operator=(const worker &) = delete;
    ~worker() {
        if (!thread.joinable())
            return;
        {
            const std::lock_guard lock(mutex);
            quit = true;
        }
        changed.notify_all();
        thread.join();
    }

    // Starts `next`; the job before it has ended.
    void start(std::function<void()> next) {
        if (!thread.joinable())
            thread = std::thread([this] { serve(); });
        {
            const std::lock_guard lock(mutex);
            job = std::move(next);
            busy = true;
        }
        changed.notify_all();
    }

    // Waits until the job has ended.
    void wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return !busy; });
    }

  private:
    void serve() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return busy || quit; });
            if (!busy)
                return;
            lock.unlock();
            job();
            lock.lock();
            job = nullptr;
            busy = false;
            changed.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> job;
    bool busy = false;
    bool quit = false;
    std::thread thread;
};

// The threads that feed file 1 and file 2, so that the program may read either file first and
// neither feeder can hold up the other.
worker workers[2];

// One file fed to the program through a pipe by its worker.
struct feeder {
    std::string path; // what the program is given
    // An unnamed pipe's read end, which /dev/fd/N names: open until the run is over, then closed,
    // so that a feeder the program no longer reads from gets EPIPE.
    int read_end = -1;
    std::atomic<bool> opened{false};   // a named pipe's write end is open
    std::atomic<bool> run_over{false}; // a late feeder waits no more
    worker *by = nullptr;              // the worker that feeds it, once started
};

// How one file is written to its pipe.
struct feeding {
    std::string_view bytes;
    std::size_t chunk;
    bool yield;
    bool late;
};

// Writes the bytes to fd in writes of `chunk` (the first small_writes of them), then closes it; a
// late feeding first waits for the program to wait. A program that stopped reading ends the
// feeding with EPIPE.
void feed(int fd, feeding how, const feeder &f) {
    while (how.late && !f.run_over && !program_waits())
        std::this_thread::yield();
    for (std::size_t writes = 0; !how.bytes.empty(); ++writes) {
        const std::size_t size =
            writes < small_writes ? how.chunk : std::max(how.chunk, large_write);
        const ssize_t n = ::write(fd, how.bytes.data(), std::min(size, how.bytes.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        how.bytes.remove_prefix(static_cast<std::size_t>(n));
        if (how.yield)
            std::this_thread::yield();
    }
    ::close(fd);
}

void start(feeder &f, int which, std::string_view bytes, const transport &how) {
    const feeding writes{bytes, how.chunk[which], how.yield, how.late[which]};
    const bool small = how.small;
    f.by = &workers[which];
    if (how.named) {
        f.path = workdir + (which == 0 ? "/p1" : "/p2");
        f.by->start([&f, writes, small] {
            // Blocks until the program opens the pipe, so that the program meets a named pipe no
            // writer has opened yet, as when its writer starts after it.
            int fd = -1;
            do
                fd = ::open(f.path.c_str(), O_WRONLY | O_CLOEXEC);
            while (fd < 0 && errno == EINTR);
            f.opened = true;
            if (fd < 0)
                give_up("open " + f.path);
            if (small)
                (void)::fcntl(fd, F_SETPIPE_SZ, small_pipe);
            feed(fd, writes, f);
        });
        return;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        give_up("pipe2");
    // A size the system refuses leaves the pipe as it was, which is fed all the same.
    if (small)
        (void)::fcntl(ends[1], F_SETPIPE_SZ, small_pipe);
    f.read_end = ends[0];
    f.path = "/dev/fd/" + std::to_string(ends[0]);
    f.by->start([&f, writes, fd = ends[1]] { feed(fd, writes, f); });
}

// Ends a feeding after the run: the program has closed the pipe, or never opened it.
void stop(feeder &f) {
    if (!f.by)
        return;
    f.run_over = true;
    if (f.read_end >= 0) {
        ::close(f.read_end);
        f.read_end = -1;
    } else {
        // A feeder still waiting to open its named pipe opens it once a reader has come and gone,
        // and then gets EPIPE; it may not be waiting yet, hence the loop.
        while (!f.opened) {
            int fd = ::open(f.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
            std::this_thread::yield();
        }
    }
    f.by->wait();
}

// Hands `each` the name of every entry of the folder at path but "." and "..", read with
// getdents64(2) into a buffer on the stack: opendir(3) allocates 32 KiB each time, which under
// AddressSanitizer costs more than a run of the program.
template <class Each> void for_each_entry(const std::string &path, Each each) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        give_up("open " + path);
    alignas(dirent64) char buffer[4096];
    for (;;) {
        const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
        if (n < 0)
            give_up("getdents64 " + path);
        if (n == 0)
            break;
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
            unsigned short length = 0;
            std::memcpy(&length, buffer + at + offsetof(dirent64, d_reclen), sizeof length);
            const char *name = buffer + at + offsetof(dirent64, d_name);
            if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
                each(name);
            at += length;
        }
    }
    ::close(fd);
}

// How many descriptors the process has open.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for_each_entry("/proc/self/fd", [&n](const char *) { ++n; });
    return n - 1; // the listing's own
}

// The names in the program's temporary folder.
std::string temporary_files() {
    std::string names;
    for_each_entry(tmpdir, [&names](const char *name) {
        names += std::string(names.empty() ? "" : " ") + name;
    });
    return names;
}

// The regular file that the program is to find written over: once a read of it returns its end,
// `byte` goes to offset `at`. The program reads it through __wrap_read or __wrap_sendfile64 (the
// fuzzer is linked with
// --wrap=read); the feeders read only /proc.
struct overwriting_plan {
    std::atomic<bool> armed{false};
    std::atomic<bool> done{false};
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;
    off_t at = 0;
    char byte = 0;
    bool keeps_times = false;       // the write sets the file's times back as they were
    std::atomic<bool> moved{false}; // and the change time moved all the same
};
overwriting_plan overwriting;

bool later(const timespec &a, const timespec &b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The modes of the input's T: the filesystem's own times, then those of a filesystem that keeps
// the unit named, then times out of the range of an int64 of nanoseconds since 1970.
enum stamp_mode : unsigned {
    own_times,
    whole_seconds,
    two_seconds,
    hundredths,
    past_2262,
    before_1677,
    latest_time,
    earliest_time
};

// The times the program sees of the regular files where T gives them (see the input format).
struct stamping_plan {
    bool on = false;
    // While the fuzzer writes file 1 over, its own fstat(2) sees the filesystem's times.
    bool paused = false;
    dev_t device = 0;
    ino_t inodes[2] = {}; // files 1 and 2
    std::int64_t unit = 1;
    timespec stamped{}; // both times of both files, until file 1 is written over
    bool written = false;
    timespec written_at{}; // file 1's change time once written over, cut to the unit
    bool keeps_times = false;
    bool recent = false; // file 1 was recent at the open, whenever before the write that was
};
stamping_plan stamping;

constexpr std::int64_t second_ns = 1'000'000'000;

// Nanoseconds since 1970 of a time near now, and back.
std::int64_t ns_of(const timespec &t) { return std::int64_t{t.tv_sec} * second_ns + t.tv_nsec; }
timespec time_of(std::int64_t ns) { return {ns / second_ns, ns % second_ns}; }

timespec real_now() {
    timespec now{};
    (void)::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// A time near now cut to a unit, as a filesystem that keeps that unit stamps it.
timespec cut(const timespec &t, std::int64_t unit) {
    const std::int64_t ns = ns_of(t);
    return time_of(ns - ns % unit);
}

// Whether the manual makes a file whose times are both `stamped` recent when it is opened at any
// time up to `latest`: a time after the open is, and so is one within the granularity before it,
// 2 s for whole seconds, else a tick of the kernel's clock and the unit the times show.
bool recent_until(const timespec &stamped, const timespec &latest) {
    if (later(stamped, latest))
        return true;
    if (stamped.tv_sec < latest.tv_sec - 3)
        return false;
    std::int64_t granularity = coarse_time_granularity_ns;
    if (stamped.tv_nsec != 0) {
        std::int64_t unit = 1;
        while (unit < second_ns && stamped.tv_nsec % (unit * 10) == 0)
            unit *= 10;
        timespec tick{};
        const bool told = ::clock_getres(CLOCK_REALTIME_COARSE, &tick) == 0 && tick.tv_sec == 0;
        granularity = (told ? tick.tv_nsec : coarsest_tick_ns) + unit;
    }
    return ns_of(latest) - ns_of(stamped) <= granularity;
}

// Sets the times the program sees of pl's regular files, files 1 and 2 as written for its run,
// just before it starts.
void begin_stamping(const plan &pl) {
    stamping.on = pl.how.stamp != own_times;
    stamping.written = false;
    stamping.recent = false;
    if (!stamping.on)
        return;
    for (int which = 0; which < 2; ++which) {
        struct stat st {};
        if (::stat((workdir + (which == 0 ? "/1" : "/2")).c_str(), &st) != 0)
            give_up("stat " + workdir);
        stamping.device = st.st_dev;
        stamping.inodes[which] = st.st_ino;
    }
    stamping.keeps_times = pl.how.aged;
    stamping.unit = 1;
    switch (pl.how.stamp) {
    case past_2262:
        stamping.stamped = {9'300'000'000, 990'000'000};
        return;
    case before_1677:
        stamping.stamped = {-9'300'000'000, 990'000'000};
        return;
    case latest_time:
        stamping.stamped = {std::numeric_limits<std::time_t>::max(), 999'999'999};
        return;
    case earliest_time:
        stamping.stamped = {std::numeric_limits<std::time_t>::min(), 0};
        return;
    default:
        break;
    }
    stamping.unit = pl.how.stamp == hundredths    ? 10'000'000
                    : pl.how.stamp == two_seconds ? 2 * second_ns
                                                  : second_ns;
    const std::int64_t step = pl.how.stamp == hundredths ? 1'000'000 : 100'000'000;
    const std::int64_t back = pl.how.stamp_steps * step + (pl.how.aged ? 3600 * second_ns : 0);
    stamping.stamped = cut(time_of(ns_of(real_now()) - back), stamping.unit);
}

// File 1 is written over now, after the open: its change time moves to now as the filesystem of
// the stamping keeps it. Returns whether that moved it.
bool stamp_the_write() {
    const timespec now = real_now();
    stamping.written_at = cut(now, stamping.unit);
    stamping.written = true;
    stamping.recent = recent_until(stamping.stamped, now);
    return later(stamping.written_at, stamping.stamped) ||
           later(stamping.stamped, stamping.written_at);
}

// Waits until the clock that file times are taken from has passed `at`, so that a write moves the
// change time: within one of its ticks (a few ms) it might not.
void wait_past(const timespec &at) {
    timespec now{};
    while (::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && !later(now, at))
        std::this_thread::yield();
}

// Writes the byte over, when fd is the file's and it is still to be written.
void write_over(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != overwriting.device || st.st_ino != overwriting.inode)
        return;
    if (!overwriting.armed.exchange(false))
        return;
    const int w = ::open(overwriting.path.c_str(), O_WRONLY | O_CLOEXEC);
    if (w < 0)
        give_up("open " + overwriting.path);
    struct stat now {};
    // Where the change time would stay in its tick, the byte is written again once it has passed.
    for (int tries = 0; tries < 2 && !later(now.st_ctim, st.st_ctim); ++tries) {
        if (tries > 0)
            wait_past(st.st_ctim);
        if (::pwrite(w, &overwriting.byte, 1, overwriting.at) != 1)
            give_up("pwrite " + overwriting.path);
        const timespec times[2] = {st.st_atim, st.st_mtim};
        if (overwriting.keeps_times && ::futimens(w, times) != 0)
            give_up("futimens " + overwriting.path);
        if (::fstat(w, &now) != 0)
            give_up("fstat " + overwriting.path);
    }
    overwriting.moved = stamping.on ? stamp_the_write() : later(now.st_ctim, st.st_ctim);
    ::close(w);
    overwriting.done = true;
}

// The same, with the fuzzer's own looks at the file's times seeing the filesystem's.
void overwrite_if_file(int fd) {
    stamping.paused = true;
    write_over(fd);
    stamping.paused = false;
}

// Whether pl's run writes file 1 over: a regular file named once, not empty.
bool overwrites(const plan &pl) {
    if (!pl.how.overwrite || pl.text1.empty())
        return false;
    return std::count_if(pl.picked.begin(), pl.picked.end(),
                         [](const token *t) { return t->what == kind::file1; }) == 1;
}

void run_once(plan &pl, outcome &o);

// The program's searches, counts and hashes run their portable code while this lives, where `on`;
// the processor's choice comes back at its end.
class portable_code {
  public:
    explicit portable_code(bool on) {
#ifdef DIFF_AVX2
        fastest = on || !avx2::supported ? &portable_loops : &avx2::loops;
#else
        (void)on;
#endif
    }
    ~portable_code() {
#ifdef DIFF_AVX2
        fastest = avx2::supported ? &avx2::loops : &portable_loops;
#endif
    }
    portable_code(const portable_code &) = delete;
    portable_code &operator=(const portable_code &) = delete;
};

// Runs the program over pl with file 1 written over once the program has read it to its end, and
// checks the run against want, the model's outcome for the file as it was.
void run_overwritten(plan &pl, const outcome &want, outcome &o) {
    overwriting.path = workdir + "/1";
    struct stat st {};
    if (::stat(overwriting.path.c_str(), &st) != 0)
        give_up("stat " + overwriting.path);
    overwriting.device = st.st_dev;
    overwriting.inode = st.st_ino;
    const std::size_t at = pl.how.overwrite_at * (pl.text1.size() - 1) / 255;
    overwriting.at = static_cast<off_t>(at);
    overwriting.byte = static_cast<char>(pl.text1[at] ^ 1);
    overwriting.keeps_times = pl.how.aged;
    overwriting.done = false;
    overwriting.armed = true;
    run_once(pl, o);
    overwriting.armed = false;
    // A write that leaves the size and all the times as they were at the open is the one the
    // manual says may go unseen, in a file that was not recent then.
    const bool must_notice =
        overwriting.done && at < must_confirm(pl) && (overwriting.moved || stamping.recent);
    if (same_outcome(o, want) && !must_notice)
        return;
    // Once written over, the file may end the run, after the start of the model's output.
    outcome expected = want;
    if (overwriting.done) {
        expected.status = 1;
        expected.err = "diff: '" + overwriting.path + "' changed while it was being compared\n";
        if (want.out.starts_with(o.out))
            expected.out = o.out;
    }
    if (!same_outcome(o, expected))
        broken(must_notice ? "a file written over where the run prints or compares it ends the run"
                           : "a file written over changes nothing, or the run says it changed",
               pl, expected, o);
}

// Runs the program over pl's arguments, each file given as pl.how says, and checks that the run
// leaves no descriptor open and nothing in its temporary folder.
void run_once(plan &pl, outcome &o) {
    const std::size_t descriptors = open_descriptors();
    program_thread = ::gettid();
    feeder feeders[2];
    static std::vector<std::string> args;
    args = pl.args;
    for (int which = 0; which < 2; ++which) {
        if (!pl.how.piped[which])
            continue;
        // A file named twice is one pipe, as it is one regular file.
        const kind named_as = which == 0 ? kind::file1 : kind::file2;
        bool given = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (pl.picked[i]->what != named_as)
                continue;
            if (!given)
                start(feeders[which], which, which == 0 ? pl.text1 : pl.text2, pl.how);
            given = true;
            args[i] = feeders[which].path;
        }
    }
    static char program[] = "diff";
    std::vector<char *> argv{program};
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    clear(o);
    if (::setenv("TMPDIR", (no_copy_needed(pl) ? no_folder : tmpdir).c_str(), 1) != 0)
        give_up("setenv");
    const portable_code code(pl.how.portable);
    {
        // Closed before the descriptors are counted.
        const captured printed(out.fd), told(err.fd);
        begin_stamping(pl);
        o.status = run(static_cast<int>(argv.size()) - 1, argv.data());
        stamping.on = false;
        o.out = printed.written();
        o.err = told.written();
    }
    for (feeder &f : feeders)
        stop(f);
    const std::size_t left_open = open_descriptors();
    const std::string left = temporary_files();
    if (left_open != descriptors) {
        report("the run leaves no descriptor open", pl);
        std::fprintf(stderr, "  open: %zu before, %zu after\n", descriptors, left_open);
        std::abort();
    }
    if (!left.empty()) {
        report("the run leaves its temporary folder empty", pl);
        std::fprintf(stderr, "  left: %s\n", left.c_str());
        std::abort();
    }
}

// Sets the times of the file at path an hour back, as a file at rest has them.
void set_back(const std::string &path) {
    timespec back{};
    (void)::clock_gettime(CLOCK_REALTIME, &back);
    back.tv_sec -= 3600;
    const timespec times[2] = {back, back};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        give_up("utimensat " + path);
}

// Writes file 1 afresh, or both files, with their times set back when pl asks for it.
void write_files(const plan &pl, bool both) {
    for (int which = 0; which < (both ? 2 : 1); ++which) {
        const std::string path = workdir + (which == 0 ? "/1" : "/2");
        write_file(path, which == 0 ? pl.text1 : pl.text2);
        if (pl.how.aged)
            set_back(path);
    }
}

[[noreturn]] void search_broken(const char *what, std::string_view text, std::size_t from,
                                std::size_t to, bool portable, std::size_t want, std::size_t got) {
    std::fprintf(stderr,
                 "run_fuzz: broken property: %s is a byte at a time's\n  bytes %zu to %zu of "
                 "%s, %s code: expected %zu, got %zu\n",
                 what, from, to, escaped(text, 300).c_str(),
                 portable ? "the portable" : "the processor's", want, got);
    std::abort();
}

// The search for an empty line, the search for the ends of lines and the newline count, in the
// processor's code and the portable code, over stretches of text from each of its first 66 bytes
// to its end, and to some bytes short of it, and from past each empty line (each line end, for the
// ends of lines) to the end, as a scan takes them; each against a byte at a time. The stretches
// start at every offset of a block of 64 bytes, and end at many offsets of their last block.
void check_searches(std::string_view text) {
    const std::size_t n = text.size();
    // pair[j]: the first k >= j, k > 0, where text[k - 1] and text[k] are both "\n"; else n.
    static std::vector<std::size_t> pair;
    pair.assign(n + 1, n);
    for (std::size_t j = n; j-- > 1;)
        pair[j] = text[j] == '\n' && text[j - 1] == '\n' ? j : pair[j + 1];
    static std::vector<std::int64_t> before; // newlines before each offset
    before.assign(n + 1, 0);
    static std::vector<std::size_t> newlines; // their offsets
    newlines.clear();
    for (std::size_t j = 0; j < n; ++j) {
        before[j + 1] = before[j] + (text[j] == '\n' ? 1 : 0);
        if (text[j] == '\n')
            newlines.push_back(j);
    }
    auto separator = [&](std::size_t from, std::size_t to, bool starts) {
        if (from < to && starts && text[from] == '\n')
            return from;
        return std::min(from + 1 <= n ? pair[from + 1] : n, to);
    };
    for (const bool portable : {false, true}) {
        const portable_code code(portable);
        auto search = [&](std::size_t from, std::size_t to, bool starts) {
            const std::size_t got =
                from + fastest->find_separator(text.data() + from, to - from, starts);
            const std::size_t want = separator(from, to, starts);
            if (got != want)
                search_broken("the search for an empty line", text, from, to, portable, want, got);
            return got;
        };
        auto count = [&](std::size_t from, std::size_t to) {
            const std::int64_t got = fastest->count_newlines(text.data() + from, to - from);
            const std::int64_t want = before[to] - before[from];
            if (got != want)
                search_broken("the newline count", text, from, to, portable,
                              static_cast<std::size_t>(want), static_cast<std::size_t>(got));
        };
        // Where the ends of lines from `from` to `to`, `most` at most, end: past the last found, or
        // at `to` when fewer were found. Whole blocks of 64 bytes are searched until `most` are
        // found: those of the block that holds the most-th newline from `from` and before it.
        // `most` is 64 at most.
        auto ends = [&](std::size_t from, std::size_t to, std::size_t most) {
            static std::uint32_t got[64 + line_ends_slack];
            const std::size_t found = fastest->line_ends(text.data() + from, to - from, got, most);
            auto index_of = [&](std::size_t at) {
                return static_cast<std::size_t>(
                    std::lower_bound(newlines.begin(), newlines.end(), at) - newlines.begin());
            };
            const std::size_t first = index_of(from);
            std::size_t stop = to;
            if (first + most <= newlines.size() && newlines[first + most - 1] < to)
                stop = std::min(to, from + ((newlines[first + most - 1] - from) / 64 + 1) * 64);
            const std::size_t want = index_of(stop) - first;
            if (found != want)
                search_broken("the number of ends of lines", text, from, to, portable, want, found);
            for (std::size_t k = 0; k < found; ++k)
                if (got[k] != newlines[first + k] - from)
                    search_broken("an end of a line", text, from, to, portable,
                                  newlines[first + k] - from, got[k]);
            return found < most ? to : from + got[found - 1] + 1;
        };
        for (std::size_t from = 0; from <= n && from < 66; ++from) {
            const std::size_t short_end = std::max(from, n - std::min(n, from * 5 % 67));
            (void)search(from, n, from % 2 == 0);
            (void)search(from, short_end, from % 2 != 0);
            count(from, from % 2 == 0 ? n : short_end);
            (void)ends(from, from % 2 == 0 ? short_end : n, 1 + from % 5 * 3);
        }
        for (std::size_t from = 0; from < n;)
            from = search(from, n, true) + 1;
        for (std::size_t from = 0; from < n;)
            from = ends(from, n, 8);
    }
}

} // namespace

extern "C" ssize_t __real_read(int fd, void *buf, std::size_t n);
extern "C" int __real_fstat64(int fd, struct stat64 *st);

// Every fstat(2) passes here: the regular files' times are those the input gives them, if any.
extern "C" int __wrap_fstat64(int fd, struct stat64 *st) {
    const int result = __real_fstat64(fd, st);
    if (result != 0 || !stamping.on || stamping.paused || st->st_dev != stamping.device)
        return result;
    const bool one = st->st_ino == stamping.inodes[0];
    if (!one && st->st_ino != stamping.inodes[1])
        return result;
    st->st_mtim = st->st_ctim = stamping.stamped;
    if (one && stamping.written) {
        st->st_ctim = stamping.written_at;
        if (!stamping.keeps_times)
            st->st_mtim = stamping.written_at;
    }
    return result;
}

// Every read of the program passes here: the end of the file it is to find written over is where
// the fuzzer writes it over.
extern "C" ssize_t __wrap_read(int fd, void *buf, std::size_t n) {
    const ssize_t got = __real_read(fd, buf, n);
    if (got == 0 && overwriting.armed)
        overwrite_if_file(fd);
    return got;
}

// And a read that sends its bytes elsewhere, as the program's of the bytes that nothing uses.
extern "C" ssize_t __real_sendfile64(int out_fd, int in_fd, off64_t *offset, std::size_t n);
extern "C" ssize_t __wrap_sendfile64(int out_fd, int in_fd, off64_t *offset, std::size_t n) {
    const ssize_t got = __real_sendfile64(out_fd, in_fd, offset, n);
    if (got == 0 && overwriting.armed)
        overwrite_if_file(in_fd);
    return got;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (workdir.empty())
        make_workdir();
    static plan pl;
    decode(std::string_view(reinterpret_cast<const char *>(data), size), pl);
    check_searches(pl.text1);
    if (pl.text2 != pl.text1)
        check_searches(pl.text2);
    write_files(pl, true);
    static outcome want, first, second;
    model(pl, want);
    if (overwrites(pl)) {
        run_overwritten(pl, want, first);
        write_files(pl, false);
        run_once(pl, second);
        if (!same_outcome(second, want))
            broken("the run prints exactly what the model does", pl, want, second);
        return 0;
    }
    run_once(pl, first);
    if (!same_outcome(first, want))
        broken("the run prints exactly what the model does", pl, want, first);
    run_once(pl, second);
    if (!same_outcome(second, first))
        broken("the same input gives the same output twice", pl, first, second);
    return 0;
}
