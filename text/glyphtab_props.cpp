// Code-point sets by general category, script, script extension and binary
// property name, over the generated tables of glyphtab_data.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "glyphtab.h"
#include "glyphtab_data.h"
#include "glyphtab_internal.h"

namespace {

// Builds sets of code points as sorted half-open intervals in a char_range. A name is looked up in
// an alias table, and its position there is the number or mask that drives a walk over run-length
// data. The public functions pass through fill_set, so the static fillers can rely on an empty set
// and simply append in increasing order. Derived properties are short postfix programs that
// combine categories, stored tables and case changes on a stack. Lookups by name return -2 for an
// unknown name and -1 when building the set fails.
const char *const kCategoryNames[] = {
    "Cn,Unassigned", "Lu,Uppercase_Letter", "Ll,Lowercase_Letter", "Lt,Titlecase_Letter",
    "Lm,Modifier_Letter", "Lo,Other_Letter", "Mn,Nonspacing_Mark", "Mc,Spacing_Mark",
    "Me,Enclosing_Mark", "Nd,Decimal_Number,digit", "Nl,Letter_Number", "No,Other_Number",
    "Sm,Math_Symbol", "Sc,Currency_Symbol", "Sk,Modifier_Symbol", "So,Other_Symbol",
    "Pc,Connector_Punctuation", "Pd,Dash_Punctuation", "Ps,Open_Punctuation",
    "Pe,Close_Punctuation", "Pi,Initial_Punctuation", "Pf,Final_Punctuation",
    "Po,Other_Punctuation", "Zs,Space_Separator", "Zl,Line_Separator", "Zp,Paragraph_Separator",
    "Cc,Control,cntrl", "Cf,Format", "Cs,Surrogate", "Co,Private_Use",
    // groups
    "LC,Cased_Letter", "L,Letter", "M,Mark,Combining_Mark", "N,Number", "S,Symbol",
    "P,Punctuation,punct", "Z,Separator", "C,Other",
};

// Bit i stands for entry i of kCategoryNames and for category number i in the run data, so the
// three orders must stay the same.
enum : uint32_t {
    Cn = 1u << 0, Lu = 1u << 1, Ll = 1u << 2, Lt = 1u << 3, Lm = 1u << 4, Lo = 1u << 5,
    Mn = 1u << 6, Mc = 1u << 7, Me = 1u << 8, Nd = 1u << 9, Nl = 1u << 10, No = 1u << 11,
    Sm = 1u << 12, Sc = 1u << 13, Sk = 1u << 14, So = 1u << 15, Pc = 1u << 16, Pd = 1u << 17,
    Ps = 1u << 18, Pe = 1u << 19, Pi = 1u << 20, Pf = 1u << 21, Po = 1u << 22, Zs = 1u << 23,
    Zl = 1u << 24, Zp = 1u << 25, Cc = 1u << 26, Cf = 1u << 27, Cs = 1u << 28, Co = 1u << 29,
};
// 31 is the largest value of the 5-bit category field and lies beyond the 30 real categories, so
// it cannot be mistaken for one.
constexpr int kCategoryAlternating = 31;  // runs of Lu, Ll, Lu, ...

// Entry i belongs to name 30 + i of kCategoryNames; the assertion below catches a group added to
// only one of the two.
const uint32_t kGroupMasks[] = {
    Lu | Ll | Lt,                          // LC
    Lu | Ll | Lt | Lm | Lo,                // L
    Mn | Mc | Me,                          // M
    Nd | Nl | No,                          // N
    Sm | Sc | Sk | So,                     // S
    Pc | Pd | Ps | Pe | Pi | Pf | Po,      // P
    Zs | Zl | Zp,                          // Z
    Cn | Cc | Cf | Cs | Co,                // C
};
static_assert(sizeof kCategoryNames / sizeof kCategoryNames[0] == 30 + sizeof kGroupMasks / 4);

// A script's number in the run data is its position here plus one, because 0 is what a run without
// a script byte yields. The list is not strictly alphabetical, and sorting it would attach names
// to the wrong scripts.
const char *const kScriptNames[] = {
    "Adlam,Adlm", "Ahom,Ahom", "Anatolian_Hieroglyphs,Hluw", "Arabic,Arab", "Armenian,Armn",
    "Avestan,Avst", "Balinese,Bali", "Bamum,Bamu", "Bassa_Vah,Bass", "Batak,Batk",
    "Bengali,Beng", "Bhaiksuki,Bhks", "Bopomofo,Bopo", "Brahmi,Brah", "Braille,Brai",
    "Buginese,Bugi", "Buhid,Buhd", "Canadian_Aboriginal,Cans", "Carian,Cari",
    "Caucasian_Albanian,Aghb", "Chakma,Cakm", "Cham,Cham", "Cherokee,Cher", "Chorasmian,Chrs",
    "Common,Zyyy", "Coptic,Copt,Qaac", "Cuneiform,Xsux", "Cypriot,Cprt", "Cyrillic,Cyrl",
    "Cypro_Minoan,Cpmn", "Deseret,Dsrt", "Devanagari,Deva", "Dives_Akuru,Diak", "Dogra,Dogr",
    "Duployan,Dupl", "Egyptian_Hieroglyphs,Egyp", "Elbasan,Elba", "Elymaic,Elym",
    "Ethiopic,Ethi", "Georgian,Geor", "Glagolitic,Glag", "Gothic,Goth", "Grantha,Gran",
    "Greek,Grek", "Gujarati,Gujr", "Gunjala_Gondi,Gong", "Gurmukhi,Guru", "Han,Hani",
    "Hangul,Hang", "Hanifi_Rohingya,Rohg", "Hanunoo,Hano", "Hatran,Hatr", "Hebrew,Hebr",
    "Hiragana,Hira", "Imperial_Aramaic,Armi", "Inherited,Zinh,Qaai",
    "Inscriptional_Pahlavi,Phli", "Inscriptional_Parthian,Prti", "Javanese,Java",
    "Kaithi,Kthi", "Kannada,Knda", "Katakana,Kana", "Kayah_Li,Kali", "Kharoshthi,Khar",
    "Khmer,Khmr", "Khojki,Khoj", "Khitan_Small_Script,Kits", "Khudawadi,Sind", "Lao,Laoo",
    "Latin,Latn", "Lepcha,Lepc", "Limbu,Limb", "Linear_A,Lina", "Linear_B,Linb", "Lisu,Lisu",
    "Lycian,Lyci", "Lydian,Lydi", "Makasar,Maka", "Mahajani,Mahj", "Malayalam,Mlym",
    "Mandaic,Mand", "Manichaean,Mani", "Marchen,Marc", "Masaram_Gondi,Gonm",
    "Medefaidrin,Medf", "Meetei_Mayek,Mtei", "Mende_Kikakui,Mend", "Meroitic_Cursive,Merc",
    "Meroitic_Hieroglyphs,Mero", "Miao,Plrd", "Modi,Modi", "Mongolian,Mong", "Mro,Mroo",
    "Multani,Mult", "Myanmar,Mymr", "Nabataean,Nbat", "Nandinagari,Nand", "New_Tai_Lue,Talu",
    "Newa,Newa", "Nko,Nkoo", "Nushu,Nshu", "Nyiakeng_Puachue_Hmong,Hmnp", "Ogham,Ogam",
    "Ol_Chiki,Olck", "Old_Hungarian,Hung", "Old_Italic,Ital", "Old_North_Arabian,Narb",
    "Old_Permic,Perm", "Old_Persian,Xpeo", "Old_Sogdian,Sogo", "Old_South_Arabian,Sarb",
    "Old_Turkic,Orkh", "Old_Uyghur,Ougr", "Oriya,Orya", "Osage,Osge", "Osmanya,Osma",
    "Pahawh_Hmong,Hmng", "Palmyrene,Palm", "Pau_Cin_Hau,Pauc", "Phags_Pa,Phag",
    "Phoenician,Phnx", "Psalter_Pahlavi,Phlp", "Rejang,Rjng", "Runic,Runr", "Samaritan,Samr",
    "Saurashtra,Saur", "Sharada,Shrd", "Shavian,Shaw", "Siddham,Sidd", "SignWriting,Sgnw",
    "Sinhala,Sinh", "Sogdian,Sogd", "Sora_Sompeng,Sora", "Soyombo,Soyo", "Sundanese,Sund",
    "Syloti_Nagri,Sylo", "Syriac,Syrc", "Tagalog,Tglg", "Tagbanwa,Tagb", "Tai_Le,Tale",
    "Tai_Tham,Lana", "Tai_Viet,Tavt", "Takri,Takr", "Tamil,Taml", "Tangut,Tang",
    "Telugu,Telu", "Thaana,Thaa", "Thai,Thai", "Tibetan,Tibt", "Tifinagh,Tfng",
    "Tirhuta,Tirh", "Tangsa,Tnsa", "Toto,Toto", "Ugaritic,Ugar", "Vai,Vaii", "Vithkuqi,Vith",
    "Wancho,Wcho", "Warang_Citi,Wara", "Yezidi,Yezi", "Yi,Yiii", "Zanabazar_Square,Zanb",
};
static_assert(sizeof kScriptNames / sizeof kScriptNames[0] == 161);
// These are numbers in the run data, not positions: "Common" is entry 24 here and "Inherited"
// entry 55.
constexpr int kScriptCommon = 25, kScriptInherited = 56;

// The position of a name is used directly: below kStoredProperties as a table number, from there
// on as one of the P_ constants.
const char *const kPropertyNames[] = {
    // stored tables, in the order of the UNICODE_PROP_* numbers
    "ASCII_Hex_Digit,AHex", "Bidi_Control,Bidi_C", "Dash", "Deprecated,Dep", "Diacritic,Dia",
    "Extender,Ext", "Hex_Digit,Hex", "IDS_Binary_Operator,IDSB", "IDS_Trinary_Operator,IDST",
    "Ideographic,Ideo", "Join_Control,Join_C", "Logical_Order_Exception,LOE",
    "Noncharacter_Code_Point,NChar", "Pattern_Syntax,Pat_Syn", "Pattern_White_Space,Pat_WS",
    "Quotation_Mark,QMark", "Radical", "Regional_Indicator,RI", "Sentence_Terminal,STerm",
    "Soft_Dotted,SD", "Terminal_Punctuation,Term", "Unified_Ideograph,UIdeo",
    "Variation_Selector,VS", "White_Space,space", "Bidi_Mirrored,Bidi_M", "Emoji",
    "Emoji_Component,EComp", "Emoji_Modifier,EMod", "Emoji_Modifier_Base,EBase",
    "Emoji_Presentation,EPres", "Extended_Pictographic,ExtPict",
    "Default_Ignorable_Code_Point,DI", "ID_Start,IDS", "Case_Ignorable,CI",
    // derived
    "ASCII", "Alphabetic,Alpha", "Any", "Assigned", "Cased", "Changes_When_Casefolded,CWCF",
    "Changes_When_Casemapped,CWCM", "Changes_When_Lowercased,CWL",
    "Changes_When_NFKC_Casefolded,CWKCF", "Changes_When_Titlecased,CWT",
    "Changes_When_Uppercased,CWU", "Grapheme_Base,Gr_Base", "Grapheme_Extend,Gr_Ext",
    "ID_Continue,IDC", "Lowercase,Lower", "Math", "Uppercase,Upper", "XID_Continue,XIDC",
    "XID_Start,XIDS",
};
constexpr int kStoredProperties = 34;
static_assert(sizeof kPropertyNames / sizeof kPropertyNames[0] == 53);
static_assert(UNICODE_PROP_Case_Ignorable + 1 == kStoredProperties);
// One more offset than there are tables is needed, because property_table_ranges reads entry table
// + 1 to find where a table ends.
static_assert(UNICODE_PROP_COUNT + 1 == UCD_PROP_TABLES_PLUS_ONE);

// Continues the numbering of kPropertyNames after the stored tables, so a new derived property
// needs its name and its constant at the same place in both lists.
enum {
    P_ASCII = kStoredProperties, P_Alphabetic, P_Any, P_Assigned, P_Cased, P_CWCF, P_CWCM, P_CWL,
    P_CWKCF, P_CWT, P_CWU, P_Grapheme_Base, P_Grapheme_Extend, P_ID_Continue, P_Lowercase,
    P_Math, P_Uppercase, P_XID_Continue, P_XID_Start,
};

// Position of the entry one of whose comma-separated aliases equals name, or -1.
int find_name(const char *const *table, int n, const char *name)
{
    // The match is exact and case-sensitive. Comparing lengths first stops "L" from matching the
    // start of "Lu", and since the pieces contain no comma, a name with a comma matches nothing.
    size_t len = strlen(name);
    for (int i = 0; i < n; i++) {
        const char *p = table[i];
        for (;;) {
            const char *comma = strchr(p, ',');
            size_t alen = comma ? static_cast<size_t>(comma - p) : strlen(p);
            if (alen == len && memcmp(p, name, len) == 0)
                return i;
            if (!comma)
                break;
            p = comma + 1;
        }
    }
    return -1;
}

// Adds [lo, hi). The caller must pass intervals in increasing order without overlap, because only
// the last end point is looked at. After [0, 5), adding [5, 9) leaves the single pair [0, 9),
// while adding [7, 9) makes a second pair.
int add_interval(char_range *cr, uint32_t lo, uint32_t hi)
{
    // Appending in increasing order: extend the last pair when it touches.
    if (cr->len >= 2 && cr->points[cr->len - 1] == lo) {
        cr->points[cr->len - 1] = hi;
        return 0;
    }
    if (cr->len + 2 > cr->size) {
        // Growing by half keeps repeated appends cheap. For an empty or tiny set that is not
        // enough, so the size is at least what this pair needs.
        int32_t grow = cr->size + cr->size / 2;
        if (char_range_reserve(cr, grow > cr->len + 2 ? grow : cr->len + 2))
            return -1;
    }
    cr->points[cr->len++] = lo;
    cr->points[cr->len++] = hi;
    return 0;
}

// Reads a variable-length count of the script-extension format.
uint32_t scx_count(const uint8_t *&p)
{
    uint32_t b = *p++;
    if (b < 128)
        return b;
    // The longer forms continue where the shorter ones stop: two bytes give 128 to 16511, three
    // bytes start at 16512. Bytes 0x81 0x05 give 256 + 5 + 128 = 389.
    if (b < 192) {
        uint32_t v = ((b - 128) << 8 | p[0]) + 128;
        p += 1;
        return v;
    }
    uint32_t v = ((b - 192) << 16 | p[0] << 8 | p[1]) + 16512;
    p += 2;
    return v;
}

int script_runs(char_range *cr, int script)
{
    const uint8_t *p = ucd_script_runs, *end = p + UCD_SCRIPT_RUNS_LEN;
    uint32_t cp = 0;
    while (p < end) {
        uint32_t b = *p++;
        // The low 7 bits give the run length minus one, with one or two further bytes for longer
        // runs, and bit 7 tells whether a script byte follows. The length bytes come before the
        // script byte, so the reading order matters.
        uint32_t n = b & 0x7F, count;
        if (n < 96) {
            count = n;
        } else if (n < 112) {
            count = ((n - 96) << 8 | p[0]) + 96;
            p += 1;
        } else {
            count = ((n - 112) << 16 | p[0] << 8 | p[1]) + 4192;
            p += 2;
        }
        int s = 0;
        if (b & 0x80)
            s = *p++;
        // The end is cp + count + 1 because count is one less than the run length.
        if (s == script && add_interval(cr, cp, cp + count + 1))
            return -1;
        cp += count + 1;
    }
    return 0;
}

int script_ext_runs(char_range *cr, int script)
{
    const uint8_t *p = ucd_scx_runs, *end = p + UCD_SCX_RUNS_LEN;
    // For these two scripts, runs with any non-empty script list are collected. script_ranges then
    // removes them, since a code point with an explicit list no longer counts as Common or
    // Inherited there.
    bool any = script == kScriptCommon || script == kScriptInherited;
    uint32_t cp = 0;
    while (p < end) {
        uint32_t count = scx_count(p);
        // The number of scripts in the list, whose bytes follow. All m bytes are skipped below
        // whether or not one matched, which keeps p on a run boundary.
        int m = *p++;
        bool hit = any && m > 0;
        for (int i = 0; i < m; i++)
            hit = hit || p[i] == script;
        p += m;
        if (hit && add_interval(cr, cp, cp + count + 1))
            return -1;
        cp += count + 1;
    }
    return 0;
}

// Clips to [0, 0x110000). Of the programs in property_ranges only assigned and gr_base end with a
// complement; the XID ones intersect theirs with a bounded set and need no clipping.
int intersect_with_code_space(char_range *cr)
{
    static const uint32_t space[2] = {0, 0x110000};
    char_range tmp;
    char_range_init(&tmp, cr->opaque, cr->alloc_hook);
    if (char_range_op(&tmp, cr->points, cr->len, space, 2, CHAR_RANGE_INTER)) {
        char_range_free(&tmp);
        return -1;
    }
    // The old points are released only after the operation has read them, then cr takes over the
    // buffer of tmp. That is why tmp is not freed on this path, while on failure cr keeps its old
    // contents.
    char_range_free(cr);
    *cr = tmp;
    return 0;
}

// Runs fill(set) on cr when it is empty; otherwise fills a temporary set and
// adds its members to cr, so that appending in increasing order stays valid.
template <class Fill>
int fill_set(char_range *cr, Fill fill)
{
    // When this direct path fails, cr may be left with part of the set. With the temporary set
    // below, a failing fill leaves the earlier members of cr as they were.
    if (cr->len == 0)
        return fill(cr);
    char_range tmp;
    char_range_init(&tmp, cr->opaque, cr->alloc_hook);
    int ret = fill(&tmp);
    if (ret == 0)
        ret = char_range_add_points(cr, tmp.points, tmp.len);
    char_range_free(&tmp);
    return ret;
}

}  // namespace

