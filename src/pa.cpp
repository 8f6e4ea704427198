// Paragraph records over line tables, the column formatters, and opening the input files.
#include "pa.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void finish(int status) { throw run_end{status}; }

input_fd::~input_fd() {
    if (fd >= 0)
        ::close(fd);
}

void cannot_open(const char *path) {
    put(out, "can't open '");
    put(out, path ? path : "(missing operand)");
    put(out, "'\n");
    finish(1);
}

// A file opened as descriptor 0, 1 or 2 would stand in for a closed standard stream: /dev/stdin
// would reopen it, and output would be aimed at it.
static int above_standard_streams(int fd) {
    if (fd < 0 || fd > 2)
        return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

input_fd openfile(const char *path) {
    if (!path)
        cannot_open(path);
    int fd = above_standard_streams(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        cannot_open(path);
    return input_fd(fd);
}

bool names_file(const char *path, int fd) {
    struct stat named {};
    struct stat opened {};
    if (!path || ::stat(path, &named) != 0 || ::fstat(fd, &opened) != 0)
        return false;
    return named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

pa_ptr pa_make(const line_table *base, std::int64_t filesize, std::int64_t start,
               std::int64_t stop) {
    return std::make_unique<pa>(pa{base, filesize, start, stop});
}

pa_ptr pa_first(const line_table *base, std::int64_t filesize) {
    pa starting{base, filesize, 0, -1};
    return pa_next(starting);
}

static bool is_separator(std::string_view entry) { return entry == "\n"; }

// The index of the first separator at or after from, or filesize when there is none.
static std::int64_t find_stop(const line_table &t, std::int64_t from, std::int64_t filesize) {
    std::int64_t i = from;
    while (i < filesize && !is_separator(line_entry(t, i)))
        ++i;
    return i;
}

pa_ptr pa_next(const pa &r) {
    if (r.stop == r.filesize)
        return nullptr;
    std::int64_t start = r.stop + 1;
    return pa_make(r.base, r.filesize, start, find_stop(*r.base, start, r.filesize));
}

std::int64_t pa_size(const pa *r) {
    if (!r || r->stop < r->start)
        return 0;
    return r->stop - r->start + 1;
}

std::int64_t pa_filesize(const pa *r) { return r ? r->filesize : 0; }

const line_table *pa_base(const pa &r) { return r.base; }

void pa_print(const pa *r, line_formatter f) {
    if (!r)
        return;
    for (std::int64_t i = r->start; i <= r->stop && i != r->filesize; ++i)
        f(line_entry(*r->base, i));
}

bool pa_equal(const pa *a, const pa *b) {
    if (!a || !b || pa_size(a) != pa_size(b))
        return false;
    for (std::int64_t k = 0; k < pa_size(a); ++k) {
        std::int64_t i = a->start + k;
        std::int64_t j = b->start + k;
        bool a_ended = i == a->filesize;
        bool b_ended = j == b->filesize;
        if (a_ended != b_ended)
            return false;
        if (a_ended)
            break;
        if (line_entry(*a->base, i) != line_entry(*b->base, j))
            return false;
    }
    return true;
}

const char *pa_info(const pa &r) {
    static char info[256];
    // A text longer than the buffer is cut to fit, so the length snprintf reports is not needed.
    (void)std::snprintf(info, sizeof info, "base: %p, filesize: %lld, start: %lld, stop: %lld\n",
                        static_cast<const void *>(r.base), static_cast<long long>(r.filesize),
                        static_cast<long long>(r.start), static_cast<long long>(r.stop));
    return info;
}

void pa_destroy(pa_ptr r) { r.reset(); }

static constexpr std::size_t column_width = 50;

// The text of an entry as set into a column: without its final "\n", when it has one.
static std::string_view column_text(std::string_view entry) {
    if (!entry.empty() && entry.back() == '\n')
        entry.remove_suffix(1);
    return entry;
}

namespace {

// Pieces of an output line: text as it stands, or a run of spaces.
struct spaces {
    std::size_t n;
};
std::size_t length(std::string_view text) { return text.size(); }
std::size_t length(spaces fill) { return fill.n; }
char *place(char *at, std::string_view text) {
    if (!text.empty())
        std::memcpy(at, text.data(), text.size());
    return at + text.size();
}
char *place(char *at, spaces fill) {
    std::memset(at, ' ', fill.n);
    return at + fill.n;
}
void put_piece(std::string_view text) { put(out, text); }
void put_piece(spaces fill) { put_spaces(out, fill.n); }

// Writes one output line to `out`, straight into its buffer when the line fits there.
template <class... Piece> void put_line(const Piece &...pieces) {
    if (char *at = room(out, (length(pieces) + ...))) {
        ((at = place(at, pieces)), ...);
        return;
    }
    (put_piece(pieces), ...);
}

// The spaces that fill text out to width; none when it is that wide already.
spaces fill_to(std::string_view text, std::size_t width) {
    return {text.size() < width ? width - text.size() : 0};
}

} // namespace

void printleft(std::string_view entry) {
    std::string_view text = column_text(entry);
    put_line(text, fill_to(text, column_width - 1), std::string_view("<\n"));
}

void printright(std::string_view entry) {
    if (entry.empty())
        return;
    put_line(spaces{column_width - 1}, std::string_view("> "), column_text(entry),
             std::string_view("\n"));
}

void printboth(std::string_view entry) {
    std::string_view text = column_text(entry);
    put_line(text, fill_to(text, column_width), std::string_view(" "), text,
             std::string_view("\n"));
}
