// gguf2wz: llama-architecture GGUF models to our model files.
//
// GGUF (all integers little-endian): "GGUF", u32 version (2 or 3), u64
// tensor count, u64 metadata count; metadata entries (string key, u32 value
// type, value); tensor infos (string name, u32 dimension count, u64
// dimensions innermost first, u32 element type, u64 data offset); the data
// section at the end of the infos rounded up to general.alignment (32 when
// absent). Strings are a u64 byte length and the bytes.
//
// A GGUF weight matrix has its input size innermost, ours its output size
// (dimension 0 = outputs), so every matrix is transposed; the token
// embedding has d_model innermost in both. The query and key rows are kept
// in their order: GGUF llama files rotate adjacent element pairs, as our
// llama evaluation does.
#include "gguf2wz.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "gpt2_tokenizer.h"
#include "json.h"
#include "output_file.h"
#include "wz.h"

// Converts a llama GGUF file to a model file and refuses what it cannot carry over. parse()
// indexes the header, locate_data() checks tensor types and extents, and make_plan() derives the
// output tensors, the JSON configuration and the vocabulary. gguf_to_model() finishes the plan
// before opening the output, then copies tensor by tensor; gguf_check() runs the same checks on
// bytes in memory and writes nothing. Problems travel as import_error and leave both functions as
// text, empty on success. The plan points into the gguf_file, which points into the header bytes,
// so all three must stay alive together.
static_assert(std::endian::native == std::endian::little, "GGUF data is little-endian");

namespace {

// The base of every refusal here. Its wording matters in one place: parse_header() takes a message
// starting with "truncated file" as a request for more header bytes.
struct import_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure to read the input's tensor data (the file cut short or
// unreadable while it is converted): reported with the input's name.
struct input_error : import_error {
    using import_error::import_error;
};

// Control bytes of a text from the file, as \xNN.
std::string escape_controls(std::string_view p) {
    std::string out;
    for (unsigned char c : p) {
        // The loop variable is unsigned, so UTF-8 bytes from 0x80 up do not compare as negative
        // and pass unchanged. A line feed becomes the four characters \x0A.
        if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += (char)c;
        }
    }
    return out;
}

// Texts from the file in the message are shown with escape_controls().
[[noreturn]] void fail(const std::string& message) { throw import_error(escape_controls(message)); }

// Metadata value types.
enum : uint32_t {
    // These are the codes stored in the file, so the values are fixed. is_integer_type() also
    // relies on the integers of up to 32 bits being 0 to 5.
    KV_U8 = 0, KV_I8 = 1, KV_U16 = 2, KV_I16 = 3, KV_U32 = 4, KV_I32 = 5, KV_F32 = 6,
    KV_BOOL = 7, KV_STRING = 8, KV_ARRAY = 9, KV_U64 = 10, KV_I64 = 11, KV_F64 = 12,
};

// Tensor element types this importer reads.
enum : uint32_t { GGUF_F32 = 0, GGUF_F16 = 1, GGUF_BF16 = 30 };

// Used for messages only; a code without an entry is shown as its number.
std::string element_type_name(uint32_t type) {
    static const std::map<uint32_t, const char*> names = {
        {0, "f32"},   {1, "f16"},   {2, "q4_0"},  {3, "q4_1"},  {6, "q5_0"},  {7, "q5_1"},
        {8, "q8_0"},  {9, "q8_1"},  {10, "q2_k"}, {11, "q3_k"}, {12, "q4_k"}, {13, "q5_k"},
        {14, "q6_k"}, {15, "q8_k"}, {24, "i8"},   {25, "i16"},  {26, "i32"},  {27, "i64"},
        {28, "f64"},  {30, "bf16"},
    };
    auto it = names.find(type);
    return it != names.end() ? it->second : std::to_string(type);
}

size_t element_size(uint32_t type) {
    switch (type) {
    case GGUF_F32: return 4;
    case GGUF_F16:
    case GGUF_BF16: return 2;
    // Zero means the type cannot be imported, which locate_data() turns into an error before any
    // size is computed.
    default: return 0;
    }
}

// Zero marks strings, arrays and unknown codes; the callers use it to tell fixed-size values from
// the rest.
size_t scalar_size(uint32_t type) {
    switch (type) {
    case KV_U8: case KV_I8: case KV_BOOL: return 1;
    case KV_U16: case KV_I16: return 2;
    case KV_U32: case KV_I32: case KV_F32: return 4;
    case KV_U64: case KV_I64: case KV_F64: return 8;
    default: return 0;
    }
}

bool is_integer_type(uint32_t type) {
    // Codes 0 to 5 are the integers up to 32 bits. Bool is left out, so a bool does not pass for a
    // count.
    return type <= KV_I32 || type == KV_U64 || type == KV_I64;
}

// A bounds-checked cursor over bytes it does not own. at_ never passes n_, so n_ - at_ cannot
// wrap; views it returns stay valid only as long as those bytes do.
class reader {
public:
    reader(const uint8_t* data, size_t size, size_t at = 0) : p_(data), n_(size), at_(at) {}
    size_t pos() const { return at_; }

