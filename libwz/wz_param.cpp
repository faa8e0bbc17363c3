// Parameter lists and the parameter-file container (layout in FORMAT.md).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wz_impl.h"
#include "wz_grad.h"

// ---------------------------------------------------------------------------
// Parameter lists.

void wz_param_list_init(wz_param_list *list, wz_context *ctx) {
    *list = wz_param_list{};
    list->ctx = ctx;
}

void wz_param_list_set_graph(wz_param_list *list, int graph) {
    list->graph = graph;
    for (wz_param *p = list->first; p; p = p->next) {
        if (graph) wz_graph_attach_param(p);
        else wz_graph_detach_param(p);
    }
}

struct wz_param_index {
    std::unordered_map<std::string_view, wz_param *> by_name;  // views of wz_param::name
};

void wz_param_list_end(wz_param_list *list) {
    for (wz_param *p = list->first; p;) {
        wz_param *next = p->next;
        if (p->slot) {
            wz_free_tensor(*p->slot);
            *p->slot = nullptr;
        }
        std::free(p->name);
        delete p;
        p = next;
    }
    list->first = list->last = nullptr;
    delete list->index;
    list->index = nullptr;
}

wz_param *wz_find_param(wz_param_list *list, const char *name) {
    if (!list->index) return nullptr;
    auto it = list->index->by_name.find(name);
    return it == list->index->by_name.end() ? nullptr : it->second;
}

wz_param *wz_new_param_str(wz_param_list *list, wz_tensor **slot, const char *name) {
    WZ_ASSERT(slot != nullptr && name != nullptr, "wz_new_param_str: null argument");
    WZ_ASSERT(!wz_find_param(list, name), "wz_new_param_str: parameter '%s' registered twice", name);
    auto *p = new wz_param{};
    p->slot = slot;
    p->name = strdup(name);
    if (!list->index) list->index = new wz_param_index;
    list->index->by_name.emplace(p->name, p);
    if (list->last) list->last->next = p;
    else list->first = p;
    list->last = p;
    if (list->graph) wz_graph_attach_param(p);
    return p;
}

wz_param *wz_new_param(wz_param_list *list, wz_tensor **slot, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    WZ_ASSERT(n >= 0, "wz_new_param: bad name format");
    std::string name(size_t(n) + 1, '\0');
    va_start(ap, fmt);
    std::vsnprintf(name.data(), name.size(), fmt, ap);
    va_end(ap);
    name.resize(size_t(n));
    return wz_new_param_str(list, slot, name.c_str());
}

int wz_update_param(wz_param_list *list, const char *name, wz_tensor *t) {
    wz_check_tensor(t, "wz_update_param");
    wz_param *p = wz_find_param(list, name);
    if (!p || !p->slot || !*p->slot) return -1;
    wz_tensor *dst = *p->slot;
    if (!wz_same_shape(dst, t)) return -2;
    wz_tensor *c = wz_convert(wz_dup_tensor(t), dst->type);
    wz_tensor_copy(dst, c);
    wz_free_tensor(c);
    return 0;
}

// ---------------------------------------------------------------------------
// Container.

namespace {

const char kMagic[8] = {'W', 'Z', 'P', 'A', 'R', 'A', 'M', 'S'};
const uint32_t kVersion = 1;
const char kRecordTag[4] = {'T', 'E', 'N', 'S'};
const uint64_t kUnknownCount = UINT64_MAX;
const uint64_t kMaxText = uint64_t(1) << 30;
const uint32_t kMaxName = 65535;
const int64_t kAlign = 64;
// Offset of the tensor count inside the header.
const long kCountOffset = 8 + 4 + 4;

// Per-file state: where the header of a file being written starts, and how
// many tensors a file being read announced and has delivered.
struct file_state {
    bool writing = false;
    int64_t header_pos = 0;  // -1: unknown (a pipe)
    bool counted = false;    // the header's count is rewritten after each tensor
    int64_t written = 0;     // bytes written from the header's start on
    uint64_t count = 0;    // written so far / read so far
    uint64_t expected = kUnknownCount;
    wz_param_block_fn *block_of = nullptr;  // the layout asked for (wz_set_param_layout)
    void *block_opaque = nullptr;
    // A regular file being read: its size, modification and change times
    // before the first read, compared with those after the last. The change
    // time counts because a writer can put the modification time back
    // (utimensat) but not the change time.
    bool stamped = false;
    int64_t size = 0;
    struct timespec mtime = {};
    struct timespec ctime = {};
};

// The test seam of wz_set_param_read_hook.
std::atomic<void (*)(FILE *, const char *)> g_read_hook{nullptr};

std::mutex g_files_mu;
std::map<FILE *, file_state> &files() {
    static std::map<FILE *, file_state> m;
    return m;
}
// Starts over on the state of f (the lock held).
file_state &fresh_state(FILE *f) {
    file_state &st = files()[f];
    st = file_state{};
    return st;
}

void put_u32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}
void put_u64(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (unsigned char)(v >> (8 * i));
}
uint32_t get_u32(const unsigned char *p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= uint32_t(p[i]) << (8 * i);
    return v;
}
uint64_t get_u64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

