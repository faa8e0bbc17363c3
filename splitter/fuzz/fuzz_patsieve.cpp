// Compiles arbitrary patterns in both syntax modes and runs them over a text
// at the width the input picks, with a step budget and a small stack cap:
// no crash, no read outside the pattern or the text, and every match lies
// inside the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "patsieve.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const int flags = data[0] & 0x7F;
    const int width = data[1] % 3;
    size_t pattern_len = data[2];
    data += 3;
    size -= 3;
    if (pattern_len > size)
        pattern_len = size;
    // Exact-size copies, so that the sanitizer sees any read past either end.
    std::vector<char> pattern(data, data + pattern_len);
    const size_t unit = width == 0 ? 1 : width == 1 ? 2 : 4;
    const size_t text_len = (size - pattern_len) / unit;
    std::vector<uint8_t> text(data + pattern_len, data + pattern_len + text_len * unit);

    psv_limits lim{};
    lim.max_code_bytes = 1 << 20;
    lim.max_stack_bytes = 4 << 20;
    lim.max_steps = 200000;
    char msg[64];
    int32_t n = -1;
    uint8_t *bc = psv_compile(&n, msg, sizeof msg, pattern.data(), pattern.size(), flags, &lim);
    if (!bc) {
        check(n == 0 && strlen(msg) < sizeof msg && msg[0] != 0);
        return 0;
    }
    check(msg[0] == 0);
    const int ncap = psv_capture_count(bc);
    check(ncap >= 1 && ncap <= 255);
    uint32_t code_len;
    memcpy(&code_len, bc + 3, 4);
    check(static_cast<uint64_t>(code_len) + PSV_HEADER_SIZE <= static_cast<uint64_t>(n));
    check((psv_bytecode_flags(bc) & 0x7F) == flags);
    check((psv_group_name_block(bc) != nullptr) == (n > static_cast<int32_t>(code_len + PSV_HEADER_SIZE)));

    std::vector<const uint8_t *> cap(2 * ncap);
    const uint8_t *base = text.empty() ? nullptr : text.data();
    const int32_t len = static_cast<int32_t>(text_len);
    const int32_t start = len ? data[0] % (len + 1) : 0;
    int r = psv_exec(cap.data(), bc, base, start, len, width, &lim);
    check(r >= -1 && r <= 1);
    if (r == 1 && base) {
        const uint8_t *end = base + text_len * unit;
        check(cap[0] && cap[1] && cap[0] <= cap[1]);
        for (int g = 0; g < 2 * ncap; g++)
            check(!cap[g] || (cap[g] >= base && cap[g] <= end && (cap[g] - base) % unit == 0));
    }
    free(bc);
    return 0;
}
