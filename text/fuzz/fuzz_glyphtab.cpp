// Normalization and case conversion on arbitrary code-point strings: the forms
// must be stable and agree with each other; range-set operations must give
// canonical bounds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "glyphtab.h"

namespace {

using cps = std::vector<uint32_t>;

cps norm(const cps &in, int form)
{
    uint32_t *out = nullptr;
    int n = unicode_normalize_string(&out, in.data(), static_cast<int32_t>(in.size()), form,
                                     nullptr, nullptr);
    cps r(out, out + n);
    free(out);
    return r;
}

void check(bool ok)
{
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Three bytes per code point; mostly inside the code space, some beyond.
    cps in;
    for (size_t i = 0; i + 3 <= size && in.size() < 64; i += 3) {
        uint32_t v = data[i] | data[i + 1] << 8 | static_cast<uint32_t>(data[i + 2]) << 16;
        in.push_back(v < 0xF00000 ? v % 0x110000 : v);
    }
    cps nfd = norm(in, UNICODE_NFD), nfc = norm(in, UNICODE_NFC);
    cps nfkd = norm(in, UNICODE_NFKD), nfkc = norm(in, UNICODE_NFKC);
    check(norm(nfd, UNICODE_NFD) == nfd);
    check(norm(nfc, UNICODE_NFC) == nfc);
    check(norm(nfkd, UNICODE_NFKD) == nfkd);
    check(norm(nfkc, UNICODE_NFKC) == nfkc);
    check(norm(nfc, UNICODE_NFD) == nfd);
    check(norm(nfd, UNICODE_NFC) == nfc);
    check(norm(nfkc, UNICODE_NFKD) == nfkd);
    check(norm(nfkd, UNICODE_NFKC) == nfkc);
    for (uint32_t c : in) {
        uint32_t r[3];
        for (int k = 0; k < 3; k++) {
            int n = unicode_case_convert(r, c, k);
            check(n >= 1 && n <= 3);
        }
        check(unicode_combining_class(c) <= 255);
    }

    // the input, read as two bound lists, through every set operation
    cps a(in.begin(), in.begin() + static_cast<long>(in.size() / 2));
    cps b(in.begin() + static_cast<long>(in.size() / 2), in.end());
    for (cps *v : {&a, &b}) {
        std::sort(v->begin(), v->end());
        v->erase(std::unique(v->begin(), v->end()), v->end());
        if (v->size() % 2)
            v->pop_back();
    }
    for (int op = 0; op < 3; op++) {
        char_range cr;
        char_range_init(&cr, nullptr, nullptr);
        check(char_range_op(&cr, a.data(), static_cast<int32_t>(a.size()), b.data(),
                            static_cast<int32_t>(b.size()), op) == 0);
        check(char_range_invert(&cr) == 0);
        for (int i = 0; i + 1 < cr.len; i++)
            check(cr.points[i] < cr.points[i + 1]);
        char_range_free(&cr);
    }
    return 0;
}
