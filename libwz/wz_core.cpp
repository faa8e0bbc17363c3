// Contexts, thread pool, devices, memory accounting, checked mode, tensor
// lifetime and accessors, profiling.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <sched.h>
#include <sys/mman.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wz_impl.h"
#include "wz_grad.h"

// ---------------------------------------------------------------------------
// Errors.

void wz_fail(const char *file, int line, const char *expr, const char *fmt, ...) {
    const char *base = std::strrchr(file, '/');
    std::fprintf(stderr, "libwz: assertion failed: %s (%s:%d)", expr, base ? base + 1 : file, line);
    if (fmt && fmt[std::strspn(fmt, " ")]) {
        std::fputs(":", stderr);
        if (*fmt != ' ') std::fputc(' ', stderr);
        va_list ap;
        va_start(ap, fmt);
        std::vfprintf(stderr, fmt, ap);
        va_end(ap);
    }
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

static thread_local char g_last_error[256];

void wz_set_last_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(g_last_error, sizeof g_last_error, fmt, ap);
    va_end(ap);
}

const char *wz_last_error(void) { return g_last_error; }

// ---------------------------------------------------------------------------
// Host heap.

namespace {
std::atomic<void (*)(void)> g_out_of_memory_hook{nullptr};

// Several threads may meet it at once: the first reports and exits, the
// others wait for that end (exit handlers run on one thread only).
[[noreturn]] void out_of_memory(size_t size) {
    static std::atomic_flag ending = ATOMIC_FLAG_INIT;
    if (ending.test_and_set())
        for (;;) pause();
    if (void (*hook)(void) = g_out_of_memory_hook.load()) hook();
    std::fprintf(stderr, "libwz: out of memory (%zu bytes)\n", size);
    std::exit(1);
}
} // namespace

void wz_set_out_of_memory_hook(void (*hook)(void)) { g_out_of_memory_hook.store(hook); }

void *wz_malloc(size_t size) {
    // (A size within 63 of the largest would round up past it, to 0.)
    if (size > SIZE_MAX - 63) out_of_memory(size);
    size_t n = (size + 63) & ~size_t(63);
    if (n == 0) n = 64;
    void *p = std::aligned_alloc(64, n);
    if (!p) out_of_memory(size);
    return p;
}

void *wz_mallocz(size_t size) {
    void *p = wz_malloc(size);
    std::memset(p, 0, size);
    return p;
}

void wz_free(void *p) { std::free(p); }

// Large blocks (tensor storage and kernel scratch of 1 MiB and more) come
// from a cache of released blocks of the same rounded size before the
// system is asked: an evaluation makes the same temporaries layer after
// layer and pass after pass, and fresh memory costs a page fault and a
// zero-filled page per 4 KiB.  They are aligned to 2 MiB and marked for
// huge pages.  The cache holds at most kCacheLimit bytes (the oldest blocks
// go first) and is emptied when the last device ends.
namespace {
constexpr size_t kLargeMin = size_t(1) << 20;
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kCacheLimit = size_t(512) << 20;

struct cached_block {
    void *p;
    size_t bytes;
    uint64_t stamp;
};
struct block_cache {
    std::mutex mu;
    std::vector<cached_block> blocks;
    size_t bytes = 0;
    uint64_t clock = 0;
    int devices = 0;  // live devices of all contexts
};
block_cache &large_cache() {
    static block_cache *c = new block_cache;  // outlives static destructors
    return *c;
}
size_t large_size(size_t n) { return (n + 65535) & ~size_t(65535); }

void cache_release_all(block_cache &c) {
    for (const cached_block &b : c.blocks) std::free(b.p);
    c.blocks.clear();
    c.bytes = 0;
}
} // namespace

void *wz_large_alloc(size_t size) {
    if (size < kLargeMin) return wz_malloc(size);
    const size_t n = large_size(size);
    block_cache &c = large_cache();
    {
        std::lock_guard lk(c.mu);
        for (size_t i = 0; i < c.blocks.size(); i++)
            if (c.blocks[i].bytes == n) {
                void *p = c.blocks[i].p;
                c.bytes -= n;
                c.blocks[i] = c.blocks.back();
                c.blocks.pop_back();
                return p;
            }
    }
    void *p = nullptr;
    if (posix_memalign(&p, kHugePage, n) != 0) p = nullptr;
    if (!p) out_of_memory(size);
#ifdef MADV_HUGEPAGE
    madvise(p, n, MADV_HUGEPAGE);
#endif
    return p;
}

