// patsieve matcher: runs bytecode over 8-, 16- and 32-bit texts with
// backtracking.
#include "patsieve.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "patsieve_bytecode.h"

using namespace psv_bytecode;

namespace {

// Fallback that psv_exec hands to limit_or for the state stack: 256 << 20 is 268435456 bytes, or
// 256 MiB.
constexpr uint64_t DEFAULT_MAX_STACK = 256ull << 20;

// Reading modes: 0 8-bit, 1 16-bit, 2 32-bit, 3 16-bit with surrogate pairs.
template <int MODE>
struct text_reader {
    // Bytes per text unit. Modes 1 and 3 both read 2-byte units and differ in whether next and
    // prev join surrogate pairs.
    static constexpr size_t UNIT = MODE == 0 ? 1 : MODE == 2 ? 4 : 2;

    static uint32_t unit(const uint8_t *p)
    {
        if constexpr (MODE == 0) {
            return *p;
        } else if constexpr (MODE == 2) {
            uint32_t v;
            // memcpy keeps the read valid when the text is not aligned to its unit size.
            memcpy(&v, p, 4);
            return v;
        } else {
            uint16_t v;
            memcpy(&v, p, 2);
            return v;
        }
    }
    // Reads the character at p (p < end) and moves past it.
    static uint32_t next(const uint8_t *&p, const uint8_t *end)
    {
        uint32_t c = unit(p);
        p += UNIT;
        if constexpr (MODE == 3) {
            // p has already moved, so p < end tells whether a second unit exists. A high surrogate
            // without a low one after it stays a character of its own.
            if (c >= 0xD800 && c <= 0xDBFF && p < end) {
                uint32_t lo = unit(p);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    p += 2;
                    // For 0xD83D 0xDE00 the low ten bits are 0x3D and 0x200: 0xF400 | 0x200 is
                    // 0xF600, plus 0x10000 gives 0x1F600.
                    c = (((c & 0x3FF) << 10) | (lo & 0x3FF)) + 0x10000;
                }
            }
        } else {
            (void)end;
        }
        return c;
    }
    // Reads the character before p (p > start) and moves before it.
    static uint32_t prev(const uint8_t *&p, const uint8_t *start)
    {
        p -= UNIT;
        uint32_t c = unit(p);
        if constexpr (MODE == 3) {
            // p stands on the unit just read, so a pair needs two more bytes at or after start.
            // Callers pass the start of a group or repetition here to keep a pair from being
            // joined across it.
            if (c >= 0xDC00 && c <= 0xDFFF && p - 2 >= start) {
                uint32_t hi = unit(p - 2);
                if (hi >= 0xD800 && hi <= 0xDBFF) {
                    p -= 2;
                    c = (((hi & 0x3FF) << 10) | (c & 0x3FF)) + 0x10000;
                }
            }
        } else {
            (void)start;
        }
        return c;
    }
};

// Head of one backtracking record. Behind it lie 2 * ncap capture pointers and room for stack_size
// values. Captures are saved whole, so the group instructions can overwrite them without keeping
// undo entries.
struct record_head {
    uint8_t kind;   // 0 fork, 1 positive look, 2 negative look, 3 greedy repetition
    uint8_t depth;  // value-stack depth
    size_t count;   // kind 3: repetitions that may still be given back
    const uint8_t *pos;
    const uint8_t *pc;     // resume point; kind 3: the REOP_REPEAT_ATOM instruction
    const uint8_t *lower;  // kind 3: where the repetition began
};

enum { REC_FORK = 0, REC_LOOK = 1, REC_LOOK_NOT = 2, REC_REPEAT = 3 };

// State of one psv_exec call, shared by all start positions of a search. The stack block is reused
// from one attempt to the next, and steps keeps adding up, so max_steps bounds the search as a
// whole.
struct exec_ctx {
    const uint8_t *text_start, *text_end;
    int ncap;
    int stack_size;
    bool multiline, ignore_case, unicode;
    void *opaque;
    size_t record_size;
    // Null until the first push; psv_exec releases it after the run.
    uint8_t *stack;
    // Both count records, not bytes.
    size_t capacity, n;
    uint64_t max_stack, max_steps, steps;
};

inline record_head *record_at(exec_ctx &x, size_t i)
{
    // The address holds only until the next push_record, which may move the block.
    return reinterpret_cast<record_head *>(x.stack + i * x.record_size);
}
inline const uint8_t **record_caps(record_head *r) { return reinterpret_cast<const uint8_t **>(r + 1); }
inline uintptr_t *record_values(exec_ctx &x, record_head *r)
{
    return reinterpret_cast<uintptr_t *>(record_caps(r) + 2 * x.ncap);
}

