// json: values, the reader of the relaxed JSON dialect (comments, bare
// property names, trailing commas), the compact printer and the typed
// property readers.
//
// Values are passed by value. Errors travel as values of kind
// JSON_KIND_ERROR holding a message. A value owns its heap block; storing a
// value into a container hands it over; look-ups return borrowed copies that
// must not be freed. Free a tree (or an error value) with json_free.
//
// Numbers are read as strtod reads them and doubles printed with "%0.15g",
// both in the "C" numeric locale whatever locale the process has set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "toolbox.h"

enum json_kind : uint32_t {
    JSON_KIND_STRING = 0,
    JSON_KIND_INT = 1,
    JSON_KIND_DOUBLE = 2,
    JSON_KIND_BOOL = 3,
    JSON_KIND_NULL = 4,
    JSON_KIND_UNDEFINED = 5,  // "no value": failed look-up, reader success
    JSON_KIND_ERROR = 6,
    JSON_KIND_OBJECT = 7,
    JSON_KIND_ARRAY = 8,
};

// One heap block: uint32 length, the bytes, a 0 byte. The bytes may hold 0
// bytes (from \u0000). Use json_string_chars / json_string_chars_len.
struct json_string;
struct json_object;
struct json_array;

struct json_value {
    uint32_t kind;  // a json_kind code
    union {
        int32_t i;          // JSON_KIND_INT
        double d;           // JSON_KIND_DOUBLE
        int32_t b;          // JSON_KIND_BOOL: 0 or 1
        json_string* str;   // JSON_KIND_STRING, JSON_KIND_ERROR
        json_object* obj;   // JSON_KIND_OBJECT
        json_array* arr;    // JSON_KIND_ARRAY
        uint64_t bits;
    };
};
static_assert(sizeof(json_value) == 16);

struct json_property {
    json_value name;   // JSON_KIND_STRING
    json_value value;
};

// Properties in insertion order, names unique.
struct json_object {
    int32_t count;
    int32_t capacity;
    json_property* props;
};

struct json_array {
    int32_t count;
    int32_t capacity;
    json_value* items;
};

// Deepest nesting of objects and arrays the reader accepts; deeper input is
// the error "nesting too deep".
constexpr int JSON_MAX_DEPTH = 512;

// ---------------------------------------------------------------------------
// Plain values (no heap block).
inline json_value json_make_int(int32_t v) { json_value r{}; r.kind = JSON_KIND_INT; r.i = v; return r; }
inline json_value json_make_double(double v) { json_value r{}; r.kind = JSON_KIND_DOUBLE; r.d = v; return r; }
inline json_value json_make_bool(int v) { json_value r{}; r.kind = JSON_KIND_BOOL; r.b = v ? 1 : 0; return r; }
inline json_value json_make_null() { json_value r{}; r.kind = JSON_KIND_NULL; return r; }
inline json_value json_make_undefined() { json_value r{}; r.kind = JSON_KIND_UNDEFINED; return r; }
inline bool json_is_error(json_value v) { return v.kind == JSON_KIND_ERROR; }
inline bool json_is_undefined(json_value v) { return v.kind == JSON_KIND_UNDEFINED; }

// ---------------------------------------------------------------------------
// Reading.
json_value json_parse(const char* text);
// As json_parse; on an error *error_offset (when given) receives the byte
// offset in text at which the fault was found.
json_value json_parse_at(const char* text, size_t* error_offset);
// Parses the byte range (copied into a terminated block first).
json_value json_parse_len(const char* p, size_t len);

// ---------------------------------------------------------------------------
// Access (borrowed results).
json_value json_get_property(json_value obj, const char* name);
int json_property_count(json_value obj);  // -1 for a non-object
// index-th property value; name and length through the outs (either may be
// NULL). Past the count: *name = NULL and undefined. Non-object: undefined.
json_value json_property_at(json_value obj, uint32_t index, const char** name, size_t* name_len);
json_value json_array_item(json_value arr, uint32_t index);
int json_array_length(json_value arr);  // -1 for a non-array
const char* json_string_chars(json_value v);  // terminated bytes, NULL if not a string
const char* json_string_chars_len(json_value v, size_t* len);  // NULL and 0 if not a string
const char* json_error_message(json_value v);  // NULL if not an error
double json_to_double(json_value v);   // int converted, double as is, else 0
int64_t json_to_int64(json_value v);   // int widened, double truncated (saturated), else 0

// ---------------------------------------------------------------------------
// Construction and ownership.
json_value json_make_string_len(const char* p, size_t len);
json_value json_make_string(const char* s);
// Error value with a printf-formatted message cut to 255 bytes.
json_value json_make_error(const char* fmt, ...) ZQ_PRINTF(1, 2);
json_value json_make_object();
json_value json_make_array();
void json_free(json_value v);
// 0: replaces the value of an existing property in place (old value freed) or
// appends a property with a copy of the name. -1 for a non-object (the value
// then stays with the caller).
int json_set_property(json_value obj, const char* name, json_value v);
// 0: index < count replaces (old freed), index == count appends. -1 otherwise
// (value stays with the caller).
int json_array_set(json_value arr, uint32_t index, json_value v);

// ---------------------------------------------------------------------------
// Printing: compact text, no blanks.
void json_print(byte_buf* b, json_value v);
void json_print_string(byte_buf* b, const char* p, size_t len);
// New terminated heap block (free with free()); *len (optional) without the 0.
char* json_to_text(json_value v, size_t* len);

// ---------------------------------------------------------------------------
// Typed property readers. Each returns JSON_KIND_UNDEFINED on success (out
// written) or an error value (to be freed with json_free). A property holding
// undefined counts as missing; null is a wrong kind for every reader.
json_value json_read_string(const char** out, json_value obj, const char* name);
json_value json_read_string_opt(const char** out, json_value obj, const char* name, const char* def);
json_value json_read_bool_opt(int* out, json_value obj, const char* name, int def);
json_value json_read_int(int* out, json_value obj, const char* name, int min, int max);
json_value json_read_int_opt(int* out, json_value obj, const char* name, int min, int max, int def);
json_value json_read_double_opt(double* out, json_value obj, const char* name, double def);
json_value json_read_float_opt(float* out, json_value obj, const char* name, float def);
// After def: pairs (const char* name, int value), ended by a (const char*)nullptr name.
json_value json_read_enum_opt(int* out, json_value obj, const char* name, int def, ...);
