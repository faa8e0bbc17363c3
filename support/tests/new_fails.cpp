// A stand-in for the C++ allocation function, preloaded (LD_PRELOAD) into
// a program by its tests: a request of ZQ_NEW_FAILS_FROM bytes or more
// fails as a real shortage would, through the program's new-handler, or
// with std::bad_alloc when it has none. Smaller requests, and all of them
// without that variable, come from malloc.
#include <cstdlib>
#include <new>

namespace {

std::size_t failing_size() {
    static const std::size_t from = [] {
        const char* text = std::getenv("ZQ_NEW_FAILS_FROM");
        return text ? std::strtoull(text, nullptr, 10) : ~std::size_t{0};
    }();
    return from;
}

}  // namespace

void* operator new(std::size_t size) {
    for (;;) {
        if (size < failing_size())
            if (void* p = std::malloc(size ? size : 1)) return p;
        const std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
