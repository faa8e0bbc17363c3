// Bytes that end where a page ends, the next page inaccessible: a kernel
// that reads or writes past them faults.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <new>

class PageEndBuffer {
public:
    explicit PageEndBuffer(size_t bytes) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        len_ = (bytes + page - 1) / page * page + page;
        base_ = static_cast<uint8_t*>(mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) throw std::bad_alloc();
        mprotect(base_ + len_ - page, page, PROT_NONE);
        data_ = base_ + len_ - page - bytes;
    }
    ~PageEndBuffer() { munmap(base_, len_); }
    PageEndBuffer(const PageEndBuffer&) = delete;
    PageEndBuffer& operator=(const PageEndBuffer&) = delete;
    uint8_t* data() const { return data_; }
    float* floats() const { return reinterpret_cast<float*>(data_); }

private:
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t len_ = 0;
};