// Fillers for empty sets; the public functions below wrap them with fill_set.
static int category_mask_ranges(char_range *cr, uint32_t mask);
static int property_table_ranges(char_range *cr, int table);
static int case_change_ranges(char_range *cr, int mask);
static int script_ranges(char_range *cr, int s, int ext);
static int property_ranges(char_range *cr, int p);

int unicode_category_mask_ranges(char_range *cr, uint32_t mask)
{
    return fill_set(cr, [&](char_range *s) { return category_mask_ranges(s, mask); });
}

int unicode_property_table_ranges(char_range *cr, int table)
{
    return fill_set(cr, [&](char_range *s) { return property_table_ranges(s, table); });
}

// Bit 0 of mask selects code points changed by upper-casing, bit 1 by lower-casing and bit 2 by
// folding; several bits give the union.
int unicode_case_change_ranges(char_range *cr, int mask)
{
    return fill_set(cr, [&](char_range *s) { return case_change_ranges(s, mask); });
}

static int category_mask_ranges(char_range *cr, uint32_t mask)
{
    const uint8_t *p = ucd_gc_runs, *end = p + UCD_GC_RUNS_LEN;
    uint32_t cp = 0;
    while (p < end) {
        uint32_t b = *p++;
        // The low 5 bits are the category and the top 3 the run length minus one, where 7 means
        // that more length bytes follow. Byte 0x45 is three code points of category 5 (Lo); bytes
        // 0xE9 0x0A give category 9 (Nd) and a count of 10 + 7, so 18 code points.
        int cat = b & 31;
        uint32_t k = b >> 5, count;
        if (k < 7) {
            count = k;
        } else {
            uint32_t n = *p++;
            if (n < 128) {
                count = n + 7;
            } else if (n < 192) {
                count = ((n - 128) << 8 | p[0]) + 135;
                p += 1;
            } else {
                count = ((n - 192) << 16 | p[0] << 8 | p[1]) + 16519;
                p += 2;
            }
        }
        // Such a run starts with Lu and stands for many runs of length one. It has to be tested
        // before the mask, as 31 is not a category bit.
        if (cat == kCategoryAlternating) {
            bool up = mask & Lu, low = mask & Ll;
            if (up && low) {
                if (add_interval(cr, cp, cp + count + 1))
                    return -1;
            } else if (up || low) {
                // With only one of the two wanted, every second code point is added as its own
                // interval: offsets 0, 2, 4 for Lu and 1, 3, 5 for Ll.
                for (uint32_t i = up ? 0 : 1; i <= count; i += 2)
                    if (add_interval(cr, cp + i, cp + i + 1))
                        return -1;
            }
        } else if ((mask >> cat) & 1) {
            if (add_interval(cr, cp, cp + count + 1))
                return -1;
        }
        cp += count + 1;
    }
    return 0;
}