    const uint8_t* take(uint64_t k, const char* what) {
        // Comparing with what is left, rather than adding k to at_, keeps a length near 2^64 from
        // wrapping past the check.
        if (k > n_ - at_) fail(std::string("truncated file (") + what + ")");
        const uint8_t* r = p_ + at_;
        at_ += (size_t)k;
        return r;
    }
    uint64_t uint(size_t bytes, const char* what) {
        const uint8_t* q = take(bytes, what);
        uint64_t v = 0;
        // The last byte is the most significant, so the loop runs backwards: bytes 34 12 (hex)
        // give 0x12, then 0x1234.
        for (size_t i = bytes; i-- > 0;) v = v << 8 | q[i];
        return v;
    }
    uint32_t u32(const char* what) { return (uint32_t)uint(4, what); }
    uint64_t u64(const char* what) { return uint(8, what); }
    // The result is a view into the file's bytes without a terminator, and it may hold any byte,
    // including NUL.
    std::string_view str(const char* what) {
        const uint64_t len = u64(what);
        return {(const char*)take(len, what), (size_t)len};
    }
    // Skips one metadata value of the given type.
    void skip(uint32_t type, int depth) {
        if (type == KV_STRING) {
            str("metadata");
        } else if (type == KV_ARRAY) {
            // A value directly under a key has depth 0, so arrays at depths 0 to 3 pass and a
            // fifth level is refused. This bounds the recursion whatever the file says.
            if (depth > 3) fail("metadata arrays nested too deeply");
            const uint32_t elem = u32("metadata");
            const uint64_t count = u64("metadata");
            if (const size_t size = scalar_size(elem)) {
                // Dividing avoids overflow in count * size: 2^61 elements of 8 bytes would
                // multiply to 0 and pass.
                if (count > (n_ - at_) / size) fail("truncated file (metadata)");
                take(count * size, "metadata");
            } else if (elem == KV_STRING || elem == KV_ARRAY) {
                // Each element takes at least 8 bytes; no huge loop on bad counts.
                if (count > (n_ - at_) / 8) fail("truncated file (metadata)");
                // Strings and inner arrays have no fixed size, so each must be walked to find
                // where the value ends.
                for (uint64_t i = 0; i < count; i++) skip(elem, depth + 1);
            } else {
                fail("unknown metadata value type " + std::to_string(elem));
            }
        } else if (const size_t size = scalar_size(type)) {
            take(size, "metadata");
        } else {
            fail("unknown metadata value type " + std::to_string(type));
        }
    }

private:
    const uint8_t* p_;
    size_t n_, at_;
};

// Values are not decoded while parsing. A getter starts a new reader at pos, and since skip() has
// already walked the value there, that later read stays within the bytes.
struct gguf_kv {
    uint32_t type;
    size_t pos;  // of the value
};

struct gguf_tensor {
    std::string name;
    std::vector<uint64_t> dims;  // innermost first
    uint32_t type = 0;
    // Relative to the data section, as stored in the file; locate_data() adds the start of the
    // section to get pos.
    uint64_t offset = 0;
    uint64_t pos = 0;  // of the data in the file
    // Set when make_plan() looks the tensor up by name; a tensor still unset at the end is
    // refused.
    bool used = false;
};

// Borrows data, which must outlive this object and every string_view taken from it. Map nodes do
// not move, so pointers to tensors stay valid while the map lives.
struct gguf_file {
    const uint8_t* data = nullptr;  // the bytes of the file from its start
    size_t size = 0;                // held in data: the header, or all
    // The limit for tensor data. It exceeds size when only the header is in memory, so parse()
    // sets both alike and parse_header() then puts in the real file size.
    uint64_t file_size = 0;
    std::map<std::string, gguf_kv, std::less<>> meta;
    std::map<std::string, gguf_tensor, std::less<>> tensors;
    uint64_t data_start = 0;  // of the data section

    const gguf_kv* find(std::string_view key) const {
        auto it = meta.find(key);
        return it == meta.end() ? nullptr : &it->second;
    }

    // A scalar number (integer, float or bool) as a double, exactly for
    // integers up to 2^53.
    static double scalar(reader& r, uint32_t type) {
        // Moves the value's sign bit to the top and shifts back arithmetically: 0xFF with 8 bits
        // becomes -1.
        auto sign = [](uint64_t v, int bits) { return (int64_t)(v << (64 - bits)) >> (64 - bits); };
        switch (type) {
        case KV_U8: case KV_BOOL: return (double)r.uint(1, "metadata");
        case KV_I8: return (double)sign(r.uint(1, "metadata"), 8);
        case KV_U16: return (double)r.uint(2, "metadata");
        case KV_I16: return (double)sign(r.uint(2, "metadata"), 16);
        case KV_U32: return (double)r.uint(4, "metadata");
        case KV_I32: return (double)sign(r.uint(4, "metadata"), 32);
        case KV_U64: return (double)r.u64("metadata");
        case KV_I64: return (double)(int64_t)r.u64("metadata");
        case KV_F32: return (double)std::bit_cast<float>(r.u32("metadata"));
        case KV_F64: return std::bit_cast<double>(r.u64("metadata"));
        default: fail("metadata value type " + std::to_string(type) + " is not a number");
        }
    }

    // An integer key in [lo, hi]; `def` when absent (-1: required).
    int64_t integer(std::string_view key, int64_t lo, int64_t hi, int64_t def = -1) const {
        const gguf_kv* kv = find(key);
        if (!kv) {
            // A negative default stands for a required key, so an optional key cannot have a
            // negative default.
            if (def < 0) fail("missing metadata key " + std::string(key));
            return def;
        }
        if (!is_integer_type(kv->type)) fail("metadata key " + std::string(key) + " is not an integer");
        reader r(data, size, kv->pos);
        const double v = scalar(r, kv->type);
        // The bounds passed in this importer stay within 2^31, far below 2^53, so rounding a huge
        // 64-bit value to double cannot bring it into range. The cast after the check is exact.
        if (!(v >= (double)lo && v <= (double)hi))
            fail("metadata key " + std::string(key) + " is " + std::to_string((int64_t)v) +
                 ", outside [" + std::to_string(lo) + ", " + std::to_string(hi) + "]");
        return (int64_t)v;
    }

    // A number key (integer or float); `def` when absent.
    double number(std::string_view key, double def) const {
        const gguf_kv* kv = find(key);
        if (!kv) return def;
        // scalar() would accept a bool, so it has to be refused here.
        if (kv->type == KV_STRING || kv->type == KV_ARRAY || kv->type == KV_BOOL)
            fail("metadata key " + std::string(key) + " is not a number");
        reader r(data, size, kv->pos);
        const double v = scalar(r, kv->type);
        // Float metadata can hold NaN or infinity; callers then only need to check the range of a
        // finite value.
        if (!std::isfinite(v)) fail("metadata key " + std::string(key) + " is not finite");
        return v;
    }

    // A string key; `def` when absent (null: required).
    std::string_view string(std::string_view key, const char* def = nullptr) const {
        const gguf_kv* kv = find(key);
        if (!kv) {
            if (!def) fail("missing metadata key " + std::string(key));
            return def;
        }
        if (kv->type != KV_STRING) fail("metadata key " + std::string(key) + " is not a string");
        // The returned view points into the header bytes, not into a copy.
        reader r(data, size, kv->pos);
        return r.str("metadata");
    }