// Bytes left in f from the current position, or -1 when unknown.
int64_t bytes_left(FILE *f) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    off_t pos = ftello(f);
    if (pos < 0) return -1;
    return int64_t(st.st_size) - int64_t(pos);
}

bool write_all(FILE *f, const void *p, size_t n) { return n == 0 || std::fwrite(p, 1, n, f) == n; }

bool write_zeros(FILE *f, size_t n) {
    static const char zeros[kAlign] = {};
    return write_all(f, zeros, n);
}

struct reader {
    FILE *f;
    char *err;
    size_t err_size;
    bool fail(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (err && err_size) {
            va_list ap;
            va_start(ap, fmt);
            std::vsnprintf(err, err_size, fmt, ap);
            va_end(ap);
        }
        return false;
    }
    // Exactly n bytes, or false.
    bool read(void *p, size_t n) { return n == 0 || std::fread(p, 1, n, f) == n; }
};

// Tensors of at least this many bytes are read on the context's threads.
const uint64_t kParallelMin = uint64_t(1) << 20;

// n bytes at pos of fd into dst; false when the file ends first or a
// read fails.
bool read_span(int fd, int64_t pos, unsigned char *dst, int64_t n) {
    for (int64_t done = 0; done < n;) {
        const ssize_t r = pread(fd, dst + done, size_t(n - done), off_t(pos + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += r;
    }
    return true;
}

// n bytes at pos of fd into dst, in pieces of a few huge pages read by the
// context's threads (each touches the memory it fills, so the page faults
// are shared too). False when the file ends first or a read fails.
bool read_at(wz_context *ctx, int fd, int64_t pos, unsigned char *dst, int64_t n) {
    const int64_t kPieceBytes = int64_t(4) << 20;
    const int64_t pieces = (n + kPieceBytes - 1) / kPieceBytes;
    std::atomic<bool> ok{true};
    wz_parallel_for(ctx, pieces, 1, [&](int64_t b, int64_t e, int) {
        for (int64_t p = b; p < e && ok.load(std::memory_order_relaxed); p++) {
            const int64_t at = p * kPieceBytes;
            if (!read_span(fd, pos + at, dst + at, std::min(kPieceBytes, n - at))) ok.store(false);
        }
    });
    return ok.load();
}

} // namespace

char *wz_load_param_header(FILE *f) { return wz_read_param_header(f, nullptr, 0); }

char *wz_read_param_header(FILE *f, char *err, size_t err_size) {
    reader rd{f, err, err_size};
    if (err && err_size) err[0] = 0;
    if (!f) return rd.fail("no file"), nullptr;
    struct stat before;
    const bool stamped = fstat(fileno(f), &before) == 0 && S_ISREG(before.st_mode);
    unsigned char h[8 + 4 + 4 + 8 + 8];
    const size_t got = std::fread(h, 1, sizeof h, f);
    if (got >= 8 && std::memcmp(h, kMagic, 8) != 0) return rd.fail("not a parameter file"), nullptr;
    if (got < 8 && std::memcmp(h, kMagic, got) != 0) return rd.fail("not a parameter file"), nullptr;
    if (got != sizeof h) return rd.fail("the file ends inside the header"), nullptr;
    if (get_u32(h + 8) != kVersion || get_u32(h + 12) != 0)
        return rd.fail("version %u.%u is not supported", get_u32(h + 8), get_u32(h + 12)), nullptr;
    uint64_t count = get_u64(h + 16);
    uint64_t len = get_u64(h + 24);
    if (len > kMaxText)
        return rd.fail("a configuration text of %llu bytes", (unsigned long long)len), nullptr;
    int64_t left = bytes_left(f);
    if (left >= 0 && uint64_t(left) < len) return rd.fail("truncated configuration text"), nullptr;
    char *text = static_cast<char *>(wz_malloc(size_t(len) + 1));
    if (std::fread(text, 1, size_t(len), f) != len) {
        wz_free(text);
        return rd.fail("truncated configuration text"), nullptr;
    }
    if (std::memchr(text, 0, size_t(len))) {
        wz_free(text);
        return rd.fail("a NUL byte in the configuration text"), nullptr;
    }
    text[len] = 0;
    std::lock_guard lk(g_files_mu);
    file_state &st = fresh_state(f);
    st.expected = count;
    if (stamped) {
        st.stamped = true;
        st.size = int64_t(before.st_size);
        st.mtime = before.st_mtim;
        st.ctime = before.st_ctim;
    }
    return text;
}

int wz_save_param_header(FILE *f, const char *text) {
    if (!f || !text) return -1;
    size_t len = std::strlen(text);
    unsigned char h[8 + 4 + 4 + 8 + 8];
    std::memcpy(h, kMagic, 8);
    put_u32(h + 8, kVersion);
    put_u32(h + 12, 0);
    put_u64(h + 16, kUnknownCount);
    put_u64(h + 24, len);
    // A file that appends takes the header at its end, whatever its offset
    // says before the first write (`>> file` opens it at 0).
    const int flags = fileno(f) >= 0 ? fcntl(fileno(f), F_GETFL) : -1;
    const bool appends = flags >= 0 && (flags & O_APPEND) != 0;
    if (appends) fseeko(f, 0, SEEK_END);
    off_t pos = ftello(f);
    if (!write_all(f, h, sizeof h) || !write_all(f, text, len)) return -1;
    {
        std::lock_guard lk(g_files_mu);
        file_state &st = fresh_state(f);
        st.writing = true;
        st.header_pos = pos;
        st.written = int64_t(sizeof h + len);
    }
    // Mark the count as known (0 so far) when the file can be rewritten:
    // not a pipe, nor a file that appends, where every write goes to the
    // end (an output appended to a file through its descriptor); the
    // header's place still aligns the data there.
    if (pos >= 0 && !appends && fseeko(f, pos + kCountOffset, SEEK_SET) == 0) {
        unsigned char c[8];
        put_u64(c, 0);
        bool ok = write_all(f, c, 8);
        if (fseeko(f, 0, SEEK_END) != 0 || !ok) return -1;
        std::lock_guard lk(g_files_mu);
        files()[f].counted = true;
    }
    return 0;
}

int wz_save_param(FILE *f, wz_tensor *t, const char *name) {
    wz_check_tensor(t, "wz_save_param");
    if (!f || !name) return -1;
    size_t name_len = std::strlen(name);
    WZ_ASSERT(name_len >= 1 && name_len <= kMaxName, "wz_save_param: name of %zu bytes", name_len);
    WZ_ASSERT(!t->strided_block, "wz_save_param: '%s' is in the strided layout", name);
    // Contiguous bytes of the tensor.
    wz_tensor *c = wz_dup_tensor(t);
    if (!wz_is_contiguous(c) || c->offset != 0 || c->storage->bytes != wz_row_bytes(c->type, c->ne[0]) * c->ne[1] * c->ne[2] * c->ne[3]) {
        wz_tensor *copy = wz_tensor_alloc(c->storage->dev, c->type, c->n_dims, c->ne, false, "wz_save_param");
        wz_tensor_copy(copy, c);
        wz_free_tensor(c);
        c = copy;
    }
    const uint64_t data_bytes = uint64_t(wz_row_bytes(c->type, c->ne[0]) * c->ne[1] * c->ne[2] * c->ne[3]);
    const int n_dims = c->n_dims;
    unsigned char h[4 + 4 + 4 + 4 + 8 * WZ_MAX_DIMS + 8 + 4];
    size_t at = 0;
    std::memcpy(h, kRecordTag, 4);
    at = 4;
    put_u32(h + at, uint32_t(name_len)), at += 4;
    put_u32(h + at, uint32_t(c->type)), at += 4;
    put_u32(h + at, uint32_t(n_dims)), at += 4;
    for (int i = 0; i < n_dims; i++) put_u64(h + at, uint64_t(c->ne[i])), at += 8;
    put_u64(h + at, data_bytes), at += 8;
    // Padding so that the data starts at a multiple of 64 bytes from the
    // header's start: by the position in the file, or by the bytes written
    // since the header where there is none (a pipe); from the file's start
    // for a header written elsewhere.
    int64_t base = 0, since_header = -1;
    {
        std::lock_guard lk(g_files_mu);
        auto it = files().find(f);
        if (it != files().end() && it->second.writing) {
            if (it->second.header_pos > 0) base = it->second.header_pos;
            if (it->second.header_pos < 0) since_header = it->second.written;
        }
    }
    off_t pos = since_header >= 0 ? off_t(since_header) : ftello(f);
    int64_t data_pos = (pos < 0 ? 0 : int64_t(pos)) + int64_t(at) + 4 + int64_t(name_len);
    uint32_t pad = uint32_t(((kAlign - (data_pos - base) % kAlign) % kAlign + kAlign) % kAlign);
    put_u32(h + at, pad), at += 4;
    bool ok = write_all(f, h, at) && write_all(f, name, name_len) && write_zeros(f, pad) &&
              write_all(f, wz_data(c), size_t(data_bytes));
    wz_free_tensor(c);
    if (!ok) return -1;
    std::lock_guard lk(g_files_mu);
    auto it = files().find(f);
    if (it == files().end() || !it->second.writing) return 0;
    file_state &st = it->second;
    st.written += int64_t(at + name_len + pad + data_bytes);
    // Count the record in the header when the file can be rewritten.
    if (st.counted) {
        st.count++;
        unsigned char cnt[8];
        put_u64(cnt, st.count);
        if (fseeko(f, st.header_pos + kCountOffset, SEEK_SET) != 0 || !write_all(f, cnt, 8) ||
            fseeko(f, 0, SEEK_END) != 0)
            return -1;
    }
    return 0;
}

const char *wz_read_param_failure(int r) { return r == -2 ? "" : "invalid parameter file: "; }

int wz_read_param(wz_context *ctx, FILE *f, char *name, int name_size, wz_tensor **out, char *err,
                  size_t err_size) {
    reader rd{f, err, err_size};
    *out = nullptr;
    if (err && err_size) err[0] = 0;
    WZ_ASSERT(ctx != nullptr && f != nullptr && name != nullptr && name_size > 0,
              "wz_read_param: arguments");
    uint64_t index, expected;
    wz_param_block_fn *block_of;
    void *block_opaque;
    file_state first;
    {
        std::lock_guard lk(g_files_mu);
        file_state &st = files()[f];
        index = st.count;
        expected = st.expected;
        block_of = st.block_of;
        block_opaque = st.block_opaque;
        first = st;
    }
    unsigned char tag[4];
    size_t got = std::fread(tag, 1, 4, f);
    if (got == 0 && std::feof(f)) {
        if (expected != kUnknownCount && index != expected) {
            rd.fail("truncated file: %llu of %llu tensors", (unsigned long long)index,
                    (unsigned long long)expected);
            return -1;
        }
        // Written to while it was read, the tensors may mix two versions.
        struct stat now;
        if (first.stamped && (fstat(fileno(f), &now) != 0 || int64_t(now.st_size) != first.size ||
                              now.st_mtim.tv_sec != first.mtime.tv_sec ||
                              now.st_mtim.tv_nsec != first.mtime.tv_nsec ||
                              now.st_ctim.tv_sec != first.ctime.tv_sec ||
                              now.st_ctim.tv_nsec != first.ctime.tv_nsec)) {
            rd.fail("the file changed while it was read");
            return -2;
        }
        wz_forget_param_file(f);
        return 0;
    }
    if (got != 4) return rd.fail("tensor %llu: truncated record", (unsigned long long)index), -1;
    if (std::memcmp(tag, kRecordTag, 4) != 0)
        return rd.fail("tensor %llu: bad record tag", (unsigned long long)index), -1;
    if (expected != kUnknownCount && index >= expected)
        return rd.fail("more tensors than the %llu announced", (unsigned long long)expected), -1;
    unsigned char h[12];
    if (!rd.read(h, 12)) return rd.fail("tensor %llu: truncated record", (unsigned long long)index), -1;
    uint32_t name_len = get_u32(h), type = get_u32(h + 4), n_dims = get_u32(h + 8);
    if (name_len < 1 || name_len > kMaxName)
        return rd.fail("tensor %llu: name length %u", (unsigned long long)index, name_len), -1;
    if (type >= WZ_TYPE_COUNT || !wz_type_valid(int(type)))
        return rd.fail("tensor %llu: unknown element type %u", (unsigned long long)index, type), -1;
    if (n_dims < 1 || n_dims > WZ_MAX_DIMS)
        return rd.fail("tensor %llu: %u dimensions", (unsigned long long)index, n_dims), -1;
    unsigned char d[8 * WZ_MAX_DIMS + 8 + 4];
    if (!rd.read(d, 8 * n_dims + 12))
        return rd.fail("tensor %llu: truncated record", (unsigned long long)index), -1;
    int64_t dims[WZ_MAX_DIMS] = {1, 1, 1, 1};
    uint64_t size = 1;
    for (uint32_t i = 0; i < n_dims; i++) {
        uint64_t v = get_u64(d + 8 * i);
        if (v > (uint64_t(1) << 48))
            return rd.fail("tensor %llu: dimension %u is %llu", (unsigned long long)index, i, (unsigned long long)v), -1;
        dims[i] = int64_t(v);
    }
    size = uint64_t(wz_row_bytes(int(type), dims[0]));
    for (int i = 1; i < WZ_MAX_DIMS; i++) {
        if (dims[i] != 0 && size > (uint64_t(1) << 62) / uint64_t(dims[i]))
            return rd.fail("tensor %llu: size overflows", (unsigned long long)index), -1;
        size *= uint64_t(dims[i]);
    }
    uint64_t data_bytes = get_u64(d + 8 * n_dims);
    uint32_t pad = get_u32(d + 8 * n_dims + 8);
    if (data_bytes != size)
        return rd.fail("tensor %llu: %llu data bytes for a tensor of %llu", (unsigned long long)index,
                       (unsigned long long)data_bytes, (unsigned long long)size), -1;
    if (pad >= kAlign) return rd.fail("tensor %llu: padding %u", (unsigned long long)index, pad), -1;
    std::string nm(name_len, '\0');
    if (!rd.read(nm.data(), name_len))
        return rd.fail("tensor %llu: truncated name", (unsigned long long)index), -1;
    if (nm.find('\0') != std::string::npos)
        return rd.fail("tensor %llu: NUL byte in the name", (unsigned long long)index), -1;
    if (int64_t(name_len) >= int64_t(name_size))
        return rd.fail("tensor name of %u bytes does not fit a buffer of %d ('%.40s...')", name_len,
                       name_size, nm.c_str()), -1;
    unsigned char zeros[kAlign];
    if (!rd.read(zeros, pad)) return rd.fail("tensor '%s': truncated record", nm.c_str()), -1;
    for (uint32_t i = 0; i < pad; i++)
        if (zeros[i]) return rd.fail("tensor '%s': bad padding", nm.c_str()), -1;
    int64_t left = bytes_left(f);
    if (left >= 0 && uint64_t(left) < data_bytes)
        return rd.fail("tensor '%s': truncated data (%lld of %llu bytes)", nm.c_str(), (long long)left,
                       (unsigned long long)data_bytes), -1;
    const uint64_t kPiece = uint64_t(1) << 26;
    wz_tensor *t = nullptr;
    const off_t pos = left >= 0 ? ftello(f) : -1;
    const int block = pos >= 0 && block_of && n_dims <= 2 &&
                              (wz_traits(int(type)).is_float || wz_traits(int(type)).quantized)
                          ? block_of(block_opaque, nm.c_str(), int(type), int(n_dims), dims)
                          : 0;
    WZ_ASSERT(block == 0 || block == 32 || block == 64, "wz_read_param: block %d", block);
    if (block && data_bytes > 0) {
        // Straight into the strided layout: groups of columns read by the
        // context's threads, each group scattered into the panels.
        const int64_t m_bytes = wz_row_bytes(int(type), dims[0]);
        const int fd = fileno(f);
        t = wz_strided_from_columns(ctx->cpu, int(type), dims[0], dims[1], block,
                                    [&](int64_t i0, int64_t i1, uint8_t *buf) {
                                        return read_span(fd, pos + i0 * m_bytes, buf, (i1 - i0) * m_bytes)
                                                   ? static_cast<const uint8_t *>(buf)
                                                   : nullptr;
                                    });
        if (!t || fseeko(f, pos + off_t(data_bytes), SEEK_SET) != 0) {
            wz_free_tensor(t);
            return rd.fail("tensor '%s': truncated data", nm.c_str()), -1;
        }
    } else if (pos >= 0 && data_bytes >= kParallelMin) {
        // A regular file: the bytes are read straight into the tensor, in
        // pieces on the context's threads (the file's pages never enter the
        // process, so the tensor keeps its values whatever happens to the
        // file later). The stream then continues after them.
        t = wz_tensor_alloc(ctx->cpu, int(type), int(n_dims), dims, false, "wz_load_param");
        if (!read_at(ctx, fileno(f), int64_t(pos), reinterpret_cast<unsigned char *>(wz_data(t)),
                     int64_t(data_bytes)) ||
            fseeko(f, pos + off_t(data_bytes), SEEK_SET) != 0) {
            wz_free_tensor(t);
            return rd.fail("tensor '%s': truncated data", nm.c_str()), -1;
        }
    } else if (left < 0 && data_bytes > kPiece) {
        // A stream of unknown length (a pipe): the bytes are held as they
        // arrive, so a false size ends at the end of the stream instead of
        // in an allocation of whatever the record claims.
        std::vector<unsigned char> held;
        uint64_t done = 0;
        while (done < data_bytes) {
            size_t piece = size_t(std::min<uint64_t>(data_bytes - done, kPiece));
            held.resize(size_t(done) + piece);
            if (!rd.read(held.data() + done, piece))
                return rd.fail("tensor '%s': truncated data", nm.c_str()), -1;
            done += piece;
        }
        t = wz_tensor_alloc(ctx->cpu, int(type), int(n_dims), dims, false, "wz_load_param");
        std::memcpy(wz_data(t), held.data(), held.size());
    } else {
        t = wz_tensor_alloc(ctx->cpu, int(type), int(n_dims), dims, false, "wz_load_param");
        uint64_t done = 0;
        while (done < data_bytes) {
            size_t piece = size_t(std::min<uint64_t>(data_bytes - done, kPiece));
            if (!rd.read(wz_data(t) + done, piece)) {
                wz_free_tensor(t);
                return rd.fail("tensor '%s': truncated data", nm.c_str()), -1;
            }
            done += piece;
        }
    }
    std::memcpy(name, nm.c_str(), name_len + 1);
    {
        std::lock_guard lk(g_files_mu);
        files()[f].count = index + 1;
    }
    if (void (*hook)(FILE *, const char *) = g_read_hook.load()) hook(f, name);
    *out = t;
    return 1;
}

void wz_set_param_layout(FILE *f, wz_param_block_fn *block_of, void *opaque) {
    std::lock_guard lk(g_files_mu);
    file_state &st = files()[f];
    st.block_of = block_of;
    st.block_opaque = opaque;
}

void wz_set_param_read_hook(void (*hook)(FILE *f, const char *name)) { g_read_hook.store(hook); }

void wz_forget_param_file(FILE *f) {
    std::lock_guard lk(g_files_mu);
    auto it = files().find(f);
    if (it == files().end()) return;
    files().erase(it);
}

wz_tensor *wz_load_param(wz_context *ctx, FILE *f, char *name, int name_size) {
    char err[512];
    wz_tensor *t = nullptr;
    if (wz_read_param(ctx, f, name, name_size, &t, err, sizeof err) < 0) {
        std::fprintf(stderr, "invalid parameter file: %s\n", err);
        std::exit(1);
    }
    return t;
}
