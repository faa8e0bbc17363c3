// json: values, reader, printer and typed property readers.
#include "json.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <locale.h>

// Numbers are read and written in the "C" numeric locale whatever the
// process's locale is ('.' as the decimal point).
static locale_t c_numeric_locale() {
    // Made on first use and kept for the life of the process; threads can share it, as a local
    // static is initialised only once.
    static const locale_t loc = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0);
    return loc;
}

// ---------------------------------------------------------------------------
// Strings: one block of a uint32 length, the bytes and a 0 byte.

struct json_string {
    // Bytes without the closing 0. A string may hold 0 bytes of its own, so this and not strlen
    // gives its length.
    uint32_t len;
};

static char* jstr_bytes(json_string* s) {
    return reinterpret_cast<char*>(s) + sizeof(uint32_t);
}

static json_string* jstr_new(const char* p, size_t len) {
    // The length must fit the uint32 field, and the four length bytes, the text and the closing 0
    // together must not overflow a 32-bit size_t.
    if (len > UINT32_MAX - sizeof(uint32_t) - 1) {
        exit_out_of_memory(nullptr);
    }
    auto* s = static_cast<json_string*>(realloc_or_exit(nullptr, sizeof(uint32_t) + len + 1));
    s->len = (uint32_t)len;
    // p may be null when len is 0, which memcpy does not allow.
    if (len) std::memcpy(jstr_bytes(s), p, len);
    jstr_bytes(s)[len] = '\0';
    return s;
}

// Lengths are compared first, so a name does not match its own prefix and memcmp stays within
// both.
static bool jstr_equals(json_string* s, const char* name, size_t len) {
    return s->len == len && std::memcmp(jstr_bytes(s), name, len) == 0;
}

json_value json_make_string_len(const char* p, size_t len) {
    json_value v{};
    v.kind = JSON_KIND_STRING;
    v.str = jstr_new(p, len);
    return v;
}

json_value json_make_string(const char* s) {
    return json_make_string_len(s, std::strlen(s));
}

static json_value make_error_v(const char* fmt, va_list ap) {
    char msg[256];
    int n = std::vsnprintf(msg, sizeof msg, fmt, ap);
    if (n < 0) n = 0;
    // vsnprintf returns the length of the untruncated text: a 300-character message gives 300,
    // while msg holds 255 characters and the closing 0.
    if (n > 255) n = 255;
    json_value v{};
    v.kind = JSON_KIND_ERROR;
    v.str = jstr_new(msg, (size_t)n);
    return v;
}

json_value json_make_error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    json_value v = make_error_v(fmt, ap);
    va_end(ap);
    return v;
}

json_value json_make_object() {
    json_value v{};
    v.kind = JSON_KIND_OBJECT;
    v.obj = static_cast<json_object*>(alloc_zeroed(sizeof(json_object)));
    return v;
}

json_value json_make_array() {
    json_value v{};
    v.kind = JSON_KIND_ARRAY;
    v.arr = static_cast<json_array*>(alloc_zeroed(sizeof(json_array)));
    return v;
}

// Room for one more element by the shared growth rule; counts stay int32.
template <typename T>
static void grow_for_one(T*& items, int32_t count, int32_t& capacity) {
    if (count < capacity) return;
    if (count == INT32_MAX) {
        exit_out_of_memory(nullptr);
    }
    uint64_t cap = grow_capacity((uint64_t)capacity, (uint64_t)count + 1);
    if (cap > INT32_MAX) cap = INT32_MAX;
    items = static_cast<T*>(realloc_or_exit(items, mul_size_or_exit((size_t)cap, sizeof(T))));
    capacity = (int32_t)cap;
}