    // An array key: its element type and count, with a reader at the first
    // element.
    reader array(std::string_view key, uint32_t* elem, uint64_t* count) const {
        const gguf_kv* kv = find(key);
        if (!kv) fail("missing metadata key " + std::string(key));
        if (kv->type != KV_ARRAY) fail("metadata key " + std::string(key) + " is not an array");
        reader r(data, size, kv->pos);
        *elem = r.u32("metadata");
        *count = r.u64("metadata");
        // The reader is returned by value, standing just behind the element type and count, so the
        // caller reads count elements from it in order.
        return r;
    }

    std::vector<std::string_view> strings(std::string_view key) const {
        uint32_t elem;
        uint64_t count;
        reader r = array(key, &elem, &count);
        if (elem != KV_STRING) fail("metadata key " + std::string(key) + " is not an array of strings");
        std::vector<std::string_view> out;
        // skip() has checked the count against the bytes present, so this loop is bounded by the
        // size of the header.
        for (uint64_t i = 0; i < count; i++) out.push_back(r.str("metadata"));
        return out;
    }

    std::vector<double> numbers(std::string_view key) const {
        uint32_t elem;
        uint64_t count;
        reader r = array(key, &elem, &count);
        // A zero size rules out strings and nested arrays; bool has a size and needs its own test.
        if (!scalar_size(elem) || elem == KV_BOOL)
            fail("metadata key " + std::string(key) + " is not an array of numbers");
        std::vector<double> out;
        for (uint64_t i = 0; i < count; i++) out.push_back(scalar(r, elem));
        return out;
    }
};

gguf_file parse(const uint8_t* data, size_t size) {
    gguf_file g;
    g.data = data;
    g.size = size;
    g.file_size = size;
    reader r(data, size);
    if (size < 4 || memcmp(data, "GGUF", 4) != 0) fail("not a GGUF file");
    r.take(4, "header");
    const uint32_t version = r.u32("header");
    // A big-endian version read in little-endian order has its low half empty: 3 appears as
    // 0x03000000. Version 0 is excluded so that it gets the ordinary message below.
    if (version != 0 && (version & 0xffff) == 0)
        fail("big-endian GGUF files are not supported");
    if (version != 2 && version != 3)
        fail("GGUF version " + std::to_string(version) + " is not supported (2 or 3 expected)");
    const uint64_t n_tensors = r.u64("header");
    const uint64_t n_meta = r.u64("header");
    // An entry takes at least 12 bytes, a tensor info at least 28.
    if (n_meta > size / 12 || n_tensors > size / 28) fail("truncated file (header counts)");
    for (uint64_t i = 0; i < n_meta; i++) {
        const std::string_view key = r.str("metadata");
        const uint32_t type = r.u32("metadata");
        // Taken before skip() moves on, since the getters need the start of the value.
        const size_t pos = r.pos();
        r.skip(type, 0);
        // emplace keeps the first entry, so without this test a repeated key would be dropped
        // silently.
        if (!g.meta.emplace(std::string(key), gguf_kv{type, pos}).second)
            fail("metadata key " + std::string(key) + " appears twice");
    }
    for (uint64_t i = 0; i < n_tensors; i++) {
        gguf_tensor t;
        t.name = r.str("tensor infos");
        const uint32_t n_dims = r.u32("tensor infos");
        if (n_dims < 1 || n_dims > 4)
            fail("tensor " + t.name + " has " + std::to_string(n_dims) + " dimensions");
        for (uint32_t d = 0; d < n_dims; d++) t.dims.push_back(r.u64("tensor infos"));
        t.type = r.u32("tensor infos");
        t.offset = r.u64("tensor infos");
        // t is moved into the map on the next line, while the message still needs the name.
        const std::string name = t.name;
        if (!g.tensors.emplace(name, std::move(t)).second)
            fail("tensor " + name + " appears twice");
    }
    // The metadata map is complete by now, so the getter works on the half-built object. The lower
    // bound of 1 prevents a division by zero below.
    const uint64_t align = (uint64_t)g.integer("general.alignment", 1, 1 << 20, 32);
    // Rounds up for any alignment, not just powers of two: position 100 with 32 gives 131 / 32 *
    // 32 = 128.
    g.data_start = (r.pos() + align - 1) / align * align;
    return g;
}

// Refuses element types other than f32, f16 and bf16 and finds the data.
void locate_data(gguf_file& g) {
    // The types of all tensors are checked before any extent, so a quantized file is reported by
    // its type and the second loop never meets an element size of 0.
    for (auto& [name, t] : g.tensors) {
        const size_t item = element_size(t.type);
        if (!item)
            fail("tensor " + name + " has element type " + element_type_name(t.type) +
                 "; only f32, f16 and bf16 tensors can be imported");
    }
    for (auto& [name, t] : g.tensors) {
        uint64_t n = 1;
        for (uint64_t d : t.dims) {
            if (d == 0) fail("tensor " + name + " is empty");
            // Keeps n at or below the file size, so the product cannot overflow. An element takes
            // at least two bytes, so more elements than file bytes could not fit anyway.
            if (d > g.file_size / n) fail("truncated file (data of " + name + ")");
            n *= d;
        }
        const uint64_t start = g.data_start, bytes = n * element_size(t.type), size = g.file_size;
        // The order matters: each comparison establishes that the subtraction in the next one does
        // not wrap below zero.
        if (start > size || t.offset > size - start || bytes > size - start - t.offset)
            fail("truncated file (data of " + name + ")");
        t.pos = start + t.offset;
    }
}

// ---- Element conversion and transposition ----