// Pushes a record; false when the stack cannot grow.
bool push_record(exec_ctx &x, uint8_t kind, const uint8_t *pos, const uint8_t *pc,
                 const uint8_t **cap, const uintptr_t *values, int depth)
{
    // Capacity grows by half, with 8 as the least: 0, 8, 12, 18, 27 records.
    if (x.n == x.capacity) {
        size_t want = std::max<size_t>(x.capacity + x.capacity / 2, 8);
        size_t most = static_cast<size_t>(x.max_stack / x.record_size);
        // With room for at most 10 records, growth from 8 asks for 12 and gets 10. The next
        // request is cut to 10 again, which is no gain over x.n, so the push fails.
        if (want > most)
            want = most;
        if (want <= x.n)
            return false;
        void *b = psv_alloc_hook(x.opaque, x.stack, want * x.record_size);
        if (!b)
            return false;
        // x.stack is replaced only on success, so after a failed growth psv_exec still has the old
        // block to release.
        x.stack = static_cast<uint8_t *>(b);
        x.capacity = want;
    }
    record_head *r = record_at(x, x.n++);
    r->kind = kind;
    // depth must stay within stack_size, or the values would run into the next record. stack_size
    // comes from one header byte, so the depth fits in a byte too.
    r->depth = static_cast<uint8_t>(depth);
    r->count = 0;
    r->pos = pos;
    r->pc = pc;
    r->lower = nullptr;
    memcpy(record_caps(r), cap, sizeof(*cap) * 2 * static_cast<size_t>(x.ncap));
    if (depth)
        memcpy(record_values(x, r), values, sizeof(*values) * static_cast<size_t>(depth));
    return true;
}

inline uint32_t canon(const exec_ctx &x, uint32_t c)
{
    if (!x.ignore_case)
        return c;
    // ASCII shortcut: unicode mode folds to lower case, the other mode to upper case. It has to
    // agree with psv_canonicalize, because latin1_canon fills its table from that function for
    // these characters as well, and the search filter must not disagree with the matcher.
    if (c < 128) {
        if (x.unicode)
            return c >= 'A' && c <= 'Z' ? c + 32 : c;
        return c >= 'a' && c <= 'z' ? c - 32 : c;
    }
    return psv_canonicalize(c, x.unicode);
}

// Binary search of c in n sorted, disjoint ranges [lo, hi] stored as pairs
// of W-byte values.
template <int W>
bool ranges_contain(const uint8_t *pairs, int n, uint32_t c)
{
    auto get = [](const uint8_t *p) -> uint32_t { return W == 2 ? get_u16(p) : get_u32(p); };
    int lo = 0, hi = n - 1;
    while (lo <= hi) {
        // With ranges 10-20, 30-40 and 50-60, c = 25 is below 30, so hi becomes 0; it is above 20,
        // so lo becomes 1 and the search ends without a hit.
        int mid = (lo + hi) / 2;
        const uint8_t *e = pairs + 2 * W * mid;
        if (c < get(e))
            hi = mid - 1;
        else if (c > get(e + W))
            lo = mid + 1;
        else
            return true;
    }
    return false;
}

bool class_u16_contains(const uint8_t *pc, uint32_t c)
{
    // The count must be at least 1, since the first and last ranges are read before any search.
    int n = get_u16(pc + 1);
    const uint8_t *pairs = pc + 3;
    if (c < get_u16(pairs))
        return false;
    uint32_t last_hi = get_u16(pairs + 4 * (n - 1) + 2);
    // A last range that ends at 0xFFFF counts as open-ended: 16-bit bounds cannot hold larger
    // characters, so 0x1F600 belongs to such a class and to no other.
    if (c >= 0xFFFF)
        return last_hi == 0xFFFF;
    if (c > last_hi)
        return false;
    return ranges_contain<2>(pairs, n, c);
}

bool class_u32_contains(const uint8_t *pc, uint32_t c)
{
    // Pairs take 8 bytes here, so the bounds hold any character and no open-ended case is needed.
    int n = get_u16(pc + 1);
    const uint8_t *pairs = pc + 3;
    if (c < get_u32(pairs) || c > get_u32(pairs + 8 * (n - 1) + 4))
        return false;
    return ranges_contain<4>(pairs, n, c);
}

// STEP_OTHER means that pc and pos are unchanged and the caller must handle the instruction
// itself.
enum step_result { STEP_OK, STEP_FAIL, STEP_OTHER };