int unicode_category_ranges(char_range *cr, const char *name)
{
    int i = find_name(kCategoryNames, sizeof kCategoryNames / sizeof kCategoryNames[0], name);
    if (i < 0)
        return -2;
    // Positions below 30 are single categories and become one bit; the rest are groups with a
    // ready mask. "Lu" is entry 1 and gives 1 << 1, "L" is entry 31 and gives kGroupMasks[1].
    return unicode_category_mask_ranges(cr, i < 30 ? 1u << i : kGroupMasks[i - 30]);
}

int unicode_script_ranges(char_range *cr, const char *name, int ext)
{
    int i = find_name(kScriptNames, sizeof kScriptNames / sizeof kScriptNames[0], name);
    if (i < 0)
        return -2;
    // The script number is the table position plus one.
    return fill_set(cr, [&](char_range *set) { return script_ranges(set, i + 1, ext); });
}

// Without ext this is the plain script. With ext, a holds the plain script and b the code points
// whose extension lists matter, and both are freed on every path.
static int script_ranges(char_range *cr, int s, int ext)
{
    if (!ext)
        return script_runs(cr, s);
    char_range a, b;
    char_range_init(&a, cr->opaque, cr->alloc_hook);
    char_range_init(&b, cr->opaque, cr->alloc_hook);
    // Stays -1 unless the final set operation runs, so a failure in any earlier step is reported.
    int ret = -1;
    if (!script_runs(&a, s) && !script_ext_runs(&b, s)) {
        // An ordinary script gains the code points that list it, while Common and Inherited lose
        // those that have a list. The complement of b may reach beyond the code space, but the
        // intersection with a bounds it.
        if (s == kScriptCommon || s == kScriptInherited) {
            if (!char_range_invert(&b))
                ret = char_range_op(cr, a.points, a.len, b.points, b.len, CHAR_RANGE_INTER);
        } else {
            ret = char_range_op(cr, a.points, a.len, b.points, b.len, CHAR_RANGE_UNION);
        }
    }
    char_range_free(&a);
    char_range_free(&b);
    return ret;
}