float half_to_float(uint16_t h) {
    // The sign is put back as a bit at the end, so negative zero and negative NaN keep it.
    const uint32_t sign = (uint32_t)(h & 0x8000) << 16;
    // A normal value is (1024 + mant) * 2^(exp - 25). For 0x3C00, exp is 15 and mant 0, giving
    // 1024 * 2^-10 = 1. Exponent 0 holds zero and the subnormals, which have no implied leading
    // bit.
    const int exp = h >> 10 & 31;
    const uint32_t mant = h & 1023;
    float f;
    if (exp == 0)
        f = std::ldexp((float)mant, -24);
    else if (exp == 31)
        f = mant ? NAN : INFINITY;
    else
        f = std::ldexp((float)(mant | 1024), exp - 25);
    return std::bit_cast<float>(std::bit_cast<uint32_t>(f) | sign);
}

// The n elements of type `type` at data as f32.
std::vector<float> to_f32(uint32_t type, const uint8_t* data, size_t n) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; i++) {
        if (type == GGUF_F32) {
            memcpy(&out[i], data + 4 * i, 4);
        } else {
            const uint16_t h = (uint16_t)(data[2 * i] | data[2 * i + 1] << 8);
            // A bf16 is the upper half of an f32: 0x3F80 becomes 0x3F800000, which is 1.0.
            out[i] = type == GGUF_F16 ? half_to_float(h) : std::bit_cast<float>((uint32_t)h << 16);
        }
    }
    return out;
}

// Writes the (rows, n_in) source (n_in innermost) as rows row0... of the
// (n_out, n_in) destination (n_out innermost).
template <typename E>
void transpose_into(const E* src, int64_t rows, int64_t n_in, E* dst, int64_t n_out, int64_t row0) {
    // Working in 32 by 32 tiles keeps both the source and the destination accesses close together
    // in memory. With n_in 3, n_out 4 and row0 2, the element i = 2, o = 1 moves from src[5] to
    // dst[2 + 1 + 4 * 2], that is dst[11].
    constexpr int64_t B = 32;
    for (int64_t o0 = 0; o0 < rows; o0 += B)
        for (int64_t i0 = 0; i0 < n_in; i0 += B)
            for (int64_t i = i0; i < std::min(i0 + B, n_in); i++)
                for (int64_t o = o0; o < std::min(o0 + B, rows); o++)
                    dst[row0 + o + n_out * i] = src[i + n_in * o];
}

// ---- The import plan ----

// One tensor of the model file, made from GGUF tensors.
struct out_tensor {
    std::string name;
    std::vector<int64_t> dims;        // ours, dimension 0 first
    uint32_t type = GGUF_F32;         // element type written (a GGUF code)
    bool transpose = false;           // a matrix stacked from the parts along the outputs
    // Not owned; they point into gguf_file::tensors. With transpose the rows of the parts must add
    // up to dims[0]; without it there must be exactly one part, since write_tensor() copies each
    // one to the start of the destination.
    std::vector<const gguf_tensor*> parts;
};

struct import_plan {
    std::string config;               // JSON configuration text
    std::vector<out_tensor> tensors;
    std::string vocab;                // the "tokenizer" tensor's bytes
};

int wz_type_of(uint32_t gguf_type) {
    // Everything but the two 16-bit codes maps to f32, which covers all cases because
    // out_tensor::type is one of the three importable types.
    return gguf_type == GGUF_F16 ? WZ_TYPE_F16 : gguf_type == GGUF_BF16 ? WZ_TYPE_BF16 : WZ_TYPE_F32;
}

std::string shape_text(const std::vector<uint64_t>& dims) {
    std::string s = "[";
    for (size_t i = 0; i < dims.size(); i++) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + "]";
}

// A token's text for messages, cut to 80 bytes.
std::string printable(std::string_view p) {
    return p.size() > 80 ? std::string(p.substr(0, 80)) + "..." : std::string(p);
}