// Runs one instruction of the simple kinds (characters, classes, anchors).
template <int MODE>
__attribute__((always_inline)) inline step_result step_simple(const exec_ctx &x, const uint8_t *&pc, const uint8_t *&pos)
{
    using rd = text_reader<MODE>;
    // On STEP_FAIL pc stays put, but pos may already be past the rejected character. Callers
    // therefore restore pos from a record, work on a copy or drop it.
    switch (*pc) {
    case REOP_CHAR_U16: {
        if (pos >= x.text_end)
            return STEP_FAIL;
        uint32_t c = canon(x, rd::next(pos, x.text_end));
        // Only the text character is folded. With ignore_case the operand must already be in
        // canonical form, 'a' in unicode mode and 'A' otherwise, or it could not match.
        if (c != get_u16(pc + 1))
            return STEP_FAIL;
        pc += 3;
        return STEP_OK;
    }
    case REOP_CHAR_U32: {
        if (pos >= x.text_end)
            return STEP_FAIL;
        uint32_t want = get_u32(pc + 1);
        uint32_t c = canon(x, rd::next(pos, x.text_end));
        if (c != want || want == 0xFFFFFFFF)  // the empty class matches nothing
            return STEP_FAIL;
        pc += 5;
        return STEP_OK;
    }
    case REOP_ANY_BUT_NEWLINE:
        if (pos >= x.text_end || is_line_terminator(rd::next(pos, x.text_end)))
            return STEP_FAIL;
        pc++;
        return STEP_OK;
    case REOP_ANY_CHAR:
        if (pos >= x.text_end)
            return STEP_FAIL;
        rd::next(pos, x.text_end);
        pc++;
        return STEP_OK;
    case REOP_CLASS_U16: {
        if (pos >= x.text_end)
            return STEP_FAIL;
        uint32_t c = canon(x, rd::next(pos, x.text_end));
        if (!class_u16_contains(pc, c))
            return STEP_FAIL;
        // Opcode, 2-byte count and 4 bytes per range: a class of 3 ranges takes 15 bytes.
        pc += 3 + 4 * static_cast<size_t>(get_u16(pc + 1));
        return STEP_OK;
    }
    case REOP_CLASS_U32: {
        if (pos >= x.text_end)
            return STEP_FAIL;
        uint32_t c = canon(x, rd::next(pos, x.text_end));
        if (!class_u32_contains(pc, c))
            return STEP_FAIL;
        pc += 3 + 8 * static_cast<size_t>(get_u16(pc + 1));
        return STEP_OK;
    }
    case REOP_AT_LINE_START:
        // A single unit is enough to look at even in mode 3, as half of a surrogate pair is not a
        // line terminator. The same holds for the word tests below.
        if (pos != x.text_start &&
            !(x.multiline && is_line_terminator(rd::unit(pos - rd::UNIT))))
            return STEP_FAIL;
        pc++;
        return STEP_OK;
    case REOP_AT_LINE_END:
        if (pos != x.text_end && !(x.multiline && is_line_terminator(rd::unit(pos))))
            return STEP_FAIL;
        pc++;
        return STEP_OK;
    case REOP_AT_WORD_EDGE:
    case REOP_NOT_AT_WORD_EDGE: {
        bool before = pos > x.text_start && is_word_char(rd::unit(pos - rd::UNIT));
        bool after = pos < x.text_end && is_word_char(rd::unit(pos));
        // An edge exists when exactly one side is a word character. The comparison with the opcode
        // turns the same test round for REOP_NOT_AT_WORD_EDGE.
        if ((before != after) != (*pc == REOP_AT_WORD_EDGE))
            return STEP_FAIL;
        pc++;
        return STEP_OK;
    }
    default:
        return STEP_OTHER;
    }
}

// False only when the code at pc certainly fails at pos before it consumes
// anything or changes any state (a quick look through forks and jumps to the
// first character tests; anything else answers true).
template <int MODE>
bool may_start(const exec_ctx &x, const uint8_t *pc, const uint8_t *pos, int &budget)
{
    for (;;) {
        // The budget is shared by all levels of recursion, so it bounds the total work and ends
        // loops made of jumps. Running out answers true, which costs a record but cannot lose a
        // match.
        if (--budget < 0)
            return true;
        const int op = *pc;
        if (is_consuming(op)) {
            // The test moves a copy, so the caller's position is kept.
            const uint8_t *p = pos;
            return step_simple<MODE>(x, pc, p) == STEP_OK;
        }
        switch (op) {
        case REOP_JUMP:
            // Offsets count from the end of the 5-byte instruction: offset 6 at address 0 leads to
            // 11.
            pc += 5 + get_i32(pc + 1);
            break;
        case REOP_FORK_JUMP_FIRST:
        case REOP_FORK_NEXT_FIRST:
            if (may_start<MODE>(x, pc + 5 + get_i32(pc + 1), pos, budget))
                return true;
            pc += 5;
            break;
        default:
            return true;
        }
    }
}

// Runs a fork-free repeated atom once at pos: the new position, or NULL.
template <int MODE>
const uint8_t *run_atom(const exec_ctx &x, const uint8_t *pc, const uint8_t *pos)
{
    for (;;) {
        if (*pc == REOP_SUCCEED)
            return pos;
        // STEP_OTHER also counts as failure here, so an atom may hold nothing but simple
        // instructions before its REOP_SUCCEED.
        if (step_simple<MODE>(x, pc, pos) != STEP_OK)
            return nullptr;
    }
}

