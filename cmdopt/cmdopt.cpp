// Command-line option parser driven by static descriptor tables.
#include "cmdopt.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

// Internal invariant, checked in every build.
#define CMDOPT_CHECK(expr) ((expr) ? (void)0 : check_failed(#expr, __FILE_NAME__, __LINE__))

namespace {

[[noreturn]] void check_failed(const char* expr, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, expr);
    std::abort();
}

// Program name for cmdopt_fatal, set by cmdopt_init.
const char* g_prog_name = nullptr;

// Calls fn(name) for every comma-separated name of a row, in the order written;
// stops early and returns true when fn returns true.
template <class Fn>
bool for_each_name(const char* names, Fn fn) {
    std::string_view rest(names);
    for (;;) {
        size_t comma = rest.find(',');
        if (fn(rest.substr(0, comma))) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

// First row (registration and row order) having a name equal to `name`.
const cmdopt_desc* find_row(const cmdopt_state* s, std::string_view name) {
    for (int t = 0; t < s->desc_count; t++) {
        for (const cmdopt_desc* d = s->desc_tables[t]; d->names; d++) {
            if (for_each_name(d->names, [&](std::string_view n) { return n == name; })) return d;
        }
    }
    return nullptr;
}

// "-" when the name is written after two dashes, "" when after one.
const char* dash_for(const char* name) { return std::strlen(name) >= 2 ? "-" : ""; }

void add_result(cmdopt_state* s, const cmdopt_desc* desc, const char* value) {
    if (s->result_count == s->result_capacity) {
        int cap = s->result_capacity + s->result_capacity / 2;
        if (cap < s->result_count + 1) cap = s->result_count + 1;
        if (cap < 4) cap = 4;
        void* p = std::realloc(s->results, sizeof(cmdopt_result) * static_cast<size_t>(cap));
        if (!p) cmdopt_fatal("out of memory");
        s->results = static_cast<cmdopt_result*>(p);
        s->result_capacity = cap;
    }
    s->results[s->result_count++] = {desc, value};
}

// Finds the option's row and its recorded results. Returns the value of the
// last occurrence (want_value) and stores the number of occurrences in *count.
// Misuse by the program (unknown name, asking a value of a flag or the
// presence of an option with argument) is fatal.
const char* cmdopt_find(cmdopt_state* s, const char* name, bool want_value, int* count) {
    const cmdopt_desc* row = find_row(s, name);
    if (!row) cmdopt_fatal("option '-%s%s' does not exist", dash_for(name), name);
    bool has_arg = (row->flags & CMDOPT_HAS_ARG) != 0;
    if (want_value && !has_arg)
        cmdopt_fatal("option '-%s%s' does not have an argument", dash_for(name), name);
    if (!want_value && has_arg) cmdopt_fatal("option '-%s%s' has an argument", dash_for(name), name);
    int n = 0;
    const char* value = nullptr;
    for (int i = s->result_count - 1; i >= 0; i--) {
        if (s->results[i].desc != row) continue;
        if (n == 0) value = s->results[i].value;
        n++;
    }
    if (count) *count = n;
    return value;
}

}  // namespace

void cmdopt_fatal(const char* fmt, ...) {
    if (g_prog_name) std::fprintf(stderr, "%s: ", g_prog_name);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::exit(1);
}

cmdopt_state* cmdopt_init(const char* prog_name) {
    g_prog_name = prog_name;
    auto* s = static_cast<cmdopt_state*>(std::calloc(1, sizeof(cmdopt_state)));
    if (!s) cmdopt_fatal("out of memory");
    return s;
}

void cmdopt_add_desc(cmdopt_state* s, const cmdopt_desc* desc) {
    if (s->desc_count >= CMDOPT_MAX_DESC) cmdopt_fatal("too many cmd desc");
    s->desc_tables[s->desc_count++] = desc;
}

int cmdopt_parse(cmdopt_state* s, int argc, char** argv) {
    std::vector<char*> positional;  // words set aside, in order
    int arg_pos = 1;                // end of the option area; never passes i
    int i = 1;
    while (i < argc) {
        char* word = argv[i++];
        if (word[0] != '-') {
            positional.push_back(word);
        } else if (std::strcmp(word, "--") == 0) {
            argv[arg_pos++] = word;
            while (i < argc) positional.push_back(argv[i++]);
        } else if (word[1] == '\0') {
            argv[arg_pos++] = word;  // a lone "-" is kept but means nothing
        } else if (word[1] == '-') {
            const char* name = word + 2;
            const cmdopt_desc* row = std::strlen(name) >= 2 ? find_row(s, name) : nullptr;
            if (!row) cmdopt_fatal("unknown option: '--%s'", name);
            argv[arg_pos++] = word;
            const char* value = nullptr;
            if (row->flags & CMDOPT_HAS_ARG) {
                if (i >= argc) cmdopt_fatal("option '--%s' must have an argument", name);
                value = argv[i];
                argv[arg_pos++] = argv[i++];
            }
            add_result(s, row, value);
        } else {
            argv[arg_pos++] = word;
            for (const char* p = word + 1; *p; p++) {
                const cmdopt_desc* row = find_row(s, std::string_view(p, 1));
                if (!row) cmdopt_fatal("unknown option: '-%c'", *p);
                if (!(row->flags & CMDOPT_HAS_ARG)) {
                    add_result(s, row, nullptr);
                    continue;
                }
                if (p[1]) {
                    add_result(s, row, p + 1);  // "-T4": the rest of the word is the value
                } else {
                    if (i >= argc) cmdopt_fatal("option '-%c' must have an argument", *p);
                    add_result(s, row, argv[i]);
                    argv[arg_pos++] = argv[i++];
                }
                break;
            }
        }
    }
    int first_positional = arg_pos;
    for (char* word : positional) argv[arg_pos++] = word;
    CMDOPT_CHECK(arg_pos == argc);
    return first_positional;
}

const char* cmdopt_get(cmdopt_state* s, const char* name) {
    return cmdopt_find(s, name, true, nullptr);
}

int cmdopt_has(cmdopt_state* s, const char* name) { return cmdopt_get_count(s, name) > 0; }

int cmdopt_get_count(cmdopt_state* s, const char* name) {
    int count = 0;
    cmdopt_find(s, name, false, &count);
    return count;
}

int cmdopt_get_int(cmdopt_state* s, const char* name, int def) {
    const char* value = cmdopt_get(s, name);
    if (!value) return def;
    char* end;
    double d = std::strtod(value, &end);
    // Range first: converting NaN, infinities or out-of-range values to int is undefined.
    if (*end != '\0' || !(d >= INT_MIN && d <= INT_MAX) || d != std::trunc(d))
        cmdopt_fatal("option -%s%s expects an integer", dash_for(name), name);
    return static_cast<int>(d);
}

float cmdopt_get_float(cmdopt_state* s, const char* name, float def) {
    const char* value = cmdopt_get(s, name);
    if (!value) return def;
    char* end;
    double d = std::strtod(value, &end);
    // Values from here on would round to an infinite float.
    const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    if (*end != '\0' || !(d > -limit && d < limit))
        cmdopt_fatal("option -%s%s expects a floating point value", dash_for(name), name);
    return static_cast<float>(d);
}

void cmdopt_show_desc(const cmdopt_desc* desc) {
    for (const cmdopt_desc* d = desc; d->names; d++) {
        int col = 0;
        bool first = true;
        for_each_name(d->names, [&](std::string_view n) {
            col += std::printf("%s%s%.*s", first ? "" : " ", n.size() >= 2 ? "--" : "-",
                               static_cast<int>(n.size()), n.data());
            first = false;
            return false;
        });
        if (d->flags & CMDOPT_HAS_ARG) col += std::printf(" %s", d->arg_name ? d->arg_name : "arg");
        int target = col < 24 ? 24 : (col / 8 + 1) * 8;
        std::printf("%*s%s\n", target - col, "", d->help_text ? d->help_text : "");
    }
}

void cmdopt_free(cmdopt_state* s) {
    if (!s) return;
    std::free(s->results);
    std::free(s);
}