// The SentencePiece vocabulary file of the GGUF tokens, scores and types.
std::string make_vocab(const gguf_file& g, int64_t n_vocab) {
    // The empty default turns a missing key into the clearer message of the next line.
    const std::string_view model = g.string("tokenizer.ggml.model", "");
    if (model.empty()) fail("no vocabulary (tokenizer.ggml.model is missing)");
    if (model != "llama")
        fail("vocabulary model '" + std::string(model) +
             "' is not supported (a SentencePiece 'llama' vocabulary expected)");
    const std::vector<std::string_view> tokens = g.strings("tokenizer.ggml.tokens");
    const std::vector<double> scores = g.numbers("tokenizer.ggml.scores");
    std::vector<double> types;
    // Token types are optional; without them every token counts as type 0 and byte tokens are
    // recognized by their text alone.
    if (g.find("tokenizer.ggml.token_type")) types = g.numbers("tokenizer.ggml.token_type");
    if ((int64_t)tokens.size() != n_vocab)
        fail("the vocabulary has " + std::to_string(tokens.size()) +
             " tokens but the token embedding " + std::to_string(n_vocab));
    if (scores.size() != tokens.size())
        fail("the vocabulary has " + std::to_string(tokens.size()) + " tokens but " +
             std::to_string(scores.size()) + " scores");
    if (!types.empty() && types.size() != tokens.size())
        fail("the vocabulary has " + std::to_string(tokens.size()) + " tokens but " +
             std::to_string(types.size()) + " token types");

    // tokens.size() equals n_vocab by now, so ids up to max_id can index the token list without a
    // further check.
    const int64_t max_id = n_vocab - 1;
    const int64_t unk = g.integer("tokenizer.ggml.unknown_token_id", 0, max_id, 0);
    const int64_t bos = g.integer("tokenizer.ggml.bos_token_id", 0, max_id, 1);
    const int64_t eos = g.integer("tokenizer.ggml.eos_token_id", 0, max_id, 2);
    // Our SentencePiece vocabularies find these tokens by their texts.
    const struct {
        int64_t id;
        const char *text, *what;
    } specials[] = {{unk, "<unk>", "unknown"}, {bos, "<s>", "begin-of-text"}, {eos, "</s>", "end-of-text"}};
    for (const auto& s : specials)
        if (tokens[(size_t)s.id] != s.text)
            fail("the " + std::string(s.what) + " token (id " + std::to_string(s.id) + ") is '" +
                 std::string(tokens[(size_t)s.id]) + "'; '" + s.text + "' expected");

    auto byte_piece = [](std::string_view p, int* b) {
        // Accepts exactly six bytes, with hex digits of either case: "<0x0A>" stores 10. *b is
        // written only on success.
        if (p.size() != 6 || p.substr(0, 3) != "<0x" || p[5] != '>') return false;
        unsigned v = 0;
        for (char c : p.substr(3, 2)) {
            if (c >= '0' && c <= '9') v = v * 16 + (unsigned)(c - '0');
            else if (c >= 'A' && c <= 'F') v = v * 16 + (unsigned)(c - 'A' + 10);
            else if (c >= 'a' && c <= 'f') v = v * 16 + (unsigned)(c - 'a' + 10);
            else return false;
        }
        *b = (int)v;
        return true;
    };
    // The text is one line of JSON, then per token its text, a tab, the score and a line feed. The
    // position of a token's line is its id, so no token may be skipped.
    std::string out = "{\"type\":\"llama\",\"normalize\":false}\n";
    // byte_base is the id of <0x00>, or -1 while none has been met.
    int64_t byte_base = -1, n_bytes = 0;
    for (size_t i = 0; i < tokens.size(); i++) {
        const std::string_view p = tokens[i];
        const std::string where = "token " + std::to_string(i) + " '" + printable(p) + "'";
        // The types may come from a float array, so the range is checked before the cast; the
        // negated form also refuses NaN.
        if (!types.empty() && !(types[i] >= 0 && types[i] <= 255))
            fail("token " + std::to_string(i) + " has an invalid token type");
        const int type = types.empty() ? 0 : (int)types[i];
        int b = -1;
        const bool is_byte = byte_piece(p, &b);
        if (type == 6 && !is_byte) fail(where + " is a byte token but not of the form <0xNN>");
        if (type != 0 && type != 1 && type != 2 && type != 3 && type != 6)
            fail(where + " has token type " + std::to_string(type) +
                 " (1 normal, 2 unknown, 3 control and 6 byte are supported)");
        if (type == 2 && (int64_t)i != unk) fail(where + " is an unknown token other than <unk>");
        if (is_byte) {
            if (byte_base < 0 && b == 0) byte_base = (int64_t)i;
            // With <0x00> at id 3, <0x0A> must be at id 13. A byte token before <0x00> or a second
            // <0x00> fails here too.
            if (byte_base < 0 || (int64_t)i != byte_base + b)
                fail(where + ": the byte tokens must be <0x00> to <0xFF> in order");
            n_bytes++;
        } else if (p.substr(0, 3) == "<0x") {
            // A text that starts like a byte token but is malformed is refused, so that it is not
            // taken for one later.
            fail(where + " would read as a byte token");
        }
        // Tab and line feed delimit the output lines, so a token holding one would break the
        // format. The explicit length 3 makes NUL part of the searched set.
        if (p.find_first_of(std::string_view("\n\t\0", 3)) != std::string_view::npos)
            fail("token " + std::to_string(i) + " holds a line feed, tab or NUL");
        if (p.empty()) fail("token " + std::to_string(i) + " is empty");
        if (p.size() > 1024) fail("token " + std::to_string(i) + " is longer than 1024 bytes");
        // The bound is FLT_MAX because the score is narrowed to float below; NaN fails the
        // comparison as well.
        if (!(std::fabs(scores[i]) <= FLT_MAX)) fail("token " + std::to_string(i) + " has no finite score");
        char score[48];
        // Nine significant digits are enough to read the same float back.
        snprintf(score, sizeof score, "\t%.9g\n", (double)(float)scores[i]);
        out.append(p);
        out += score;
    }
    // Each accepted byte token sits at its own place from byte_base on, so a count of 256 means
    // the range is complete.
    if (n_bytes != 0 && n_bytes != 256) fail("the vocabulary has some byte tokens but not all 256");

    // The engine's loader must see the same ids.
    std::string error;
    text_tokenizer* tok = tokenizer_try_load_mem(out.data(), out.size(), "tokenizer", &error);
    if (!tok) fail("the vocabulary cannot be converted: " + error);
    // The ids are compared before tokenizer_free() because the fields are gone afterwards. A
    // repeated text could make the loader settle on another id than the GGUF file names.
    const bool same = tok->n_vocab == n_vocab && tok->unk_id == unk && tok->bos_id == bos &&
                      tok->eos_id == eos && tok->byte_base_id == byte_base;
    tokenizer_free(tok);
    if (!same) fail("the vocabulary has repeated tokens that change its special ids");
    return out;
}

// Frees the JSON tree on every way out, including the fail() in the middle of building the
// configuration.
struct json_holder {
    json_value v;
    ~json_holder() { json_free(v); }
};