// Runs the code from pc at pos: 1, 0 or -1. The state stack is left empty.
template <int MODE>
int32_t run(exec_ctx &x, const uint8_t **cap, const uint8_t *pc, const uint8_t *pos)
{
    using rd = text_reader<MODE>;
    // Holds loop counters and saved positions. The stack size is one header byte, so 256 slots
    // cover any depth it can declare.
    uintptr_t values[256];
    int depth = 0;
    int32_t r;
    for (;;) {
        // Main loop: run until a failure (r = 0) or a success (r = 1).
        for (;;) {
            // The limit is checked here only. Work done elsewhere is added to steps and takes
            // effect at the next instruction. Clearing x.n keeps the promise of an empty stack on
            // an error.
            if (++x.steps > x.max_steps) {
                x.n = 0;
                return -1;
            }
            step_result sr = step_simple<MODE>(x, pc, pos);
            if (sr == STEP_OK)
                continue;
            if (sr == STEP_FAIL) {
                r = 0;
                break;
            }
            const uint8_t op = *pc;
            if (op == REOP_SUCCEED) {
                r = 1;
                break;
            }
            bool ok = true;
            switch (op) {
            case REOP_JUMP:
                pc += 5 + get_i32(pc + 1);
                break;
            case REOP_FORK_JUMP_FIRST:
            case REOP_FORK_NEXT_FIRST: {
                const uint8_t *next = pc + 5, *target = next + get_i32(pc + 1);
                bool jump_first = op == REOP_FORK_JUMP_FIRST;
                // A branch that cannot begin here would fail at once and come
                // back to this fork: take the other one without a record.
                // (A short look: the branch taken first is often a long chain
                // of alternatives, which the other check below covers.)
                int budget = 1;
                if (!may_start<MODE>(x, jump_first ? target : next, pos, budget)) {
                    pc = jump_first ? next : target;
                    break;
                }
                // Likewise a record whose branch cannot begin here is not needed.
                budget = 24;
                if (!may_start<MODE>(x, jump_first ? next : target, pos, budget)) {
                    pc = jump_first ? target : next;
                    break;
                }
                // The record keeps the branch not taken, with captures and values as they are
                // before the other branch changes them.
                if (!push_record(x, REC_FORK, pos, jump_first ? next : target, cap, values, depth)) {
                    x.n = 0;
                    return -1;
                }
                pc = jump_first ? target : next;
                break;
            }
            case REOP_GROUP_OPEN:
                // pc[1] is the group number; its start and end sit at 2g and 2g + 1. Earlier
                // values come back from a record when the match backtracks past this point.
                cap[2 * pc[1]] = pos;
                pc += 2;
                break;
            case REOP_GROUP_CLOSE:
                cap[2 * pc[1] + 1] = pos;
                pc += 2;
                break;
            case REOP_GROUPS_CLEAR:
                for (int g = pc[1]; g <= pc[2]; g++)
                    cap[2 * g] = cap[2 * g + 1] = nullptr;
                pc += 3;
                break;
            case REOP_PUSH_VALUE:
                values[depth++] = get_u32(pc + 1);
                pc += 5;
                break;
            case REOP_POP_VALUE:
                depth--;
                pc++;
                break;
            case REOP_PUSH_POSITION:
                values[depth++] = reinterpret_cast<uintptr_t>(pos);
                pc++;
                break;
            case REOP_DEC_JUMP_NZ:
                // The counter stays on the stack at zero, so leaving the loop still needs a
                // REOP_POP_VALUE. A pushed 3 becomes 2 and jumps, becomes 1 and jumps, then
                // becomes 0 and falls through.
                if (--values[depth - 1] != 0)
                    pc += 5 + get_i32(pc + 1);
                else
                    pc += 5;
                break;
            case REOP_JUMP_IF_MOVED:
                // The position saved by REOP_PUSH_POSITION is popped either way. Jumping only
                // after movement keeps a loop whose body matched empty from running forever.
                if (values[--depth] != reinterpret_cast<uintptr_t>(pos))
                    pc += 5 + get_i32(pc + 1);
                else
                    pc += 5;
                break;
            case REOP_MATCH_GROUP_TEXT:
            case REOP_MATCH_GROUP_TEXT_BACKWARD: {
                int g = pc[1];
                if (g >= x.ncap) {
                    ok = false;
                    break;
                }
                const uint8_t *gs = cap[2 * g], *ge = cap[2 * g + 1];
                pc += 2;
                if (!gs || !ge || gs > ge)  // unset (or stale) group: matches empty
                    break;
                if (op == REOP_MATCH_GROUP_TEXT) {
                    const uint8_t *q = gs;
                    while (ok && q < ge) {
                        // Reading is bounded by the group's own end, so a group that ends between
                        // two surrogate halves is compared as captured. The text side is bounded
                        // by the text end.
                        uint32_t c1 = rd::next(q, ge);
                        if (pos >= x.text_end) {
                            ok = false;
                            break;
                        }
                        uint32_t c2 = rd::next(pos, x.text_end);
                        ok = canon(x, c1) == canon(x, c2);
                    }
                } else {
                    const uint8_t *q = ge;
                    while (ok && q > gs) {
                        // The backward form compares from the group's last character to its first
                        // and leaves pos before the matched text.
                        uint32_t c1 = rd::prev(q, gs);
                        if (pos <= x.text_start) {
                            ok = false;
                            break;
                        }
                        uint32_t c2 = rd::prev(pos, x.text_start);
                        ok = canon(x, c1) == canon(x, c2);
                    }
                }
                break;
            }
            case REOP_LOOK:
            case REOP_LOOK_NOT: {
                // The look's body follows directly and ends in REOP_SUCCEED; target is where
                // matching goes on once the look is decided. The record also marks which forks
                // belong to the body.
                const uint8_t *target = pc + 5 + get_i32(pc + 1);
                if (!push_record(x, op == REOP_LOOK ? REC_LOOK : REC_LOOK_NOT, pos, target, cap,
                                 values, depth)) {
                    x.n = 0;
                    return -1;
                }
                pc += 5;
                break;
            }
            case REOP_STEP_BACK:
                if (pos <= x.text_start) {
                    ok = false;
                    break;
                }
                rd::prev(pos, x.text_start);
                pc++;
                break;
            case REOP_REPEAT_ATOM: {
                // Operands after the opcode: atom length, minimum, maximum and characters per
                // repetition, four bytes each, then the atom's code at offset 17.
                uint32_t atom_len = get_u32(pc + 1), min = get_u32(pc + 5), max = get_u32(pc + 9);
                const uint8_t *atom = pc + 17;
                const uint8_t *p = pos;
                size_t count = 0;
                // The atom must consume at least one character: with no maximum, one that matched
                // in place would never leave this loop.
                while (max == PSV_REPEAT_INF || count < max) {
                    const uint8_t *np = run_atom<MODE>(x, atom, p);
                    if (!np)
                        break;
                    p = np;
                    count++;
                }
                x.steps += count;
                if (count < min) {
                    ok = false;
                    break;
                }
                // One record stands for all the shorter ends. If a minimum of 2 finds 5
                // repetitions, its count is 3, for the ends after 4, 3 and 2. At exactly the
                // minimum nothing can be given back, so no record is needed.
                if (count > min) {
                    if (!push_record(x, REC_REPEAT, p, pc, cap, values, depth)) {
                        x.n = 0;
                        return -1;
                    }
                    // Looked up after the push, because growing may have moved the records.
                    record_head *rec = record_at(x, x.n - 1);
                    rec->count = count - min;
                    rec->lower = pos;
                }
                pos = p;
                // atom_len must include the atom's closing REOP_SUCCEED, or the main loop would
                // take it for the end of the pattern.
                pc = atom + atom_len;
                break;
            }
            default:  // not produced by the compiler
                x.n = 0;
                return -1;
            }
            if (!ok) {
                r = 0;
                break;
            }
        }
        // End procedure: resume the most recent record that applies.
        bool resumed = false;
        while (!resumed) {
            // No look is left to absorb the result, so r is the outcome of the whole run.
            if (x.n == 0)
                return r;
            record_head *rec = record_at(x, x.n - 1);
            switch (rec->kind) {
            case REC_FORK:
                // With r = 1 the fork is dropped unused: either the match is final, or a look has
                // succeeded and its other alternatives must not be tried later.
                if (r == 0) {
                    pos = rec->pos;
                    pc = rec->pc;
                    depth = rec->depth;
                    memcpy(values, record_values(x, rec), sizeof(uintptr_t) * depth);
                    memcpy(cap, record_caps(rec), sizeof(*cap) * 2 * x.ncap);
                    resumed = true;
                }
                x.n--;
                break;
            case REC_REPEAT:
                if (r == 0) {
                    // Give back one repetition at a time; when the code after the
                    // atom starts with a character test, skip the positions where
                    // it cannot hold.
                    const uint8_t *p = rec->pos;
                    // The width counts characters, so in mode 3 one step back may cover 2 or 4
                    // bytes. rec->lower keeps it from passing the start of the repetition.
                    const uint32_t width = get_u32(rec->pc + 13);
                    const uint8_t *after = rec->pc + 17 + get_u32(rec->pc + 1);
                    const bool test_next = is_consuming(*after);
                    bool found = false;
                    while (rec->count > 0) {
                        for (uint32_t i = 0; i < width && p > rec->lower; i++)
                            rd::prev(p, rec->lower);
                        rec->count--;
                        // The test runs on copies, and the instruction is run again after
                        // resuming. For a+ab on "aaab", the record holds end 3 and count 2; going
                        // back to 2 finds the 'a' wanted next, so matching resumes there with one
                        // more repetition to give.
                        const uint8_t *tpc = after, *tpos = p;
                        if (!test_next || step_simple<MODE>(x, tpc, tpos) == STEP_OK) {
                            found = true;
                            break;
                        }
                    }
                    if (!found) {
                        x.n--;
                        break;
                    }
                    memcpy(cap, record_caps(rec), sizeof(*cap) * 2 * x.ncap);
                    depth = rec->depth;
                    memcpy(values, record_values(x, rec), sizeof(uintptr_t) * depth);
                    // The record stays on the stack with its new end, so a later failure goes on
                    // from here instead of from the longest end.
                    rec->pos = p;
                    pos = p;
                    pc = after;
                    if (rec->count == 0)
                        x.n--;
                    resumed = true;
                } else {
                    x.n--;
                }
                break;
            case REC_LOOK:
                // A positive look resumes at its starting position but keeps the captures set
                // inside it. A failed one is just removed, and the failure passes on to older
                // records.
                if (r == 1) {
                    pos = rec->pos;
                    pc = rec->pc;
                    depth = rec->depth;
                    memcpy(values, record_values(x, rec), sizeof(uintptr_t) * depth);
                    resumed = true;
                }
                x.n--;
                break;
            default:  // REC_LOOK_NOT
                // For a negative look the failure of the body is the good case. Captures are
                // restored, so nothing set inside remains.
                if (r == 0) {
                    pos = rec->pos;
                    pc = rec->pc;
                    depth = rec->depth;
                    memcpy(values, record_values(x, rec), sizeof(uintptr_t) * depth);
                    memcpy(cap, record_caps(rec), sizeof(*cap) * 2 * x.ncap);
                    resumed = true;
                } else {
                    // The body matched, so the look itself fails. The loop goes on with r = 0 to
                    // find an older record to resume.
                    r = 0;
                }
                x.n--;
                break;
            }
        }
    }
}