static int property_table_ranges(char_range *cr, int table)
{
    // An invalid number is a programming error and aborts; names from users are checked in
    // unicode_property_ranges before they get here.
    if (table < 0 || table >= UNICODE_PROP_COUNT) {
        fprintf(stderr, "unicode_property_table_ranges: invalid table %d\n", table);
        abort();
    }
    const uint8_t *runs = ucd_prop_runs + ucd_prop_offsets[table];
    // The runs carry no end mark, so the start of the next table serves as the limit.
    const uint8_t *end = ucd_prop_runs + ucd_prop_offsets[table + 1];
    uint32_t cp = 0;
    // Tables begin outside the set. A table whose first code point is a member therefore cannot
    // start with a single-run byte.
    int state = 0;
    while (runs < end) {
        uint32_t b = *runs++, n;
        if (b < 0x40) {
            uint32_t first = (b >> 3) + 1, second = (b & 7) + 1;
            // first run keeps the state, the second has the other one
            uint32_t lo = state ? cp : cp + first, hi = state ? cp + first : cp + first + second;
            if (add_interval(cr, lo, hi))
                return -1;
            cp += first + second;
            continue;
        }
        if (b < 0x60) {
            n = ((b - 0x40) << 8 | runs[0]) + 1;
            runs += 1;
        } else if (b < 0x80) {
            n = ((b - 0x60) << 16 | runs[0] << 8 | runs[1]) + 1;
            runs += 2;
        } else {
            n = b - 0x80 + 1;
        }
        // Only member runs are added, but cp and the state move on for the others too, because the
        // runs alternate without storing which side they are on.
        if (state && add_interval(cr, cp, cp + n))
            return -1;
        cp += n;
        state ^= 1;
    }
    return 0;
}

