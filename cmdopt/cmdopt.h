// Command-line option parser driven by static descriptor tables.
//
// A program registers one or more tables, parses its argument vector once and
// then asks for options by name (without dashes):
//
//     static const cmdopt_desc opts[] = {
//         {"h,help", 0, "show the help", nullptr},
//         {"T,threads", CMDOPT_HAS_ARG, "number of threads", "n"},
//         {nullptr, 0, nullptr, nullptr},
//     };
//     cmdopt_state* s = cmdopt_init("prog");
//     cmdopt_add_desc(s, opts);
//     int first = cmdopt_parse(s, argc, argv);   // argv[first..argc) are the positional words
//     int n_threads = cmdopt_get_int(s, "T", 4);
//     cmdopt_free(s);
//
// A one-character name is written after one dash ("-T4", "-T 4", grouped as
// "-hT4"), a longer one after two ("--threads 4"). Every user error prints
// "prog: message" on standard error and ends the process with status 1.
#pragma once

// Bit of cmdopt_desc::flags: the option takes an argument.
inline constexpr int CMDOPT_HAS_ARG = 1;

// Largest number of tables one parser accepts.
inline constexpr int CMDOPT_MAX_DESC = 16;

// One row of a descriptor table; a table ends with a row whose names is null.
struct cmdopt_desc {
    const char* names;      // "h,help": comma-separated, 1 char = short name, longer = long name
    int flags;              // CMDOPT_HAS_ARG or 0
    const char* help_text;  // printed by cmdopt_show_desc
    const char* arg_name;   // argument name in the help, or null for "arg"
};

// One option met on the command line.
struct cmdopt_result {
    const cmdopt_desc* desc;  // the matched row
    const char* value;        // its argument (points into argv), null without argument
};

struct cmdopt_state {
    int desc_count;                                // registered tables
    int result_count;                              // recorded options, in command-line order
    int result_capacity;
    cmdopt_result* results;
    const cmdopt_desc* desc_tables[CMDOPT_MAX_DESC];  // in registration order
};

// New zero-filled state; the program name is kept (process-wide) for messages.
cmdopt_state* cmdopt_init(const char* prog_name);

// Registers a table (kept by pointer, not copied). A 17th table is fatal.
void cmdopt_add_desc(cmdopt_state* s, const cmdopt_desc* desc);

// Records the options of argv[1..argc), reorders argv in place so that the
// option words come first and the positional words last (in their order), and
// returns the index of the first positional word (argc when there is none).
// "--" ends the options and stays in the option area; a lone "-" is ignored.
int cmdopt_parse(cmdopt_state* s, int argc, char** argv);

// Value of the last occurrence of an option taking an argument, or null.
const char* cmdopt_get(cmdopt_state* s, const char* name);

// 1 when an option without argument was given, else 0.
int cmdopt_has(cmdopt_state* s, const char* name);

// Number of times an option without argument was given.
int cmdopt_get_count(cmdopt_state* s, const char* name);

// The option's value as a 32-bit integer (whole string read as a number that
// is an exact integer in range; an empty value reads as 0), or def when absent.
int cmdopt_get_int(cmdopt_state* s, const char* name, int def);

// The option's value as a finite float (an empty value reads as 0), or def when absent.
float cmdopt_get_float(cmdopt_state* s, const char* name, float def);

// Prints one aligned help line per row of the table on standard output.
void cmdopt_show_desc(const cmdopt_desc* desc);

// Frees the state and its results (not the tables). Null is allowed.
void cmdopt_free(cmdopt_state* s);

// Prints "prog: <message>\n" on standard error and exits with status 1.
[[noreturn]] void cmdopt_fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