void wz_large_free(void *p, size_t size) {
    if (!p) return;
    if (size < kLargeMin) {
        wz_free(p);
        return;
    }
    const size_t n = large_size(size);
    block_cache &c = large_cache();
    std::vector<void *> drop;
    {
        std::lock_guard lk(c.mu);
        if (n > kCacheLimit || c.devices == 0) {
            drop.push_back(p);
        } else {
            c.blocks.push_back({p, n, ++c.clock});
            c.bytes += n;
            while (c.bytes > kCacheLimit) {
                size_t oldest = 0;
                for (size_t i = 1; i < c.blocks.size(); i++)
                    if (c.blocks[i].stamp < c.blocks[oldest].stamp) oldest = i;
                drop.push_back(c.blocks[oldest].p);
                c.bytes -= c.blocks[oldest].bytes;
                c.blocks[oldest] = c.blocks.back();
                c.blocks.pop_back();
            }
        }
    }
    for (void *q : drop) std::free(q);
}

// ---------------------------------------------------------------------------
// Thread pool: n_threads - 1 workers plus the calling thread.  A job is a
// range [0, n) cut into chunks that the threads claim one at a time; the
// caller returns as soon as every chunk is done, without waiting for the
// workers that found nothing left to claim (on a shared machine a worker may
// be off the processor for milliseconds).  Jobs follow each other closely
// during an evaluation (hundreds per token), so a worker spins on the job
// number before it sleeps, and the caller spins on the count of finished
// items before it sleeps (see kSpinBudget): jobs then start and end
// without a system call.
//
// The claim counter holds the job's number in its high bits. A worker reads
// the counter, then the job's description, then claims a chunk with a
// compare-and-swap of the counter it read. The caller closes the counter
// (the new job's number with an index past any range) before it rewrites
// the description and opens it after, so a worker that read a description
// being rewritten fails its claim; and a description stays in place while a
// chunk of its job is claimed and not done, since the caller waits for
// every chunk.

namespace {
thread_local bool t_in_worker = false;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until done() or about `budget` has passed; returns done(). The
// first microseconds with the pause instruction only; after that each
// check also yields the processor, so that on a machine with more runnable
// threads than processors a waiting thread hands its time to the others
// (one of them may be the thread it waits for) instead of burning it.
template <class Done>
bool spin_until(Done done, std::chrono::nanoseconds budget) {
    constexpr auto kPauseOnly = std::chrono::microseconds(50);
    auto start = std::chrono::steady_clock::now();
    for (int i = 1;; i++) {
        if (done()) return true;
        cpu_relax();
        if ((i & 255) == 0) {
            const auto spent = std::chrono::steady_clock::now() - start;
            if (spent > budget) return done();
            if (spent > kPauseOnly) sched_yield();
        }
    }
}

// How long a worker waits for the next job, and the caller for the last
// chunks of its job, before sleeping. A decoding step runs a few hundred
// jobs with host work between them (sampling, the next token's tables):
// a pool that slept in those gaps would need the scheduler to wake every
// thread again, which on a shared machine (or a virtual one, whose idle
// processors halt) costs tens of microseconds to milliseconds per job.
// Waiting 2 ms keeps the pool awake for a whole generation, and costs an
// idle program no more than 2 ms of yielding per burst of work.
constexpr auto kSpinBudget = std::chrono::milliseconds(2);

constexpr int kJobShift = 40;  // claim counter: job number above, next index below
constexpr uint64_t kIndexMask = (uint64_t(1) << kJobShift) - 1;
constexpr int64_t kClosed = int64_t(kIndexMask / 2);  // index of a closed counter
} // namespace

struct wz_pool {
    std::vector<std::thread> workers;
    std::mutex mu;
    std::condition_variable cv_start, cv_done;
    std::atomic<uint64_t> generation{0};
    bool quit = false;            // under mu
    int sleepers = 0;             // workers waiting on cv_start (under mu)
    std::atomic<bool> caller_waiting{false};
    // The current job, written before its claim counter is published.
    std::atomic<wz_range_fn> fn{nullptr};
    std::atomic<void *> arg{nullptr};
    std::atomic<int64_t> n{0}, chunk{1};
    std::atomic<uint64_t> claim{0};  // job number << kJobShift | next index
    std::atomic<int64_t> done{0};    // items finished
    // Held by the thread whose job the pool runs: a second thread that
    // dispatches meanwhile (a reader of parameters beside a converting
    // thread) runs its job on its own.
    std::mutex dispatch;