// True when the code starts with the compiled search loop.
bool has_search_loop(const uint8_t *code, uint32_t len)
{
    // The fork at 0 jumps to 5 + 6 = 11, where the body starts. Its other branch takes one
    // character at 5, and the jump at 6 has offset -11: 6 + 5 - 11 leads back to 0.
    static const uint8_t loop[11] = {REOP_FORK_JUMP_FIRST, 6, 0, 0, 0, REOP_ANY_CHAR,
                                     REOP_JUMP, 0xF5, 0xFF, 0xFF, 0xFF};
    return len >= 11 && memcmp(code, loop, 11) == 0;
}

// The first-character filter of a search: the consuming instructions of
// which one must hold at the start position of any match (assertions and
// group markers before them do not matter). False when the code does not
// allow such a list of at most FIRST_MAX entries.
constexpr int FIRST_MAX = 8;
// Points into the bytecode, which must outlive the search.
struct first_set {
    const uint8_t *pc[FIRST_MAX];
    int n;
};

bool collect_first(const uint8_t *pc, first_set &fs, int &budget)
{
    for (;;) {
        if (--budget < 0)
            return false;
        const int op = *pc;
        if (is_consuming(op)) {
            // The same instruction can be reached through several forks; it takes one slot.
            for (int i = 0; i < fs.n; i++)
                if (fs.pc[i] == pc)
                    return true;
            if (fs.n == FIRST_MAX)
                return false;
            fs.pc[fs.n++] = pc;
            return true;
        }
        switch (op) {
        // Passing over assertions can only make the filter let through too much, never too little,
        // since run still checks them.
        case REOP_GROUP_OPEN: case REOP_GROUP_CLOSE: case REOP_GROUPS_CLEAR:
        case REOP_AT_LINE_START: case REOP_AT_LINE_END: case REOP_AT_WORD_EDGE:
        case REOP_NOT_AT_WORD_EDGE: case REOP_PUSH_POSITION: case REOP_PUSH_VALUE:
            pc += instruction_size(pc);
            break;
        case REOP_JUMP:
            pc += 5 + get_i32(pc + 1);
            break;
        case REOP_FORK_JUMP_FIRST:
        case REOP_FORK_NEXT_FIRST:
            // Both branches must yield a list: one that might match without a character would make
            // the filter skip valid starts.
            if (!collect_first(pc + 5 + get_i32(pc + 1), fs, budget))
                return false;
            pc += 5;
            break;
        case REOP_REPEAT_ATOM:
            if (!collect_first(pc + 17, fs, budget))
                return false;
            // With a minimum of 0 the atom may be absent, so the code after it can also supply the
            // first character.
            if (get_u32(pc + 5) > 0)
                return true;
            pc += 17 + get_u32(pc + 1);
            break;
        default:
            // This includes REOP_SUCCEED: a pattern that can match empty may begin anywhere, even
            // at the text end, and cannot be filtered.
            return false;
        }
    }
}