// Bit k of these masks stands for case kind k. They must agree with the switch in
// unicode_case_convert: a kind added there without its bit here would be missing from the
// Changes_When sets.
static int case_change_ranges(char_range *cr, int mask)
{
    // conversions that change the code points of each case kind
    static const uint16_t kUpper = 1 << 0 | 1 << 2 | 1 << 4 | 1 << 5 | 1 << 6 | 1 << 7 | 1 << 8 |
                                   1 << 9 | 1 << 11 | 1 << 13;
    static const uint16_t kLower = 1 << 1 | 1 << 3 | 1 << 4 | 1 << 5 | 1 << 6 | 1 << 10 | 1 << 12;
    static const uint16_t kFold = 1 << 2 | 1 << 3 | 1 << 4 | 1 << 5 | 1 << 6 | 1 << 7 | 1 << 8 |
                                  1 << 10;
    // When upper-casing is combined with another conversion, all members of an alternating or
    // triple range change, so the whole range can be added. Only these two one-sided cases need
    // picking.
    bool upper_only = (mask & 7) == 1, no_upper = !(mask & 1);
    for (int r = 0; r < UCD_CASE_RANGES; r++) {
        uint32_t e = ucd_case_ranges[r];
        uint32_t start = e >> 15, count = (e >> 8) & 127;
        int kind = (e >> 4) & 15;
        bool sel = ((mask & 1) && (kUpper >> kind & 1)) || ((mask & 2) && (kLower >> kind & 1)) ||
                   ((mask & 4) && (kFold >> kind & 1));
        if (!sel)
            continue;
        if ((kind == 4 || kind == 5) && (upper_only || no_upper)) {
            // Picks the offsets that really change. In an alternating range upper-casing changes
            // the odd ones, lower-casing and folding the even ones. In a triple, upper-casing
            // changes offsets 1 and 2, the other two conversions 0 and 1.
            uint32_t first = kind == 4 ? (upper_only ? 1 : 0) : (upper_only ? 1 : 0);
            uint32_t step = kind == 4 ? 2 : 1;
            uint32_t last = kind == 4 ? count : (upper_only ? 3 : 2);
            for (uint32_t k = first; k < last; k += step)
                if (add_interval(cr, start + k, start + k + 1))
                    return -1;
            continue;
        }
        if (add_interval(cr, start, start + count))
            return -1;
    }
    return 0;
}