    // Runs chunks of the current job until none is left to claim.
    void run_chunks(int thread) {
        uint64_t c = claim.load(std::memory_order_acquire);
        for (;;) {
            const int64_t b = int64_t(c & kIndexMask);
            if (b >= kClosed) return;
            const int64_t total = n.load(std::memory_order_relaxed);
            const int64_t step = chunk.load(std::memory_order_relaxed);
            wz_range_fn f = fn.load(std::memory_order_relaxed);
            void *a = arg.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (b >= total) return;
            if (!claim.compare_exchange_weak(c, c + uint64_t(step), std::memory_order_acq_rel,
                                             std::memory_order_acquire))
                continue;  // c holds the counter now
            const int64_t e = std::min(total, b + step);
            f(a, b, e, thread);
            if (done.fetch_add(e - b, std::memory_order_acq_rel) + (e - b) == total &&
                caller_waiting.load()) {
                std::lock_guard lk(mu);
                cv_done.notify_one();
            }
            c = claim.load(std::memory_order_acquire);
        }
    }

    void worker_main(int thread) {
        t_in_worker = true;
        uint64_t seen = 0;
        for (;;) {
            if (!spin_until([&] { return generation.load(std::memory_order_acquire) != seen; }, kSpinBudget)) {
                std::unique_lock lk(mu);
                sleepers++;
                cv_start.wait(lk, [&] {
                    return quit || generation.load(std::memory_order_acquire) != seen;
                });
                sleepers--;
                if (quit) return;
            }
            seen = generation.load(std::memory_order_acquire);
            if (seen == UINT64_MAX) return;  // the pool is ending
            run_chunks(thread);
        }
    }
};

void wz_parallel_for_raw(wz_context *ctx, int64_t n, int64_t grain, wz_range_fn fn, void *arg) {
    if (n <= 0) return;
    if (grain < 1) grain = 1;
    wz_pool *pool = ctx ? ctx->pool : nullptr;
    int nt = ctx ? ctx->n_threads : 1;
    if (!pool || nt <= 1 || t_in_worker || n <= grain || n >= kClosed / 2) {
        fn(arg, 0, n, 0);
        return;
    }
    std::unique_lock own(pool->dispatch, std::try_to_lock);
    if (!own.owns_lock()) {
        fn(arg, 0, n, 0);
        return;
    }
    // Chunks: about 4 per thread, never below grain.
    int64_t chunk = std::max(grain, (n + 4 * nt - 1) / (4 * nt));
    const uint64_t job = (pool->generation.load(std::memory_order_relaxed) + 1) << kJobShift;
    pool->claim.store(job | uint64_t(kClosed), std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    pool->fn.store(fn, std::memory_order_relaxed);
    pool->arg.store(arg, std::memory_order_relaxed);
    pool->n.store(n, std::memory_order_relaxed);
    pool->chunk.store(chunk, std::memory_order_relaxed);
    pool->done.store(0, std::memory_order_relaxed);
    pool->claim.store(job, std::memory_order_release);
    bool wake;
    {
        std::lock_guard lk(pool->mu);
        pool->generation.fetch_add(1, std::memory_order_release);
        wake = pool->sleepers > 0;
    }
    if (wake) pool->cv_start.notify_all();
    t_in_worker = true;
    pool->run_chunks(0);
    t_in_worker = false;
    auto finished = [&] { return pool->done.load(std::memory_order_acquire) == n; };
    if (spin_until(finished, kSpinBudget)) return;
    std::unique_lock lk(pool->mu);
    pool->caller_waiting.store(true);
    pool->cv_done.wait(lk, finished);
    pool->caller_waiting.store(false);
}

static void pool_end(wz_pool *p);

static wz_pool *pool_new(int n_threads) {
    auto *p = new wz_pool;
    try {
        for (int i = 1; i < n_threads; i++) p->workers.emplace_back([p, i] { p->worker_main(i); });
    } catch (const std::exception &e) {
        // The system refused a thread: end those started, then stop as an
        // exhausted heap does.
        pool_end(p);
        std::fprintf(stderr, "libwz: cannot start %d threads: %s\n", n_threads, e.what());
        std::exit(1);
    }
    return p;
}

static void pool_end(wz_pool *p) {
    {
        std::lock_guard lk(p->mu);
        p->quit = true;
        p->generation.store(UINT64_MAX, std::memory_order_release);
    }
    p->cv_start.notify_all();
    for (auto &t : p->workers) t.join();
    delete p;
}

// ---------------------------------------------------------------------------
// Checked mode.

static void storage_release(wz_storage *s);

#if defined(WZ_CHECKED_DEFAULT)
static std::atomic<int> g_checked_mode{WZ_CHECKED_DEFAULT};
#else
static std::atomic<int> g_checked_mode{WZ_CHECKED_OFF};
#endif

void wz_set_checked_mode(int mode) { g_checked_mode = std::clamp(mode, 0, 2); }
int wz_get_checked_mode(void) { return g_checked_mode; }

// Live handles and storage of a context.  Freed handles are kept (marked
// dead) for a while so that a later use is recognised; the oldest are
// released once many have accumulated.
struct wz_checker {
    std::mutex mu;
    std::unordered_set<const wz_tensor *> live;
    std::unordered_set<const wz_storage *> storage;
    std::deque<wz_tensor *> dead;
    static constexpr size_t kMaxDead = 1 << 16;
};

static void checker_add(wz_context *ctx, const wz_tensor *t) {
    wz_checker *c = ctx->checker;
    if (!c) return;
    std::lock_guard lk(c->mu);
    c->live.insert(t);
    c->storage.insert(t->storage);
}

void wz_check_tensor(const wz_tensor *t, const char *what) {
    WZ_ASSERT(t != nullptr, "%s: null tensor handle", what);
    if (t->magic == WZ_TENSOR_LIVE) return;
    if (t->magic == WZ_TENSOR_DEAD)
        wz_fail(__FILE__, __LINE__, "handle is live", "%s: use of a freed tensor handle (made by %s)",
                what, t->origin ? t->origin : "?");
    wz_fail(__FILE__, __LINE__, "handle is valid", "%s: not a tensor handle", what);
}

// ---------------------------------------------------------------------------
// Contexts and devices.

int wz_get_n_available_threads(void) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    unsigned n = std::thread::hardware_concurrency();
    return n ? int(n) : 1;
}