// The plan points into g, which must outlive it.
import_plan make_plan(gguf_file& g) {
    // Checked first, so a file of another architecture is refused by name and not for lacking some
    // llama key.
    const std::string_view arch = g.string("general.architecture");
    if (arch != "llama")
        fail("architecture '" + std::string(arch) + "' is not supported (llama expected)");
    locate_data(g);
    if (g.integer("llama.expert_count", 0, INT_MAX, 0) > 1)
        fail("mixture-of-experts models are not supported");

    const int64_t d_model = g.integer("llama.embedding_length", 1, INT_MAX);
    const int64_t n_layer = g.integer("llama.block_count", 1, INT_MAX);
    const int64_t n_head = g.integer("llama.attention.head_count", 1, INT_MAX);
    // Without the key every head has its own key and value, so the default is n_head; more
    // key/value heads than heads are out of range.
    const int64_t n_head_kv = g.integer("llama.attention.head_count_kv", 1, n_head, n_head);
    if (n_head % n_head_kv != 0)
        fail("the head count " + std::to_string(n_head) + " is not a multiple of the key/value head count " +
             std::to_string(n_head_kv));
    // The gate and value rows are stacked into one matrix of 2 * d_inner rows, and that count must
    // still fit an int.
    const int64_t d_inner = g.integer("llama.feed_forward_length", 1, INT_MAX / 2);
    const int64_t n_ctx = g.integer("llama.context_length", 1, INT_MAX);
    int64_t d_key = d_model / n_head;
    // An explicit head size frees d_model from being a multiple of n_head. Without it the size is
    // the quotient, such as 4096 / 32 = 128.
    if (g.find("llama.attention.key_length")) {
        d_key = g.integer("llama.attention.key_length", 1, INT_MAX);
    } else if (d_model % n_head != 0) {
        fail("the embedding length " + std::to_string(d_model) + " is not a multiple of the head count " +
             std::to_string(n_head));
    }
    if (g.integer("llama.attention.value_length", 1, INT_MAX, d_key) != d_key)
        fail("value heads of another size than the key heads are not supported");
    // Rotary positions turn elements in pairs, so both the head size and the rotated part of it
    // must be even.
    if (d_key % 2 != 0) fail("the head size " + std::to_string(d_key) + " is odd");
    // The stacked attention matrix has d_key * (n_head + 2 * n_head_kv) rows, which must fit an
    // int; dividing the limit avoids forming a product that is too large.
    if (d_key > INT_MAX / (n_head + 2 * n_head_kv)) fail("the attention is too large");
    const int64_t n_rot = g.integer("llama.rope.dimension_count", 2, d_key, d_key);
    if (n_rot % 2 != 0) fail("the rotary dimension count " + std::to_string(n_rot) + " is odd");
    const double rope_base = g.number("llama.rope.freq_base", 10000.0);
    if (!(rope_base > 0 && rope_base <= FLT_MAX)) fail("the rotary base is out of range");
    // Linear scaling divides the positions, that is the frequencies.
    double rope_scale = g.number("llama.rope.scale_linear", 1.0);
    const std::string_view scaling = g.string("llama.rope.scaling.type", "none");
    // An explicit linear type replaces the value of the scale_linear key; with "none" or no type
    // that value stays in force.
    if (scaling == "linear")
        rope_scale = g.number("llama.rope.scaling.factor", 1.0);
    else if (scaling != "none")
        fail("rotary scaling '" + std::string(scaling) + "' is not supported (none or linear)");
    if (!(rope_scale > 0 && rope_scale <= FLT_MAX)) fail("the rotary scaling factor is out of range");
    const double eps = g.number("llama.attention.layer_norm_rms_epsilon", 1e-5);
    if (!(eps >= 0 && eps <= 1)) fail("the norm epsilon is out of range");

    // Looks up a tensor that must exist with exactly these dimensions, innermost first, and marks
    // it as used. The pointer stays valid because the map is not changed any more.
    auto tensor = [&](const std::string& name, std::vector<uint64_t> dims) -> const gguf_tensor* {
        auto it = g.tensors.find(name);
        if (it == g.tensors.end()) fail("missing tensor " + name);
        if (it->second.dims != dims)
            fail("tensor " + name + " has the shape " + shape_text(it->second.dims) + "; " +
                 shape_text(dims) + " expected");
        it->second.used = true;
        return &it->second;
    };
    const gguf_tensor* embd = nullptr;
    {
        // Looked up by hand, since the vocabulary size in its shape is not known yet. It is marked
        // as used later, when "wte" is added through tensor().
        auto it = g.tensors.find("token_embd.weight");
        if (it == g.tensors.end()) fail("missing tensor token_embd.weight");
        if (it->second.dims.size() != 2 || it->second.dims[0] != (uint64_t)d_model ||
            it->second.dims[1] > INT_MAX)
            fail("tensor token_embd.weight has the shape " + shape_text(it->second.dims) + "; [" +
                 std::to_string(d_model) + ", vocabulary size] expected");
        embd = &it->second;
    }
    const uint64_t dm = (uint64_t)d_model, nv = embd->dims[1];
    if (g.integer("llama.vocab_size", 1, INT_MAX, (int64_t)nv) != (int64_t)nv)
        fail("llama.vocab_size differs from the token embedding's " + std::to_string(nv) + " rows");
    const uint64_t q_rows = (uint64_t)(n_head * d_key), kv_rows = (uint64_t)(n_head_kv * d_key);
    const uint64_t ff = (uint64_t)d_inner;

    import_plan plan;
    auto add = [&](const std::string& name, std::vector<int64_t> dims, bool transpose,
                   std::vector<const gguf_tensor*> parts) {
        // A braced list is evaluated from left to right, so parts[0]->type is read before parts is
        // moved.
        out_tensor t{name, std::move(dims), parts[0]->type, transpose, std::move(parts)};
        for (const gguf_tensor* p : t.parts)
            if (p->type != t.type) t.type = GGUF_F32;  // mixed parts: exact in f32
        plan.tensors.push_back(std::move(t));
    };
    const int64_t D = (int64_t)dm;
    add("wte", {D, (int64_t)nv}, false, {tensor("token_embd.weight", {dm, nv})});
    for (int64_t l = 0; l < n_layer; l++) {
        const std::string b = "blk." + std::to_string(l) + ".", h = "h" + std::to_string(l) + "/";
        add(h + "ln_1/g", {D}, false, {tensor(b + "attn_norm.weight", {dm})});
        // Query, key and value rows share one matrix in this order. With 32 heads, 8 key/value
        // heads and a head size of 128 that is 4096 + 1024 + 1024 = 6144 rows.
        add(h + "attn/c_attn/w", {(int64_t)(q_rows + 2 * kv_rows), D}, true,
            {tensor(b + "attn_q.weight", {dm, q_rows}), tensor(b + "attn_k.weight", {dm, kv_rows}),
             tensor(b + "attn_v.weight", {dm, kv_rows})});
        add(h + "attn/c_proj/w", {D, (int64_t)q_rows}, true, {tensor(b + "attn_output.weight", {q_rows, dm})});
        add(h + "ln_2/g", {D}, false, {tensor(b + "ffn_norm.weight", {dm})});
        // The gate rows come first, then the value rows.
        add(h + "mlp/c_fc/w", {(int64_t)(2 * ff), D}, true,
            {tensor(b + "ffn_gate.weight", {dm, ff}), tensor(b + "ffn_up.weight", {dm, ff})});
        add(h + "mlp/c_proj/w", {D, (int64_t)ff}, true, {tensor(b + "ffn_down.weight", {ff, dm})});
    }
    add("ln_f/g", {D}, false, {tensor("output_norm.weight", {dm})});
    // Without an output matrix the embedding serves as both.
    const bool has_output = g.tensors.count("output.weight") != 0;
    // The fallback writes the embedding data a second time, now transposed, because "wte" and this
    // matrix have opposite layouts.
    add("proj_f/w", {(int64_t)nv, D}, true,
        {has_output ? tensor("output.weight", {dm, nv}) : embd});
    // A leftover tensor, such as a bias, would change what the model computes, so dropping it
    // silently is not an option.
    for (const auto& [name, t] : g.tensors)
        if (!t.used) fail("tensor " + name + " has no place in a llama model");

    plan.vocab = make_vocab(g, (int64_t)nv);

    // The element type of the parameters: that of every matrix when they
    // share one, else f32 (which holds f16 and bf16 exactly).
    uint32_t param_type = plan.tensors[0].type;
    // Once the type has fallen back to f32 it stays there. One-dimensional tensors, the norms, are
    // not considered and keep their own type.
    for (const out_tensor& t : plan.tensors)
        if (t.dims.size() == 2 && t.type != param_type) param_type = GGUF_F32;
    json_holder config{json_make_object()};
    json_value& c = config.v;
    json_set_property(c, "type", json_make_string("llama"));
    json_set_property(c, "d_model", json_make_int((int32_t)d_model));
    json_set_property(c, "n_layer", json_make_int((int32_t)n_layer));
    json_set_property(c, "d_key", json_make_int((int32_t)d_key));
    json_set_property(c, "n_head", json_make_int((int32_t)n_head));
    json_set_property(c, "n_head_kv", json_make_int((int32_t)n_head_kv));
    if (n_rot != d_key) {
        // The loader rounds d_key * rotary_frac (in single precision) to n_rot.
        const double frac = (double)n_rot / (double)d_key;
        // Repeats that rounding to make sure the fraction leads back to the same count: 64 of 128
        // gives 0.5, and 128 * 0.5 is 64 again.
        if (std::nearbyint((float)d_key * (float)frac) != (float)n_rot)
            fail("the rotary dimension count cannot be represented");
        json_set_property(c, "rotary_frac", json_make_double(frac));
    }
    json_set_property(c, "rotary_base", json_make_double(rope_base));
    if (rope_scale != 1.0) json_set_property(c, "rotary_scale", json_make_double(rope_scale));
    json_set_property(c, "d_inner", json_make_int((int32_t)d_inner));
    json_set_property(c, "n_ctx", json_make_int((int32_t)n_ctx));
    json_set_property(c, "vocab_size", json_make_int((int32_t)nv));
    json_set_property(c, "layer_norm_eps", json_make_double(eps));
    json_set_property(c, "param_type", json_make_string(param_type == GGUF_F16    ? "f16"
                                                        : param_type == GGUF_BF16 ? "bf16"
                                                                                  : "f32"));
    // The text is copied into the plan and must then be released with free().
    char* text = json_to_text(c, nullptr);
    plan.config = text;
    free(text);
    return plan;
}