// Whether the character c (canonical form k) passes the instruction at pc.
bool first_passes(const uint8_t *pc, uint32_t c, uint32_t k)
{
    switch (*pc) {
    case REOP_CHAR_U16: return k == get_u16(pc + 1);
    case REOP_CHAR_U32: return k == get_u32(pc + 1) && k != 0xFFFFFFFF;
    // Tests the raw character, as step_simple does; the other kinds compare the canonical form.
    case REOP_ANY_BUT_NEWLINE: return !is_line_terminator(c);
    case REOP_ANY_CHAR: return true;
    case REOP_CLASS_U16: return class_u16_contains(pc, k);
    default: return class_u32_contains(pc, k);
    }
}

// Canonical forms of the first 256 code points, per mode.
struct latin1_canon {
    uint32_t k[2][256];
    latin1_canon()
    {
        for (int u = 0; u < 2; u++)
            for (uint32_t c = 0; c < 256; c++)
                k[u][c] = psv_canonicalize(c, u);
    }
};

bool first_any(const exec_ctx &x, const first_set &fs, uint32_t c)
{
    const uint32_t k = canon(x, c);
    for (int i = 0; i < fs.n; i++)
        if (first_passes(fs.pc[i], c, k))
            return true;
    return false;
}

// Start filter of one search. It tests the instructions directly at first and switches to a
// 256-entry table once the search proves to be a scan, so short searches do not pay for the table.
struct first_filter {
    first_set fs;
    int probes;        // characters tested before the table is built
    bool has_table;
    bool latin1[256];  // whether a match can begin with each of the first 256 code points