static wz_device *device_new(wz_context *ctx, int is_cuda) {
    auto *d = new wz_device;
    d->ctx = ctx;
    d->is_cuda = is_cuda;
    d->allocated = 0;
    d->peak = 0;
    d->next = ctx->devices;
    ctx->devices = d;
    std::lock_guard lk(large_cache().mu);
    large_cache().devices++;
    return d;
}

wz_context *wz_context_init(int n_threads) {
    auto *ctx = new wz_context;
    ctx->n_threads = std::max(1, n_threads);
    ctx->pool = ctx->n_threads > 1 ? pool_new(ctx->n_threads) : nullptr;
    ctx->checked_mode = g_checked_mode;
    ctx->checker = ctx->checked_mode ? new wz_checker : nullptr;
    ctx->devices = nullptr;
    ctx->cpu = nullptr;
    ctx->cpu = device_new(ctx, 0);
    return ctx;
}

static std::string shape_text(const wz_tensor *t) {
    std::string s = "(";
    for (int i = 0; i < t->n_dims; i++) {
        if (i) s += ", ";
        s += std::to_string(t->ne[i]);
    }
    return s + ")";
}

void wz_context_end(wz_context *ctx) {
    if (!ctx) return;
    if (wz_checker *c = ctx->checker) {
        size_t n_live = c->live.size();
        if (n_live) {
            std::fprintf(stderr, "libwz: %zu tensor handle%s leaked at context end:\n", n_live,
                         n_live == 1 ? "" : "s");
            int shown = 0;
            for (const wz_tensor *t : c->live) {
                if (shown++ == 20) {
                    std::fprintf(stderr, "  ...\n");
                    break;
                }
                std::fprintf(stderr, "  %s %s made by %s\n", wz_type_name(t->type),
                             shape_text(t).c_str(), t->origin ? t->origin : "?");
            }
            std::fflush(stderr);
            if (ctx->checked_mode == WZ_CHECKED_FATAL) std::abort();
            // The context's memory goes with it: reclaim what was leaked.
            std::vector<wz_tensor *> leaked;
            for (const wz_tensor *t : c->live) leaked.push_back(const_cast<wz_tensor *>(t));
            c->live.clear();
            for (wz_tensor *t : leaked) {
                t->magic = WZ_TENSOR_DEAD;
                storage_release(t->storage);
                std::free(t);
            }
        }
        for (wz_tensor *t : c->dead) std::free(t);
        delete c;
    }
    if (ctx->pool) pool_end(ctx->pool);
    for (wz_device *d = ctx->devices; d;) {
        wz_device *next = d->next;
        delete d;
        d = next;
        block_cache &c = large_cache();
        std::lock_guard lk(c.mu);
        if (--c.devices == 0) cache_release_all(c);
    }
    delete ctx;
}

int wz_context_get_n_threads(const wz_context *ctx) { return ctx->n_threads; }

int64_t wz_context_get_live_tensors(const wz_context *ctx) {
    if (!ctx->checker) return -1;
    std::lock_guard lk(ctx->checker->mu);
    return int64_t(ctx->checker->live.size());
}

int64_t wz_context_get_live_storage(const wz_context *ctx) {
    if (!ctx->checker) return -1;
    std::lock_guard lk(ctx->checker->mu);
    return int64_t(ctx->checker->storage.size());
}

wz_device *wz_new_cpu_device(wz_context *ctx) {
    WZ_ASSERT(ctx != nullptr);
    return device_new(ctx, 0);
}