// Runs a postfix program: operand codes push a set built from the argument after them, operators
// replace the top sets by their result, and END copies the one remaining set to cr. For GC Lu,
// PROP x, OR, END the stack depth goes 1, 2, 1. A malformed program aborts, while a failing set
// operation returns -1.
int unicode_property_expression(char_range *cr, const uint32_t *ops)
{
    char_range stack[POP_STACK_LEN_MAX];
    int stack_len = 0;
    auto check = [](bool ok, const char *what) {
        if (!ok) {
            fprintf(stderr, "unicode_property_expression: assertion failed: %s\n", what);
            abort();
        }
    };
    // Frees whatever is on the stack. The lambda sees the current stack_len, and a pushed set is
    // counted before it is filled, so a half-built one is freed as well.
    auto fail = [&] {
        for (int i = 0; i < stack_len; i++)
            char_range_free(&stack[i]);
        return -1;
    };
    for (;;) {
        uint32_t op = *ops++;
        switch (op) {
        case UNICODE_POP_GC:
        case UNICODE_POP_PROP:
        case UNICODE_POP_CASE: {
            check(stack_len < POP_STACK_LEN_MAX, "stack_len < POP_STACK_LEN_MAX");
            uint32_t arg = *ops++;
            char_range *s = &stack[stack_len++];
            char_range_init(s, cr->opaque, cr->alloc_hook);
            int ret = op == UNICODE_POP_GC     ? unicode_category_mask_ranges(s, arg)
                      : op == UNICODE_POP_PROP ? unicode_property_table_ranges(s, static_cast<int>(arg))
                                               : unicode_case_change_ranges(s, static_cast<int>(arg));
            if (ret)
                return fail();
            break;
        }
        case UNICODE_POP_UNION:
        case UNICODE_POP_INTER:
        case UNICODE_POP_XOR: {
            check(stack_len >= 2, "stack_len >= 2");
            char_range r;
            char_range_init(&r, cr->opaque, cr->alloc_hook);
            char_range *a = &stack[stack_len - 2], *b = &stack[stack_len - 1];
            // The subtraction turns the program code into the operation number of char_range_op,
            // so the UNION, INTER and XOR codes must be consecutive and in the same order as the
            // CHAR_RANGE_ values.
            if (char_range_op(&r, a->points, a->len, b->points, b->len,
                              static_cast<int>(op - UNICODE_POP_UNION))) {
                char_range_free(&r);
                return fail();
            }
            // Both inputs had to live until the operation was done. Now the lower slot takes over
            // the buffer of r, so r must not be freed.
            char_range_free(a);
            char_range_free(b);
            *a = r;
            stack_len--;
            break;
        }
        case UNICODE_POP_INVERT:
            check(stack_len >= 1, "stack_len >= 1");
            if (char_range_invert(&stack[stack_len - 1]))
                return fail();
            break;
        case UNICODE_POP_END: {
            // A program must leave exactly one set. More would leak the others, as only slot 0 is
            // freed here.
            check(stack_len == 1, "stack_len == 1");
            int ret = char_range_copy(cr, &stack[0]);
            char_range_free(&stack[0]);
            return ret;
        }
        default:
            fprintf(stderr, "unicode_property_expression: unknown operation %u\n", op);
            abort();
        }
    }
}