    void build_cached(const exec_ctx &x);
    void build(const exec_ctx &x)
    {
        // Membership of the values 0..255 straight from the instructions.
        bool member[256] = {};
        for (int i = 0; i < fs.n; i++) {
            const uint8_t *pc = fs.pc[i];
            switch (*pc) {
            case REOP_CHAR_U16:
            case REOP_CHAR_U32: {
                uint32_t v = *pc == REOP_CHAR_U16 ? get_u16(pc + 1) : get_u32(pc + 1);
                if (v < 256)
                    member[v] = true;
                break;
            }
            case REOP_ANY_BUT_NEWLINE:
            case REOP_ANY_CHAR:
                for (uint32_t c = 0; c < 256; c++)
                    member[c] = member[c] || *pc == REOP_ANY_CHAR || !is_line_terminator(c);
                break;
            default: {
                const bool wide = *pc == REOP_CLASS_U32;
                const int n = get_u16(pc + 1);
                for (int j = 0; j < n; j++) {
                    const uint8_t *e = pc + 3 + j * (wide ? 8 : 4);
                    uint32_t lo = wide ? get_u32(e) : get_u16(e), hi = wide ? get_u32(e + 4) : get_u16(e + 2);
                    // Ranges are sorted, so no later one can reach below 256.
                    if (lo >= 256)
                        break;
                    for (uint32_t c = lo; c <= hi && c < 256; c++)
                        member[c] = true;
                }
                break;
            }
            }
        }
        if (!x.ignore_case) {
            memcpy(latin1, member, sizeof latin1);
            return;
        }
        static const latin1_canon table;
        for (uint32_t c = 0; c < 256; c++) {
            // member is indexed by canonical form. A form of 256 or more has no entry there, so
            // the instructions are asked instead.
            const uint32_t k = table.k[x.unicode][c];
            latin1[c] = k < 256 ? member[k] : first_any(x, fs, c);
        }
    }
};

// Tables of recent searches, per thread, keyed by the bytes of the first
// instructions and the case flags (a search over many matches calls the
// matcher once per match).
struct first_table_cache {
    static constexpr int N = 8;
    // An empty key marks an unused slot; it cannot match, since a real key has at least the flags
    // byte.
    std::vector<uint8_t> key[N];
    bool table[N][256];
    int next = 0;
};

void first_filter::build_cached(const exec_ctx &x)
{
    static thread_local first_table_cache cache;
    // The key: the case flags, then the bytes of each first instruction.
    uint8_t small[256];
    std::vector<uint8_t> large;
    size_t len = 1;
    for (int i = 0; i < fs.n; i++)
        len += instruction_size(fs.pc[i]);
    uint8_t *k = small;
    if (len > sizeof small) {
        large.resize(len);
        k = large.data();
    }
    // Both flags are bools, giving 0 to 3. They belong in the key because the same instructions
    // accept different characters under other flags. Using the bytes instead of addresses keeps an
    // entry right when bytecode memory is reused.
    k[0] = static_cast<uint8_t>(x.ignore_case | x.unicode << 1);
    size_t at = 1;
    for (int i = 0; i < fs.n; i++) {
        const size_t n = instruction_size(fs.pc[i]);
        memcpy(k + at, fs.pc[i], n);
        at += n;
    }
    for (int i = 0; i < first_table_cache::N; i++)
        if (cache.key[i].size() == len && memcmp(cache.key[i].data(), k, len) == 0) {
            memcpy(latin1, cache.table[i], sizeof latin1);
            return;
        }
    build(x);
    // Slots are replaced in turn, so the ninth distinct key overwrites the first.
    cache.key[cache.next].assign(k, k + len);
    memcpy(cache.table[cache.next], latin1, sizeof latin1);
    cache.next = (cache.next + 1) % first_table_cache::N;
}

// Whether a match can begin with the character at pos (pos < text end).
template <int MODE>
inline bool first_holds(const exec_ctx &x, first_filter &ff, const uint8_t *pos)
{
    const uint32_t u = text_reader<MODE>::unit(pos);
    // In mode 3 a unit below 256 is not a surrogate, so it is the whole character and can index
    // the table. Larger ones are read in full and tested directly.
    if (u < 256) {
        if (ff.has_table)
            return ff.latin1[u];
        // The first two such characters are tested directly; the third sets up the table.
        if (++ff.probes > 2) {  // a scan: the table (usually from the cache)
            ff.build_cached(x);
            ff.has_table = true;
            return ff.latin1[u];
        }
    }
    const uint8_t *p = pos;
    return first_any(x, ff.fs, text_reader<MODE>::next(p, x.text_end));
}