wz_device *wz_new_cuda_device(wz_context *ctx, int index) {
    (void)ctx;
    wz_set_last_error("CUDA device %d: no CUDA device is available in this build", index);
    return nullptr;
}

int wz_device_is_cpu(const wz_device *dev) { return !dev->is_cuda; }
wz_context *wz_device_get_context(const wz_device *dev) { return dev->ctx; }

int64_t wz_get_allocated_memory_size(wz_device *dev) { return dev ? dev->allocated.load() : 0; }

int64_t wz_get_max_allocated_memory_size(wz_device *dev, int flags) {
    if (!dev) return 0;
    int64_t peak = dev->peak.load();
    if (flags == 0) dev->peak = dev->allocated.load();
    return peak;
}

// ---------------------------------------------------------------------------
// Profiling.

namespace {
struct prof_entry {
    int64_t calls = 0;
    int64_t ns = 0;
};
std::mutex g_prof_mu;
// Keyed by the name's address (operation names are string literals); names
// are merged when printed.
std::map<const char *, prof_entry> &prof_table() {
    static std::map<const char *, prof_entry> table;
    return table;
}
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

wz_prof_scope::wz_prof_scope(const char *op) : name(op), start_ns(now_ns()) {}

wz_prof_scope::~wz_prof_scope() {
    int64_t dt = now_ns() - start_ns;
    std::lock_guard lk(g_prof_mu);
    prof_entry &e = prof_table()[name];
    e.calls++;
    e.ns += dt;
}

void wz_prof_dump(void) {
    std::lock_guard lk(g_prof_mu);
    std::map<std::string, prof_entry> merged;
    for (const auto &[name, e] : prof_table()) {
        prof_entry &m = merged[name];
        m.calls += e.calls;
        m.ns += e.ns;
    }
    std::vector<std::pair<std::string, prof_entry>> rows(merged.begin(), merged.end());
    std::ranges::sort(rows, [](const auto &a, const auto &b) { return a.second.ns > b.second.ns; });
    int64_t total = 0;
    for (auto &r : rows) total += r.second.ns;
    std::fprintf(stderr, "%-28s %10s %12s %7s\n", "OPERATION", "CALLS", "TIME (ms)", "%");
    for (auto &r : rows)
        std::fprintf(stderr, "%-28s %10lld %12.3f %6.1f%%\n", r.first.c_str(),
                     (long long)r.second.calls, r.second.ns / 1e6,
                     total ? 100.0 * double(r.second.ns) / double(total) : 0.0);
    std::fprintf(stderr, "%-28s %10s %12.3f\n", "total", "", total / 1e6);
}

// ---------------------------------------------------------------------------
// Storage and handles.

static constexpr int64_t kMapThreshold = int64_t(1) << 20;

void wz_count_allocation(wz_device *dev, int64_t bytes) {
    int64_t now = dev->allocated.fetch_add(bytes) + bytes;
    int64_t peak = dev->peak.load();
    while (now > peak && !dev->peak.compare_exchange_weak(peak, now)) {
    }
}

static wz_storage *storage_new(wz_device *dev, int64_t bytes, bool zero) {
    WZ_ASSERT(bytes >= 0);
    auto *s = new wz_storage;
    s->refs = 1;
    s->dev = dev;
    s->bytes = bytes;
    // Large zero-filled blocks come from an anonymous mapping: the kernel
    // hands out zero pages on first touch, so a parameter set that is
    // created and then overwritten (or never read) costs no memset.
    s->mapped = false;
    s->data = nullptr;
    if (zero && bytes >= kMapThreshold) {
        void *p = mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (p != MAP_FAILED) {
            s->data = p;
            s->mapped = true;
        }
    }
    if (!s->data) {
        s->data = wz_large_alloc(size_t(bytes));
        if (zero) std::memset(s->data, 0, size_t(bytes));
    }
    wz_count_allocation(dev, bytes);
    return s;
}

void wz_prefault(wz_context *ctx, void *p, int64_t bytes) {
    // Parts of 2 MiB (a huge page where the system gives them); each page
    // gets a write that leaves its contents as they are.
    constexpr int64_t kPart = int64_t(2) << 20, kPage = 4096;
    char *base = static_cast<char *>(p);
    const int64_t parts = (bytes + kPart - 1) / kPart;
    wz_parallel_for(ctx, parts, 1, [&](int64_t b, int64_t e, int) {
        for (int64_t at = b * kPart; at < std::min(bytes, e * kPart); at += kPage)
            __atomic_fetch_add(base + at, char(0), __ATOMIC_RELAXED);
    });
}

static void storage_release(wz_storage *s) {
    if (s->refs.fetch_sub(1) != 1) return;
    wz_device *dev = s->dev;
    dev->allocated.fetch_sub(s->bytes);
    if (wz_checker *c = dev->ctx->checker) {
        std::lock_guard lk(c->mu);
        c->storage.erase(s);
    }
    if (s->mapped)
        munmap(s->data, size_t(s->bytes));
    else
        wz_large_free(s->data, size_t(s->bytes));
    delete s;
}

static wz_tensor *handle_new(wz_storage *s, const char *origin) {
    auto *t = static_cast<wz_tensor *>(std::calloc(1, sizeof(wz_tensor)));
    if (!t) out_of_memory(sizeof(wz_tensor));
    t->magic = WZ_TENSOR_LIVE;
    t->storage = s;
    t->origin = origin;
    return t;
}

void wz_contiguous_strides(int type, const int64_t *ne, int64_t *nb) {
    const wz_type_traits &tr = wz_traits(type);
    if (tr.quantized) {
        nb[0] = 0;
        nb[1] = wz_row_bytes(type, ne[0]);
    } else {
        nb[0] = tr.block_bytes;
        nb[1] = nb[0] * ne[0];
    }
    for (int i = 2; i < WZ_MAX_DIMS; i++) nb[i] = nb[i - 1] * ne[i - 1];
}

namespace {

// The sizes of a new tensor (dimensions past n_dims are 1) and its byte
// size, with overflow checks.
int64_t checked_shape(wz_device *dev, int type, int n_dims, const int64_t *dims, int64_t *ne,
                      const char *origin) {
    WZ_ASSERT(dev != nullptr, "%s: null device", origin);
    WZ_ASSERT(wz_type_valid(type), "%s: element type %d", origin, type);
    WZ_ASSERT(n_dims >= 1 && n_dims <= WZ_MAX_DIMS, "%s: %d dimensions", origin, n_dims);
    for (int i = 0; i < WZ_MAX_DIMS; i++) ne[i] = 1;
    for (int i = 0; i < n_dims; i++) {
        WZ_ASSERT(dims[i] >= 0, "%s: dimension %d is %lld", origin, i, (long long)dims[i]);
        ne[i] = dims[i];
    }
    int64_t bytes = wz_row_bytes(type, ne[0]);
    for (int i = 1; i < WZ_MAX_DIMS; i++) {
        WZ_ASSERT(ne[i] == 0 || bytes <= INT64_MAX / ne[i], "%s: tensor size overflows", origin);
        bytes *= ne[i];
    }
    return bytes;
}

// A contiguous tensor of the given sizes over storage s.
wz_tensor *contiguous_handle(wz_device *dev, wz_storage *s, int type, int n_dims,
                             const int64_t *ne, const char *origin) {
    wz_tensor *t = handle_new(s, origin);
    t->type = type;
    t->n_dims = n_dims;
    std::memcpy(t->ne, ne, sizeof t->ne);
    wz_contiguous_strides(type, ne, t->nb);
    checker_add(dev->ctx, t);
    return t;
}

}  // namespace

wz_tensor *wz_tensor_alloc(wz_device *dev, int type, int n_dims, const int64_t *dims, bool zero,
                           const char *origin) {
    int64_t ne[WZ_MAX_DIMS];
    const int64_t bytes = checked_shape(dev, type, n_dims, dims, ne, origin);
    return contiguous_handle(dev, storage_new(dev, bytes, zero), type, n_dims, ne, origin);
}

wz_tensor *wz_tensor_view(const wz_tensor *t, int n_dims, const int64_t *ne, const int64_t *nb,
                          int64_t offset, const char *origin) {
    wz_check_tensor(t, origin);
    t->storage->refs.fetch_add(1);
    wz_tensor *v = handle_new(t->storage, origin);
    v->type = t->type;
    v->n_dims = n_dims;
    v->strided_block = t->strided_block;
    v->strided_quads = t->strided_quads;
    for (int i = 0; i < WZ_MAX_DIMS; i++) {
        v->ne[i] = i < n_dims ? ne[i] : 1;
        v->nb[i] = i < n_dims ? nb[i] : (i ? v->nb[i - 1] * v->ne[i - 1] : 0);
    }
    v->offset = offset;
    checker_add(wz_ctx(t), v);
    return v;
}

wz_tensor *wz_dup_tensor(wz_tensor *t) {
    if (!t) return nullptr;
    wz_check_tensor(t, "wz_dup_tensor");
    t->storage->refs.fetch_add(1);
    wz_tensor *d = handle_new(t->storage, t->origin);
    d->type = t->type;
    d->n_dims = t->n_dims;
    d->strided_block = t->strided_block;
    d->strided_quads = t->strided_quads;
    std::memcpy(d->ne, t->ne, sizeof d->ne);
    std::memcpy(d->nb, t->nb, sizeof d->nb);
    d->offset = t->offset;
    d->gnode = t->gnode;
    if (d->gnode) wz_gnode_ref(d->gnode);
    checker_add(wz_ctx(t), d);
    return d;
}

void wz_free_tensor(wz_tensor *t) {
    if (!t) return;
    if (t->magic == WZ_TENSOR_DEAD)
        wz_fail(__FILE__, __LINE__, "handle is live",
                "wz_free_tensor: tensor handle freed twice (made by %s)",
                t->origin ? t->origin : "?");
    wz_check_tensor(t, "wz_free_tensor");
    if (t->gnode) {
        wz_gnode_unref(t->gnode);
        t->gnode = nullptr;
    }
    wz_storage *s = t->storage;
    wz_context *ctx = s->dev->ctx;
    t->magic = WZ_TENSOR_DEAD;
    if (wz_checker *c = ctx->checker) {
        wz_tensor *drop = nullptr;
        {
            std::lock_guard lk(c->mu);
            c->live.erase(t);
            c->dead.push_back(t);
            if (c->dead.size() > wz_checker::kMaxDead) {
                drop = c->dead.front();
                c->dead.pop_front();
            }
        }
        t->storage = s; // kept for reports; the storage itself may go
        std::free(drop);
    } else {
        std::free(t);
    }
    storage_release(s);
}

// ---------------------------------------------------------------------------
// Constructors.

wz_tensor *wz_new_tensor(wz_device *dev, int type, int n_dims, const int64_t *dims) {
    return wz_tensor_alloc(dev, type, n_dims, dims, true, "wz_new_tensor");
}
wz_tensor *wz_new_tensor_nz(wz_device *dev, int type, int n_dims, const int64_t *dims) {
    return wz_tensor_alloc(dev, type, n_dims, dims, false, "wz_new_tensor_nz");
}
wz_tensor *wz_new_tensor_1d(wz_device *dev, int type, int64_t n0) {
    return wz_tensor_alloc(dev, type, 1, &n0, true, "wz_new_tensor_1d");
}
wz_tensor *wz_new_tensor_2d(wz_device *dev, int type, int64_t n0, int64_t n1) {
    int64_t d[] = {n0, n1};
    return wz_tensor_alloc(dev, type, 2, d, true, "wz_new_tensor_2d");
}
wz_tensor *wz_new_tensor_3d(wz_device *dev, int type, int64_t n0, int64_t n1, int64_t n2) {
    int64_t d[] = {n0, n1, n2};
    return wz_tensor_alloc(dev, type, 3, d, true, "wz_new_tensor_3d");
}
wz_tensor *wz_new_tensor_4d(wz_device *dev, int type, int64_t n0, int64_t n1, int64_t n2,
                            int64_t n3) {
    int64_t d[] = {n0, n1, n2, n3};
    return wz_tensor_alloc(dev, type, 4, d, true, "wz_new_tensor_4d");
}
wz_tensor *wz_new_tensor_1d_nz(wz_device *dev, int type, int64_t n0) {
    return wz_tensor_alloc(dev, type, 1, &n0, false, "wz_new_tensor_1d_nz");
}
wz_tensor *wz_new_tensor_2d_nz(wz_device *dev, int type, int64_t n0, int64_t n1) {
    int64_t d[] = {n0, n1};
    return wz_tensor_alloc(dev, type, 2, d, false, "wz_new_tensor_2d_nz");
}
wz_tensor *wz_new_tensor_3d_nz(wz_device *dev, int type, int64_t n0, int64_t n1, int64_t n2) {
    int64_t d[] = {n0, n1, n2};
    return wz_tensor_alloc(dev, type, 3, d, false, "wz_new_tensor_3d_nz");
}
wz_tensor *wz_new_tensor_4d_nz(wz_device *dev, int type, int64_t n0, int64_t n1, int64_t n2,
                               int64_t n3) {
    int64_t d[] = {n0, n1, n2, n3};
    return wz_tensor_alloc(dev, type, 4, d, false, "wz_new_tensor_4d_nz");
}

static wz_tensor *from_tensor(wz_tensor *t, bool zero, const char *origin) {
    wz_check_tensor(t, origin);
    wz_tensor *r = wz_tensor_alloc(t->storage->dev, t->type, t->n_dims, t->ne, zero, origin);
    r->strided_block = t->strided_block;
    r->strided_quads = t->strided_quads;
    return r;
}
wz_tensor *wz_new_tensor_from_tensor(wz_tensor *t) {
    return from_tensor(t, true, "wz_new_tensor_from_tensor");
}
wz_tensor *wz_new_tensor_from_tensor_nz(wz_tensor *t) {
    return from_tensor(t, false, "wz_new_tensor_from_tensor_nz");
}

wz_tensor *wz_new_f32(wz_device *dev, float v) {
    int64_t one = 1;
    wz_tensor *t = wz_tensor_alloc(dev, WZ_TYPE_F32, 1, &one, false, "wz_new_f32");
    *reinterpret_cast<float *>(wz_data(t)) = v;
    return t;
}

wz_tensor *wz_new_f32_from_tensor(wz_tensor *t, float v) {
    wz_check_tensor(t, "wz_new_f32_from_tensor");
    int type = wz_traits(t->type).quantized ? WZ_TYPE_F32 : t->type;
    int64_t one = 1;
    wz_tensor *r =
        wz_tensor_alloc(t->storage->dev, type, 1, &one, false, "wz_new_f32_from_tensor");
    wz_store_f32(type, wz_data(r), 1, &v, 1);
    return r;
}

// ---------------------------------------------------------------------------
// Accessors.

int wz_tensor_get_n_dims(const wz_tensor *t) {
    wz_check_tensor(t, "wz_tensor_get_n_dims");
    return t->n_dims;
}
int64_t wz_tensor_get_dim(const wz_tensor *t, int axis) {
    wz_check_tensor(t, "wz_tensor_get_dim");
    WZ_ASSERT(axis >= 0, "wz_tensor_get_dim: axis %d", axis);
    return axis < WZ_MAX_DIMS ? t->ne[axis] : 1;
}
int64_t wz_tensor_get_n_elements(const wz_tensor *t) {
    wz_check_tensor(t, "wz_tensor_get_n_elements");
    return wz_nelements(t);
}
int wz_tensor_get_item_type(const wz_tensor *t) {
    wz_check_tensor(t, "wz_tensor_get_item_type");
    return t->type;
}
wz_device *wz_tensor_get_device(const wz_tensor *t) {
    wz_check_tensor(t, "wz_tensor_get_device");
    return t->storage->dev;
}
int64_t wz_tensor_get_stride(const wz_tensor *t, int axis) {
    wz_check_tensor(t, "wz_tensor_get_stride");
    WZ_ASSERT(axis >= 0 && axis < WZ_MAX_DIMS, "wz_tensor_get_stride: axis %d", axis);
    if (wz_traits(t->type).quantized) return t->nb[axis];
    return wz_stride_el(t, axis);
}
bool wz_is_contiguous(const wz_tensor *t) {
    int64_t nb[WZ_MAX_DIMS];
    wz_contiguous_strides(t->type, t->ne, nb);
    for (int i = 0; i < WZ_MAX_DIMS; i++)
        if (t->ne[i] != 1 && t->nb[i] != nb[i]) return false;
    return true;
}
int wz_tensor_is_contiguous(const wz_tensor *t) {
    wz_check_tensor(t, "wz_tensor_is_contiguous");
    return wz_is_contiguous(t);
}
void *wz_tensor_get_ptr(wz_tensor *t) {
    wz_check_tensor(t, "wz_tensor_get_ptr");
    WZ_ASSERT(!t->storage->dev->is_cuda, "wz_tensor_get_ptr on a CUDA tensor");
    return wz_data(t);
}
int64_t wz_tensor_get_buffer_size(const wz_tensor *t) {
    wz_check_tensor(t, "wz_tensor_get_buffer_size");
    return t->storage->bytes;
}
int wz_same_shape(const wz_tensor *a, const wz_tensor *b) {
    wz_check_tensor(a, "wz_same_shape");
    wz_check_tensor(b, "wz_same_shape");
    for (int i = 0; i < WZ_MAX_DIMS; i++)
        if (a->ne[i] != b->ne[i]) return 0;
    return 1;
}

void wz_dump_tensor(const char *name, wz_tensor *t, int flags) {
    FILE *out = (flags & 2) ? stderr : stdout;
    if (!t) {
        std::fprintf(out, "%s: null\n", name ? name : "");
        return;
    }
    wz_check_tensor(t, "wz_dump_tensor");
    std::fprintf(out, "%s: %s %s%s%s\n", name ? name : "", wz_type_name(t->type), shape_text(t).c_str(),
                 t->storage->dev->is_cuda ? " cuda" : " cpu",
                 t->strided_block ? " strided" : "");
    if ((flags & 1) && !wz_traits(t->type).quantized) {
        int64_t n = std::min<int64_t>(wz_nelements(t), 16);
        std::fprintf(out, "  ");
        for (int64_t i = 0; i < n; i++) std::fprintf(out, "%s%g", i ? " " : "", wz_get1_f32_1d(t, i));
        std::fprintf(out, n < wz_nelements(t) ? " ...\n" : "\n");
    }
    std::fflush(out);
}

// ---------------------------------------------------------------------------
// Training entry points that belong to the parameter machinery.