// ---- Reading ----

// The input file, read as it is needed: its header whole, each tensor's
// data when it is written (nothing of the file is mapped, so a file that
// changes under the conversion is a read error, never a crash).
class input_file {
public:
    explicit input_file(const char* path) {
        fd_ = open(path, O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) fail(strerror(errno));
        // Uses the descriptor rather than the path, so the identity, size and times belong to the
        // file actually opened. check_unchanged() compares against them later.
        struct stat st;
        if (fstat(fd_, &st) != 0) fail(strerror(errno));
        if (!S_ISREG(st.st_mode)) fail("not a regular file");
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        size_ = (uint64_t)st.st_size;
        mtime_ = st.st_mtim;
        ctime_ = st.st_ctim;
    }
    ~input_file() {
        if (fd_ >= 0) close(fd_);
    }
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;

    // Device and inode together identify a file whatever path or link leads to it.
    bool is(const struct stat& st) const { return st.st_dev == dev_ && st.st_ino == ino_; }

    // An input_error when the file was written to since it was opened (the
    // data read may mix two versions of it).
    void check_unchanged() const {
        struct stat st;
        if (fstat(fd_, &st) != 0) throw input_error(std::string("read error: ") + strerror(errno));
        // The change time too: a writer can put the modification time
        // back (utimensat), not the change time.
        if ((uint64_t)st.st_size != size_ || st.st_mtim.tv_sec != mtime_.tv_sec ||
            st.st_mtim.tv_nsec != mtime_.tv_nsec || st.st_ctim.tv_sec != ctime_.tv_sec ||
            st.st_ctim.tv_nsec != ctime_.tv_nsec)
            throw input_error("the file changed while it was read");
    }

    // Parses the header from the file's first bytes, read in growing
    // pieces until they hold it (or the whole file).
    gguf_file parse_header() {
        // The pieces are 16 MiB, 64 MiB, 256 MiB and so on, capped at the file size. Each round
        // reads and parses again from the start.
        for (uint64_t want = std::min<uint64_t>(size_, 16u << 20);; want = std::min(size_, 4 * want)) {
            head_.resize(want);
            read(0, head_.data(), want, "the header");
            try {
                gguf_file g = parse(head_.data(), head_.size());
                // parse() took the piece for the whole file; tensor extents must be checked
                // against the real size.
                g.file_size = size_;
                return g;
            } catch (const import_error& e) {
                // Only a header cut short by the piece asks for more.
                if (want >= size_ || std::string_view(e.what()).rfind("truncated file", 0) != 0) throw;
            }
        }
    }