// Frees a whole tree by recursion. Values are passed as copies, so other copies of the same
// string, object or array handle dangle afterwards.
void json_free(json_value v) {
    switch (v.kind) {
    case JSON_KIND_STRING:
    case JSON_KIND_ERROR:
        std::free(v.str);
        break;
    case JSON_KIND_INT:
    case JSON_KIND_DOUBLE:
    case JSON_KIND_BOOL:
    case JSON_KIND_NULL:
    case JSON_KIND_UNDEFINED:
        break;
    case JSON_KIND_OBJECT: {
        json_object* o = v.obj;
        for (int32_t i = 0; i < o->count; i++) {
            json_free(o->props[i].name);
            json_free(o->props[i].value);
        }
        std::free(o->props);
        std::free(o);
        break;
    }
    case JSON_KIND_ARRAY: {
        json_array* a = v.arr;
        for (int32_t i = 0; i < a->count; i++) json_free(a->items[i]);
        std::free(a->items);
        std::free(a);
        break;
    }
    default:
        zq_assert_fail("v.kind <= JSON_KIND_ARRAY", __FILE__, __LINE__);
    }
}

// Takes ownership of v. A repeated name keeps its place and gets the new value, so
// {"a":1,"b":2,"a":3} ends with a = 3 ahead of b = 2. The search is linear, which makes building
// an object quadratic in its properties.
static void set_property_len(json_object* o, const char* name, size_t len, json_value v) {
    for (int32_t i = 0; i < o->count; i++) {
        if (jstr_equals(o->props[i].name.str, name, len)) {
            json_free(o->props[i].value);
            o->props[i].value = v;
            return;
        }
    }
    grow_for_one(o->props, o->count, o->capacity);
    o->props[o->count].name = json_make_string_len(name, len);
    o->props[o->count].value = v;
    o->count++;
}

// The name is copied. On -1 nothing is taken over and v is still the caller's to free.
int json_set_property(json_value obj, const char* name, json_value v) {
    if (obj.kind != JSON_KIND_OBJECT) return -1;
    set_property_len(obj.obj, name, std::strlen(name), v);
    return 0;
}

// An index below count frees and replaces the old item, index == count appends, and a larger one
// gives -1, because arrays have no holes. v is taken over only when the result is 0.
int json_array_set(json_value arr, uint32_t index, json_value v) {
    if (arr.kind != JSON_KIND_ARRAY) return -1;
    json_array* a = arr.arr;
    if (index < (uint32_t)a->count) {
        json_free(a->items[index]);
        a->items[index] = v;
        return 0;
    }
    if (index != (uint32_t)a->count) return -1;
    grow_for_one(a->items, a->count, a->capacity);
    a->items[a->count++] = v;
    return 0;
}

// ---------------------------------------------------------------------------
// Access

json_value json_get_property(json_value obj, const char* name) {
    if (obj.kind != JSON_KIND_OBJECT) return json_make_undefined();
    size_t len = std::strlen(name);
    json_object* o = obj.obj;
    for (int32_t i = 0; i < o->count; i++) {
        // The result shares its storage with the object: the caller must not free it, and it is
        // gone once the property is replaced or the object freed.
        if (jstr_equals(o->props[i].name.str, name, len)) return o->props[i].value;
    }
    return json_make_undefined();
}

int json_property_count(json_value obj) {
    return obj.kind == JSON_KIND_OBJECT ? obj.obj->count : -1;
}

// name points into the object's own storage, and name_len is needed for names with 0 bytes inside.
// An index past the end clears both outputs; a non-object leaves them untouched.
json_value json_property_at(json_value obj, uint32_t index, const char** name, size_t* name_len) {
    if (obj.kind != JSON_KIND_OBJECT) return json_make_undefined();
    json_object* o = obj.obj;
    if (index >= (uint32_t)o->count) {
        if (name) *name = nullptr;
        if (name_len) *name_len = 0;
        return json_make_undefined();
    }
    json_string* s = o->props[index].name.str;
    if (name) *name = jstr_bytes(s);
    if (name_len) *name_len = s->len;
    return o->props[index].value;
}