int unicode_property_ranges(char_range *cr, const char *name)
{
    int p = find_name(kPropertyNames, sizeof kPropertyNames / sizeof kPropertyNames[0], name);
    if (p < 0)
        return -2;
    return fill_set(cr, [&](char_range *set) { return property_ranges(set, p); });
}

static int property_ranges(char_range *cr, int p)
{
    // For stored properties the position in kPropertyNames is the table number.
    if (p < kStoredProperties)
        return unicode_property_table_ranges(cr, p);
    // Short names that keep the programs below readable; the values are the codes
    // unicode_property_expression switches on.
    enum : uint32_t { GC = UNICODE_POP_GC, PROP = UNICODE_POP_PROP, CASE = UNICODE_POP_CASE,
                      OR = UNICODE_POP_UNION, AND = UNICODE_POP_INTER, XOR = UNICODE_POP_XOR,
                      NOT = UNICODE_POP_INVERT, END = UNICODE_POP_END };
    switch (p) {
    case P_ASCII: return add_interval(cr, 0, 0x80);
    case P_Any: return add_interval(cr, 0, 0x110000);
    // The three plain case properties need no program: masks 1, 2 and 7 select upper, lower and
    // all conversions.
    case P_CWU: return unicode_case_change_ranges(cr, 1);
    case P_CWL: return unicode_case_change_ranges(cr, 2);
    case P_CWCM: return unicode_case_change_ranges(cr, 7);
    default: break;
    }
    static const uint32_t alphabetic[] = {GC, Lu | Ll | Lt | Lm | Lo | Nl, PROP, UNICODE_PROP_Other_Uppercase,
        OR, PROP, UNICODE_PROP_Other_Lowercase, OR, PROP, UNICODE_PROP_Other_Alphabetic, OR, END};
    static const uint32_t assigned[] = {GC, Cn, NOT, END};
    static const uint32_t cased[] = {GC, Lu | Ll | Lt, PROP, UNICODE_PROP_Other_Uppercase, OR,
        PROP, UNICODE_PROP_Other_Lowercase, OR, END};
    // The stored table holds only the differences from the computed case set. XOR applies them
    // both ways: a code point in both sets drops out, one in the table alone is added.
    static const uint32_t cwcf[] = {CASE, 4, PROP, UNICODE_PROP_Changes_When_Casefolded1, XOR, END};
    static const uint32_t cwkcf[] = {CASE, 4, PROP, UNICODE_PROP_Changes_When_NFKC_Casefolded1, XOR, END};
    static const uint32_t cwt[] = {CASE, 1, PROP, UNICODE_PROP_Changes_When_Titlecased1, XOR, END};
    // Lists what is excluded and complements it at the end; unassigned code points are in the list
    // through Cn.
    static const uint32_t gr_base[] = {GC, Cn | Mn | Me | Zl | Zp | Cc | Cf | Cs | Co, PROP,
        UNICODE_PROP_Other_Grapheme_Extend, OR, NOT, END};
    static const uint32_t gr_ext[] = {GC, Mn | Me, PROP, UNICODE_PROP_Other_Grapheme_Extend, OR, END};
    static const uint32_t id_continue[] = {PROP, UNICODE_PROP_ID_Start, PROP, UNICODE_PROP_ID_Continue1,
        XOR, END};
    static const uint32_t lowercase[] = {GC, Ll, PROP, UNICODE_PROP_Other_Lowercase, OR, END};
    static const uint32_t math[] = {GC, Sm, PROP, UNICODE_PROP_Other_Math, OR, END};
    static const uint32_t uppercase[] = {GC, Lu, PROP, UNICODE_PROP_Other_Uppercase, OR, END};
    // Builds the allowed set first, then the union of three excluded tables, and ends with NOT,
    // AND, which subtracts the second from the first. The stack gets three sets deep here, so
    // POP_STACK_LEN_MAX must be at least 3.
    static const uint32_t xid_continue[] = {GC, Lu | Ll | Lt | Lm | Lo | Mn | Mc | Nd | Nl | Pc,
        PROP, UNICODE_PROP_Other_ID_Start, OR, PROP, UNICODE_PROP_Other_ID_Continue, OR,
        PROP, UNICODE_PROP_Pattern_Syntax, PROP, UNICODE_PROP_Pattern_White_Space, OR,
        PROP, UNICODE_PROP_XID_Continue1, OR, NOT, AND, END};
    // Same scheme as xid_continue, with the start categories and its own table of further
    // exclusions.
    static const uint32_t xid_start[] = {GC, Lu | Ll | Lt | Lm | Lo | Nl,
        PROP, UNICODE_PROP_Other_ID_Start, OR,
        PROP, UNICODE_PROP_Pattern_Syntax, PROP, UNICODE_PROP_Pattern_White_Space, OR,
        PROP, UNICODE_PROP_XID_Start1, OR, NOT, AND, END};
    const uint32_t *expr = nullptr;
    switch (p) {
    case P_Alphabetic: expr = alphabetic; break;
    case P_Assigned: expr = assigned; break;
    case P_Cased: expr = cased; break;
    case P_CWCF: expr = cwcf; break;
    case P_CWKCF: expr = cwkcf; break;
    case P_CWT: expr = cwt; break;
    case P_Grapheme_Base: expr = gr_base; break;
    case P_Grapheme_Extend: expr = gr_ext; break;
    case P_ID_Continue: expr = id_continue; break;
    case P_Lowercase: expr = lowercase; break;
    case P_Math: expr = math; break;
    case P_Uppercase: expr = uppercase; break;
    case P_XID_Continue: expr = xid_continue; break;
    case P_XID_Start: expr = xid_start; break;
    // Reached only when a P_ constant has neither a direct case above nor a program here.
    default: abort();
    }
    if (unicode_property_expression(cr, expr))
        return -1;
    // The complements reach up to 0xFFFFFFFF: keep the sets inside the code space.
    if (p == P_Assigned || p == P_Grapheme_Base)
        return intersect_with_code_space(cr);
    return 0;
}

// Answers for a single code point without building a set: the index leads close to cp and only a
// few runs are walked.
int unicode_is_id_start(uint32_t cp)
{
    return unicode_table_contains(cp, ucd_prop_runs + ucd_prop_offsets[UNICODE_PROP_ID_Start],
                                  ucd_id_start_index, UCD_ID_START_INDEX_LEN);
}

int unicode_is_id_continue(uint32_t cp)
{
    // ID_Continue1 stores only what is added to ID_Start, so both tables have to be asked; the
    // start table goes first and often settles it.
    return unicode_is_id_start(cp) ||
           unicode_table_contains(cp, ucd_prop_runs + ucd_prop_offsets[UNICODE_PROP_ID_Continue1],
                                  ucd_id_continue1_index, UCD_ID_CONTINUE1_INDEX_LEN);
}