    // n bytes at pos, or an input_error.
    void read(uint64_t pos, void* dst, size_t n, const std::string& what) {
        // pread may deliver less than asked, so the loop goes on from what is done. An interrupted
        // call is repeated, and a result of 0 means the file now ends too early.
        for (size_t done = 0; done < n;) {
            errno = 0;
            const ssize_t r = pread(fd_, (char*)dst + done, n - done, (off_t)(pos + done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0)
                throw input_error(r < 0 ? std::string("read error: ") + strerror(errno)
                                        : "truncated file (data of " + escape_controls(what) + ")");
            done += (size_t)r;
        }
    }

private:
    int fd_ = -1;
    uint64_t size_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    struct timespec mtime_ = {};
    struct timespec ctime_ = {};  // changes with any write, whatever the writer does to mtime_
    // The bytes behind gguf_file::data and the views taken from it, so this object must outlive
    // the parsed header.
    std::vector<uint8_t> head_;
};

// ---- Writing ----

// The message of a failed write; errno is cleared before each write.
std::string write_error() {
    // An errno of 0 means the failed call gave no system reason, so none is shown.
    return errno ? std::string("write error: ") + strerror(errno) : std::string("write error");
}

void write_tensor(FILE* f, wz_device* cpu, input_file& input, const out_tensor& t) {
    // (Freed on every way out: a failed read throws.)
    const std::unique_ptr<wz_tensor, void (*)(wz_tensor*)> held_w(
        wz_new_tensor(cpu, wz_type_of(t.type), (int)t.dims.size(), t.dims.data()), wz_free_tensor);
    wz_tensor* w = held_w.get();
    uint8_t* dst = (uint8_t*)wz_tensor_get_ptr(w);
    const size_t item = element_size(t.type);
    const int64_t n_out = t.dims[0];
    // The destination row at which the next stacked part starts.
    int64_t row0 = 0;
    for (const gguf_tensor* p : t.parts) {
        size_t n = 1;
        for (uint64_t d : p->dims) n *= (size_t)d;
        const size_t bytes = n * element_size(p->type);
        // Rounds up to whole 32-bit words: 6 bytes need (6 + 3) / 4 = 2.
        std::vector<uint32_t> held((bytes + 3) / 4);  // aligned for every element type
        input.read(p->pos, held.data(), bytes, p->name);
        const uint8_t* src = (const uint8_t*)held.data();
        std::vector<float> converted;
        // The types differ only when make_plan() fell back to f32 for mixed parts, so f32 is the
        // one conversion needed.
        if (p->type != t.type) {
            converted = to_f32(p->type, src, n);
            src = (const uint8_t*)converted.data();
        }
        if (!t.transpose) {
            memcpy(dst, src, n * item);
            continue;
        }
        const int64_t n_in = (int64_t)p->dims[0], rows = (int64_t)p->dims[1];
        // Elements move as plain integers of their width, so f16 and bf16 share one path and no
        // bit pattern is altered.
        if (item == 4)
            transpose_into((const uint32_t*)src, rows, n_in, (uint32_t*)dst, n_out, row0);
        else
            transpose_into((const uint16_t*)src, rows, n_in, (uint16_t*)dst, n_out, row0);
        // For parts of 4096, 1024 and 1024 rows the starts are 0, 4096 and 5120.
        row0 += rows;
    }
    errno = 0;
    if (wz_save_param(f, w, t.name.c_str()) != 0) fail(write_error());
}

// Ends the context when a write or read throws, too. Tensors made in write_tensor() are freed by
// then, since unwinding leaves the inner scope first.
struct context_holder {
    wz_context* ctx;
    ~context_holder() { wz_context_end(ctx); }
};

// The output, written whole by the rule of output_file.h; the temporary
// file is removed unless committed.
class partial_output {
public:
    explicit partial_output(const std::string& path) {
        // The call returns an error number rather than setting errno. When this throws, the
        // destructor does not run.
        if (const int e = output_file_open(&out_, path.c_str())) fail(strerror(e));
    }
    ~partial_output() { output_file_discard(&out_); }
    FILE* file() { return out_.f; }

    void commit() {
        if (const int e = output_file_commit(&out_)) fail(std::string("write error: ") + strerror(e));
    }

private:
    output_file out_;
};

}  // namespace

std::string gguf_check(const uint8_t* data, size_t size) {
    try {
        // parse() sets file_size to size, so the tensor data must lie within the given bytes too,
        // although it is never read.
        gguf_file g = parse(data, size);
        make_plan(g);
        return "";
    } catch (const import_error& e) {
        return e.what();
    }
}

std::string gguf_to_model(const char* input_path, const char* output_path) {
    // Declared outside the try blocks because the writing step still reads through input and
    // follows the plan's pointers into g. Destruction runs in reverse, so nothing is left pointing
    // at freed data.
    std::unique_ptr<input_file> input;
    gguf_file g;
    import_plan plan;
    try {
        input = std::make_unique<input_file>(input_path);
        struct stat st;
        // Must come before the output is opened. A failing stat is no error, since the output
        // usually does not exist yet.
        if (stat(output_path, &st) == 0 && input->is(st))
            return std::string(output_path) + ": the output file is the input file";
        g = input->parse_header();
        // Made from the g that stays in this function, because the plan keeps pointers to its
        // tensors.
        plan = make_plan(g);
    } catch (const import_error& e) {
        return std::string(input_path) + ": " + e.what();
    }
    try {
        partial_output out(output_path);
        errno = 0;
        if (wz_save_param_header(out.file(), plan.config.c_str()) != 0)
            fail(write_error());
        context_holder holder{wz_context_init(1)};
        wz_device* cpu = wz_new_cpu_device(holder.ctx);
        // The file order is the configuration, the tensors in plan order and the vocabulary last.
        // Only one output tensor is held in memory at a time.
        for (const out_tensor& t : plan.tensors) write_tensor(out.file(), cpu, *input, t);
        wz_tensor* v = wz_new_tensor_1d(cpu, WZ_TYPE_U8, (int64_t)plan.vocab.size());
        memcpy(wz_tensor_get_ptr(v), plan.vocab.data(), plan.vocab.size());
        errno = 0;
        const int r = wz_save_param(out.file(), v, "tokenizer");
        // Freed before the result is examined, because fail() throws and would skip it.
        wz_free_tensor(v);
        if (r != 0) fail(write_error());
        // Stands after the last read and before the commit, so an input altered during the
        // conversion never yields a finished output file.
        input->check_unchanged();
        out.commit();
    } catch (const input_error& e) {
        return std::string(input_path) + ": " + e.what();
    } catch (const import_error& e) {
        return std::string(output_path) + ": " + e.what();
    }
    return "";
}

void gguf_remove_partial_output() { output_file_remove_temporary(); }