json_value json_array_item(json_value arr, uint32_t index) {
    if (arr.kind != JSON_KIND_ARRAY || index >= (uint32_t)arr.arr->count) return json_make_undefined();
    return arr.arr->items[index];
}

int json_array_length(json_value arr) {
    return arr.kind == JSON_KIND_ARRAY ? arr.arr->count : -1;
}

const char* json_string_chars(json_value v) {
    return v.kind == JSON_KIND_STRING ? jstr_bytes(v.str) : nullptr;
}

const char* json_string_chars_len(json_value v, size_t* len) {
    if (v.kind != JSON_KIND_STRING) {
        if (len) *len = 0;
        return nullptr;
    }
    if (len) *len = v.str->len;
    return jstr_bytes(v.str);
}

const char* json_error_message(json_value v) {
    return v.kind == JSON_KIND_ERROR ? jstr_bytes(v.str) : nullptr;
}

double json_to_double(json_value v) {
    if (v.kind == JSON_KIND_INT) return v.i;
    if (v.kind == JSON_KIND_DOUBLE) return v.d;
    return 0;
}

// Doubles go through double_to_int64_saturated because a plain cast of one outside the int64 range
// is undefined. Kinds that are not numbers give 0.
int64_t json_to_int64(json_value v) {
    if (v.kind == JSON_KIND_INT) return v.i;
    if (v.kind == JSON_KIND_DOUBLE) return double_to_int64_saturated(v.d);
    return 0;
}

// ---------------------------------------------------------------------------
// Reader