template <int MODE>
int32_t exec_mode(exec_ctx &x, const uint8_t **cap, const uint8_t *code, uint32_t code_len,
                  const uint8_t *pos)
{
    const size_t ncap2 = 2 * static_cast<size_t>(x.ncap);
    // Without the loop in front, the pattern gets a single attempt at pos.
    if (!has_search_loop(code, code_len)) {
        std::fill(cap, cap + ncap2, nullptr);
        return run<MODE>(x, cap, code, pos);
    }
    // The search loop, run directly: the pattern is tried at each position
    // from the start; a failure moves one character on. Positions where no
    // match can begin are skipped.
    const uint8_t *body = code + 11;
    first_filter ff;  // the table stays unset until it is built
    ff.fs.n = 0;
    ff.probes = 0;
    ff.has_table = false;
    int budget = 64;
    const bool filter = collect_first(body, ff.fs, budget);
    // A body that starts with an unbounded repetition of one character at
    // least once: when the attempt at p fails, every end position of the
    // repetition has been tried, and an attempt starting inside the run would
    // only try a subset of them, so the search resumes after the run.
    const uint8_t *lead = body[0] == REOP_GROUP_OPEN && body[1] == 0 ? body + 2 : nullptr;
    if (lead && !(lead[0] == REOP_REPEAT_ATOM && get_u32(lead + 5) >= 1 &&
                  get_u32(lead + 9) == PSV_REPEAT_INF && get_u32(lead + 13) == 1))
        lead = nullptr;
    for (;;) {
        if (filter) {
            while (pos < x.text_end && !first_holds<MODE>(x, ff, pos)) {
                text_reader<MODE>::next(pos, x.text_end);
                x.steps++;
            }
            // With a filter in force a match needs at least one character, so none can begin at
            // the end.
            if (pos >= x.text_end)
                return 0;
        }
        std::fill(cap, cap + ncap2, nullptr);
        int32_t r = run<MODE>(x, cap, body, pos);
        // Both a match and an error end the search; only 0 moves on.
        if (r != 0)
            return r;
        if (lead) {
            // For a+b on "aaac", the attempt at 0 fails and q stops at 3. The step below also
            // passes the 'c', which is sound because the atom has just failed there and at least
            // one repetition is required.
            const uint8_t *q = pos;
            while (const uint8_t *nq = run_atom<MODE>(x, lead + 17, q))
                q = nq;
            x.steps += static_cast<uint64_t>(q - pos);
            pos = q;
        }
        // The end position has been tried by now, or cannot match because the leading repetition
        // needs a character.
        if (pos >= x.text_end)
            return 0;
        x.steps += 2;
        text_reader<MODE>::next(pos, x.text_end);
    }
}

}  // namespace

int32_t psv_exec(const uint8_t **captures, const uint8_t *bytecode, const uint8_t *text,
                 int32_t start, int32_t len, int32_t width, void *opaque)
{
    if (!captures || !bytecode || start < 0 || len < 0 || start > len || width < 0 || width > 2 ||
        (!text && len > 0))
        return -1;
    static const uint8_t empty_text[4] = {};
    // A null capture means an unset group, so an empty text still needs a real address. The array
    // is static, so captures pointing to it stay valid after the return.
    if (!text)
        text = empty_text;
    exec_ctx x{};
    int flags = bytecode[0];
    x.ncap = bytecode[1];
    x.stack_size = bytecode[2];
    // Conversion to bool turns any set bit into 1, which the cache key and the index into
    // latin1_canon rely on.
    x.multiline = flags & PSV_FLAG_MULTILINE;
    x.ignore_case = flags & PSV_FLAG_IGNORECASE;
    x.unicode = flags & PSV_FLAG_UNICODE;
    x.opaque = opaque;
    const psv_limits *lim = limits_of(opaque);
    x.max_stack = limit_or(lim ? lim->max_stack_bytes : 0, DEFAULT_MAX_STACK);
    x.max_steps = limit_or(lim ? lim->max_steps : 0, UINT64_MAX);
    x.record_size = sizeof(record_head) + sizeof(const uint8_t *) * 2 * static_cast<size_t>(x.ncap) +
                    sizeof(uintptr_t) * static_cast<size_t>(x.stack_size);
    // Rounding up to 8 keeps the heads of consecutive records aligned.
    x.record_size = (x.record_size + 7) & ~static_cast<size_t>(7);
    const size_t unit = width == 0 ? 1 : width == 1 ? 2 : 4;
    x.text_start = text;
    x.text_end = text + static_cast<size_t>(len) * unit;
    const uint8_t *pos = text + static_cast<size_t>(start) * unit;
    const uint8_t *code = bytecode + PSV_HEADER_SIZE;
    uint32_t code_len = get_u32(bytecode + 3);
    int32_t r;
    // Surrogate pairs are joined only for 16-bit text in unicode mode; otherwise each 16-bit unit
    // is a character.
    switch (width == 1 && x.unicode ? 3 : width) {
    case 0: r = exec_mode<0>(x, captures, code, code_len, pos); break;
    case 1: r = exec_mode<1>(x, captures, code, code_len, pos); break;
    case 2: r = exec_mode<2>(x, captures, code, code_len, pos); break;
    default: r = exec_mode<3>(x, captures, code, code_len, pos); break;
    }
    // Errors from run arrive here as well, so the block is released on those paths too.
    if (x.stack)
        psv_alloc_hook(opaque, x.stack, 0);
    return r;
}