namespace {

// Cursor over a zero-terminated text; the readers rely on the terminator instead of a length. The
// first error ends the whole parse, so depth is not counted down on error paths.
struct json_parser {
    const char* text;
    const char* p;         // current position
    const char* err_at;    // where the first error was found
    // Objects and arrays open at the moment, held to JSON_MAX_DEPTH to bound the recursion.
    int depth;
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Unquoted property names follow these two tests, so $id and _a1 need no quotes while 1a does.
bool is_word_start(char c) { return is_alpha(c) || c == '_' || c == '$'; }
bool is_word_char(char c) { return is_word_start(c) || is_digit(c); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr int WORD_MAX = 127;

json_value fail(json_parser& ps, const char* at, const char* fmt, ...) ZQ_PRINTF(3, 4);
json_value fail(json_parser& ps, const char* at, const char* fmt, ...) {
    // Every error of the reader passes through here, which lets json_parse_at rely on err_at being
    // set.
    ps.err_at = at;
    va_list ap;
    va_start(ap, fmt);
    json_value v = make_error_v(fmt, ap);
    va_end(ap);
    return v;
}

void skip_blanks(json_parser& ps) {
    const char* p = ps.p;
    for (;;) {
        if (is_space(*p)) {
            p++;
        } else if (p[0] == '/' && p[1] == '/') {
            p += 2;
            while (*p && *p != '\n') p++;
        } else if (p[0] == '/' && p[1] == '*') {
            // The search starts behind the opening pair, so slash, star, slash does not close
            // itself. An unclosed comment swallows the rest of the text.
            const char* end = std::strstr(p + 2, "*/");
            p = end ? end + 2 : p + std::strlen(p);
        } else {
            break;
        }
    }
    ps.p = p;
}

// Reads a word of at most WORD_MAX characters at ps.p; returns its length, or
// -1 when the word goes on (ps.p is not moved then).
int read_word(json_parser& ps, char* word) {
    int n = 0;
    while (is_word_char(ps.p[n])) {
        if (n == WORD_MAX) {
            // word still gets the first 127 characters for the error message. A word of exactly
            // 127 is accepted, as only a 128th character leads here.
            std::memcpy(word, ps.p, WORD_MAX);
            word[WORD_MAX] = '\0';
            return -1;
        }
        n++;
    }
    std::memcpy(word, ps.p, (size_t)n);
    word[n] = '\0';
    ps.p += n;
    return n;
}

// Four hex digits at p, or -1.
int read_hex4(const char* p) {
    int v = 0;
    for (int i = 0; i < 4; i++) {
        // The terminator is no hex digit, so a text that is cut short ends the loop before
        // anything behind it is read.
        int h = hex_value(p[i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

json_value json_parse_value(json_parser& ps);

// From the opening double quote; on success ps.p moves past the closing one.
json_value json_parse_string_literal(json_parser& ps) {
    const char* open = ps.p;
    const char* p = ps.p + 1;
    byte_buf b;
    byte_buf_init(&b);
    for (;;) {
        // Plain bytes are copied in runs between escapes. Control characters other than newline
        // and 0 are accepted as they stand.
        const char* run = p;
        while (*p && *p != '\n' && *p != '"' && *p != '\\') p++;
        byte_buf_append(&b, run, (size_t)(p - run));
        char c = *p;
        if (c == '\0' || c == '\n') {
            byte_buf_free(&b);
            return fail(ps, p, "unterminated string");
        }
        if (c == '"') break;
        // escape
        const char* esc = p;
        char e = p[1];
        uint32_t cp;
        // An escaped apostrophe is accepted although standard JSON has none. A backslash at the
        // end of the text finds the terminator here and goes to default.
        switch (e) {
        case '"': case '\'': case '/': case '\\': cp = (uint8_t)e; p += 2; break;
        case 'b': cp = 0x08; p += 2; break;
        case 'f': cp = 0x0C; p += 2; break;
        case 'n': cp = 0x0A; p += 2; break;
        case 'r': cp = 0x0D; p += 2; break;
        case 't': cp = 0x09; p += 2; break;
        case 'u': {
            int v = read_hex4(p + 2);
            if (v < 0) {
                byte_buf_free(&b);
                return fail(ps, esc, "expecting 4 hex digits");
            }
            p += 6;
            if (v >= 0xDC00 && v <= 0xDFFF) {
                byte_buf_free(&b);
                return fail(ps, esc, "unexpected low surrogate");
            }
            if (v >= 0xD800 && v <= 0xDBFF) {
                if (p[0] != '\\' || p[1] != 'u') {
                    byte_buf_free(&b);
                    return fail(ps, p, "expecting low surrogate");
                }
                int lo = read_hex4(p + 2);
                if (lo < 0) {
                    byte_buf_free(&b);
                    return fail(ps, p, "expecting 4 hex digits");
                }
                if (lo < 0xDC00 || lo > 0xDFFF) {
                    byte_buf_free(&b);
                    return fail(ps, p, "expecting low surrogate");
                }
                p += 6;
                // Joins the two halves of a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 +
                // 0x200 = 0x1F600.
                v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
            }
            cp = (uint32_t)v;
            break;
        }
        default:
            byte_buf_free(&b);
            return fail(ps, esc, "unknown escape code");
        }
        uint8_t tmp[6];
        byte_buf_append(&b, tmp, (size_t)utf8_encode_char(tmp, cp));
    }
    // Raw bytes were copied unchecked, so the whole string is tested once here. The error points
    // to the opening quote, not to the bad byte.
    if (!utf8_is_valid(b.data, (size_t)b.size)) {
        byte_buf_free(&b);
        return fail(ps, open, "invalid utf-8 byte sequence");
    }
    json_value v = json_make_string_len(reinterpret_cast<const char*>(b.data), (size_t)b.size);
    byte_buf_free(&b);
    ps.p = p + 1;
    return v;
}

json_value parse_number(json_parser& ps) {
    const char* start = ps.p;
    char* end = nullptr;
    // strtod_l takes more than JSON allows, such as 0x10 or leading zeros. An overflow as in 1e999
    // and words such as -inf come back as infinity or NaN and are refused below.
    double d = strtod_l(start, &end, c_numeric_locale());
    if (end == start) return json_make_int(0);  // a lone '-': the context reports it
    if (std::isnan(d) || std::isinf(d)) return fail(ps, start, "invalid number syntax");
    ps.p = end;
    int32_t i;
    // Numbers that convert exactly are kept as int, the others, such as 0.5 or 3000000000, as
    // double.
    if (double_to_int32_exact(d, &i)) return json_make_int(i);
    return json_make_double(d);
}

// obj owns what was read so far, so the error paths after its creation free it. The test for the
// closing brace opens each round, which is why {a:1,} with a trailing comma is accepted but {,} is
// not.
json_value parse_object(json_parser& ps) {
    const char* open = ps.p;
    if (++ps.depth > JSON_MAX_DEPTH) return fail(ps, open, "nesting too deep");
    ps.p++;
    json_value obj = json_make_object();
    for (;;) {
        skip_blanks(ps);
        if (*ps.p == '}') break;
        // property name
        json_value name{};
        // A bare word is kept here while name stays zero-initialised. json_free(name) runs for it
        // as well, so kind 0 has to be one that json_free takes with null contents.
        char word[WORD_MAX + 1];
        const char* name_p;
        size_t name_len;
        if (*ps.p == '"') {
            const char* at = ps.p;
            name = json_parse_string_literal(ps);
            if (name.kind == JSON_KIND_ERROR) {
                json_free(obj);
                return name;
            }
            // Empty names are refused in text, while json_set_property accepts them.
            if (name.str->len == 0) {
                json_free(name);
                json_free(obj);
                return fail(ps, at, "Invalid property name");
            }
            name_p = jstr_bytes(name.str);
            name_len = name.str->len;
        } else if (is_word_start(*ps.p)) {
            const char* at = ps.p;
            int n = read_word(ps, word);
            if (n < 0) {
                json_free(obj);
                return fail(ps, at, "Invalid property name");
            }
            name_p = word;
            name_len = (size_t)n;
        } else {
            json_free(obj);
            return fail(ps, ps.p, "Invalid property name");
        }
        skip_blanks(ps);
        if (*ps.p != ':') {
            json_free(name);
            json_free(obj);
            return fail(ps, ps.p, "':' expected");
        }
        ps.p++;
        json_value v = json_parse_value(ps);
        if (v.kind == JSON_KIND_ERROR) {
            json_free(name);
            json_free(obj);
            return v;
        }
        // The object takes v and copies the name, so name can be freed next. name_p may point into
        // it and must not be used after that.
        set_property_len(obj.obj, name_p, name_len, v);
        json_free(name);
        skip_blanks(ps);
        if (*ps.p == ',') {
            ps.p++;
        } else if (*ps.p != '}') {
            json_free(obj);
            return fail(ps, ps.p, "expecting ',' or '}'");
        }
    }
    ps.p++;
    ps.depth--;
    return obj;
}

// Works like parse_object: [1,] is accepted, while [,] fails because a comma cannot start a value.
json_value parse_array(json_parser& ps) {
    const char* open = ps.p;
    if (++ps.depth > JSON_MAX_DEPTH) return fail(ps, open, "nesting too deep");
    ps.p++;
    json_value arr = json_make_array();
    for (;;) {
        skip_blanks(ps);
        if (*ps.p == ']') break;
        json_value v = json_parse_value(ps);
        if (v.kind == JSON_KIND_ERROR) {
            json_free(arr);
            return v;
        }
        json_array* a = arr.arr;
        grow_for_one(a->items, a->count, a->capacity);
        a->items[a->count++] = v;
        skip_blanks(ps);
        if (*ps.p == ',') {
            ps.p++;
        } else if (*ps.p != ']') {
            json_free(arr);
            return fail(ps, ps.p, "expecting ',' or ']'");
        }
    }
    ps.p++;
    ps.depth--;
    return arr;
}

// One value at ps.p (blanks first); on success ps.p moves past it.
json_value json_parse_value(json_parser& ps) {
    skip_blanks(ps);
    char c = *ps.p;
    if (c == '\0') return fail(ps, ps.p, "unexpected end of file");
    // parse_object and parse_array come back to this function for their members, so the recursion
    // goes as deep as the nesting.
    if (is_digit(c) || c == '-') return parse_number(ps);
    if (c == '"') return json_parse_string_literal(ps);
    if (c == '{') return parse_object(ps);
    if (c == '[') return parse_array(ps);
    if (is_word_start(c)) {
        const char* at = ps.p;
        char word[WORD_MAX + 1];
        int n = read_word(ps, word);
        if (n >= 0) {
            // Words are case-sensitive, and the NaN, Infinity and undefined that json_print can
            // write are not read back.
            if (std::strcmp(word, "null") == 0) return json_make_null();
            if (std::strcmp(word, "true") == 0) return json_make_bool(1);
            if (std::strcmp(word, "false") == 0) return json_make_bool(0);
        }
        return fail(ps, at, "unknown identifier: '%s'", word);
    }
    return fail(ps, ps.p, "unexpected character");
}

}  // namespace

json_value json_parse_at(const char* text, size_t* error_offset) {
    json_parser ps{text, text, nullptr, 0};
    json_value v = json_parse_value(ps);
    if (v.kind != JSON_KIND_ERROR) {
        skip_blanks(ps);
        // Only blanks and comments may follow the value, so the text 1 2 is an error at offset 2.
        // The value already read is freed before v is replaced.
        if (*ps.p != '\0') {
            json_free(v);
            v = fail(ps, ps.p, "unexpected characters at the end");
        }
    }
    // Written only on error; after success the caller's variable keeps its old value.
    if (v.kind == JSON_KIND_ERROR && error_offset) *error_offset = (size_t)(ps.err_at - text);
    return v;
}

json_value json_parse(const char* text) {
    return json_parse_at(text, nullptr);
}

// The copy supplies the terminator the reader needs. Parsed strings have their own storage, so the
// copy can go at once. A 0 byte within len ends the text early.
json_value json_parse_len(const char* p, size_t len) {
    char* copy = mem_clone_terminated(p, len);
    json_value v = json_parse(copy);
    std::free(copy);
    return v;
}

// ---------------------------------------------------------------------------
// Printer

void json_print_string(byte_buf* b, const char* p, size_t len) {
    byte_buf_append_byte(b, '"');
    size_t run = 0;
    for (size_t i = 0; i < len; i++) {
        // Unsigned, so the bytes of UTF-8 sequences, 0x80 and up, pass as plain text instead of
        // comparing below 0x20.
        uint8_t c = (uint8_t)p[i];
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        byte_buf_append(b, p + run, i - run);
        run = i + 1;
        char esc = 0;
        switch (c) {
        case '"': esc = '"'; break;
        case '\\': esc = '\\'; break;
        case 0x08: esc = 'b'; break;
        case 0x09: esc = 't'; break;
        case 0x0A: esc = 'n'; break;
        case 0x0C: esc = 'f'; break;
        case 0x0D: esc = 'r'; break;
        default: break;
        }
        if (esc) {
            const char two[2] = {'\\', esc};
            byte_buf_append(b, two, 2);
        } else {
            // Control characters without a short form: 0x01 is written as a backslash and u0001.
            byte_buf_printf(b, "\\u%04x", c);
        }
    }
    byte_buf_append(b, p + run, len - run);
    byte_buf_append_byte(b, '"');
}

void json_print(byte_buf* b, json_value v) {
    switch (v.kind) {
    case JSON_KIND_STRING:
        json_print_string(b, jstr_bytes(v.str), v.str->len);
        break;
    case JSON_KIND_INT:
        byte_buf_printf(b, "%d", v.i);
        break;
    case JSON_KIND_DOUBLE:
        if (std::isnan(v.d)) {
            byte_buf_append_str(b, "NaN");
        } else if (std::isinf(v.d)) {
            byte_buf_append_str(b, v.d < 0 ? "-Infinity" : "Infinity");
        } else {
            char tmp[32];
            // uselocale changes the calling thread only, and the old locale is put back at once.
            // Fifteen significant digits print 0.1 as 0.1 but round longer values: 1/3 gives
            // 0.333333333333333.
            locale_t old = uselocale(c_numeric_locale());
            std::snprintf(tmp, sizeof tmp, "%0.15g", v.d);
            uselocale(old);
            byte_buf_append_str(b, tmp);
        }
        break;
    case JSON_KIND_BOOL:
        byte_buf_append_str(b, v.b ? "true" : "false");
        break;
    case JSON_KIND_NULL:
        byte_buf_append_str(b, "null");
        break;
    case JSON_KIND_UNDEFINED:
        byte_buf_append_str(b, "undefined");
        break;
    case JSON_KIND_ERROR:
        byte_buf_append_str(b, "error");
        break;
    case JSON_KIND_OBJECT: {
        json_object* o = v.obj;
        byte_buf_append_byte(b, '{');
        for (int32_t i = 0; i < o->count; i++) {
            if (i) byte_buf_append_byte(b, ',');
            // Names are string values, so they get quotes and escapes here even if they were read
            // as bare words.
            json_print(b, o->props[i].name);
            byte_buf_append_byte(b, ':');
            json_print(b, o->props[i].value);
        }
        byte_buf_append_byte(b, '}');
        break;
    }
    case JSON_KIND_ARRAY: {
        json_array* a = v.arr;
        byte_buf_append_byte(b, '[');
        for (int32_t i = 0; i < a->count; i++) {
            if (i) byte_buf_append_byte(b, ',');
            json_print(b, a->items[i]);
        }
        byte_buf_append_byte(b, ']');
        break;
    }
    default:
        zq_assert_fail("v.kind <= JSON_KIND_ARRAY", __FILE__, __LINE__);
    }
}

char* json_to_text(json_value v, size_t* len) {
    byte_buf b;
    byte_buf_init(&b);
    json_print(&b, v);
    // Taken before the closing 0 is added, so len leaves it out. The caller releases the text with
    // free.
    if (len) *len = (size_t)b.size;
    byte_buf_append_byte(&b, 0);
    return reinterpret_cast<char*>(b.data);
}

// ---------------------------------------------------------------------------
// Typed property readers

static bool missing(json_value v) {
    // A property holding null is present, so the readers below report a wrong type for it instead
    // of using the default.
    return v.kind == JSON_KIND_UNDEFINED;
}

// The typed readers return undefined on success and otherwise an error value, which owns its
// message and has to be freed. The string stays the object's and lives no longer than its
// property.
json_value json_read_string(const char** out, json_value obj, const char* name) {
    if (obj.kind != JSON_KIND_OBJECT) return json_make_error("object expected");
    json_value v = json_get_property(obj, name);
    if (v.kind != JSON_KIND_STRING) return json_make_error("%s: string expected", name);
    *out = jstr_bytes(v.str);
    return json_make_undefined();
}

json_value json_read_string_opt(const char** out, json_value obj, const char* name, const char* def) {
    if (obj.kind != JSON_KIND_OBJECT) return json_make_error("object expected");
    json_value v = json_get_property(obj, name);
    // The def pointer is passed on uncopied, so its text must live as long as the result is used.
    if (missing(v)) {
        *out = def;
    } else if (v.kind == JSON_KIND_STRING) {
        *out = jstr_bytes(v.str);
    } else {
        return json_make_error("%s: string expected", name);
    }
    return json_make_undefined();
}

json_value json_read_bool_opt(int* out, json_value obj, const char* name, int def) {
    if (obj.kind != JSON_KIND_OBJECT) return json_make_error("object expected");
    json_value v = json_get_property(obj, name);
    if (missing(v)) {
        *out = def;
    } else if (v.kind == JSON_KIND_BOOL) {
        *out = v.b;
    } else {
        return json_make_error("%s: boolean expected", name);
    }
    return json_make_undefined();
}

// The integer rule shared by the two integer readers, for a present value.
static json_value read_int_value(int* out, json_value v, const char* name, int min, int max) {
    if (v.kind != JSON_KIND_INT && v.kind != JSON_KIND_DOUBLE)
        return json_make_error("%s: integer expected", name);
    // An int32 is exact as a double, so both kinds can share one check; 3.5 fails it.
    double d = v.kind == JSON_KIND_INT ? (double)v.i : v.d;
    int32_t i;
    if (!double_to_int32_exact(d, &i)) return json_make_error("integer expected");
    // Both bounds are inclusive, and out is written only after the value has passed them.
    if (i < min || i > max) return json_make_error("value not in range: [%d:%d]\n", min, max);
    *out = i;
    return json_make_undefined();
}

json_value json_read_int(int* out, json_value obj, const char* name, int min, int max) {
    if (obj.kind != JSON_KIND_OBJECT) return json_make_error("object expected");
    json_value v = json_get_property(obj, name);
    if (missing(v)) return json_make_error("%s: integer expected", name);
    return read_int_value(out, v, name, min, max);
}

// def is not checked against min and max, so it can mark a missing property with a value outside
// them, such as -1 for a range of 0 to 10.
json_value json_read_int_opt(int* out, json_value obj, const char* name, int min, int max, int def) {
    if (obj.kind != JSON_KIND_OBJECT) return json_make_error("object expected");
    json_value v = json_get_property(obj, name);
    if (missing(v)) {
        *out = def;
        return json_make_undefined();
    }
    return read_int_value(out, v, name, min, max);
}

// Unlike the integer readers this one also writes out on failure, setting it to 0.
json_value json_read_double_opt(double* out, json_value obj, const char* name, double def) {
    if (obj.kind != JSON_KIND_OBJECT) {
        *out = 0;
        return json_make_error("object expected");
    }
    json_value v = json_get_property(obj, name);
    if (missing(v)) {
        *out = def;
    } else if (v.kind == JSON_KIND_INT) {
        *out = v.i;
    } else if (v.kind == JSON_KIND_DOUBLE) {
        *out = v.d;
    } else {
        *out = 0;
        return json_make_error("%s: number expected", name);
    }
    return json_make_undefined();
}

json_value json_read_float_opt(float* out, json_value obj, const char* name, float def) {
    double d = 0;
    // A float goes to double and back unchanged, so def arrives as given.
    json_value err = json_read_double_opt(&d, obj, name, def);
    *out = err.kind == JSON_KIND_UNDEFINED ? (float)d : 0.0f;
    return err;
}

// The variable arguments are pairs of const char* and int, closed by a null const char*; without
// that end marker the loop would read past the arguments. The first equal name wins, and def need
// not be among the listed values.
json_value json_read_enum_opt(int* out, json_value obj, const char* name, int def, ...) {
    if (obj.kind != JSON_KIND_OBJECT) return json_make_error("object expected");
    json_value v = json_get_property(obj, name);
    if (missing(v)) {
        *out = def;
        return json_make_undefined();
    }
    if (v.kind != JSON_KIND_STRING) return json_make_error("%s: string expected", name);
    va_list ap;
    va_start(ap, def);
    for (;;) {
        const char* choice = va_arg(ap, const char*);
        if (!choice) break;
        // Fetched before the comparison even if the name does not match, because the next round
        // has to start at a name.
        int value = va_arg(ap, int);
        if (jstr_equals(v.str, choice, std::strlen(choice))) {
            va_end(ap);
            *out = value;
            return json_make_undefined();
        }
    }
    va_end(ap);
    return json_make_error("%s: invalid enumeration value", name);
}
