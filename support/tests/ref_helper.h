// Test helpers: temporary folders and the Python reference script.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sysutil.h"

namespace support_test {

// A fresh folder under /tmp, removed by the destructor.
struct temp_dir {
    std::string path;
    temp_dir() {
        char tmpl[] = "/tmp/zq-support-XXXXXX";
        const char* p = mkdtemp(tmpl);
        path = p ? p : "";
    }
    ~temp_dir() {
        if (!path.empty()) {
            const char* argv[] = {"rm", "-rf", path.c_str(), nullptr};
            run_command_argv(argv);
        }
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// Runs tools/support_ref.py with the given arguments; the exit status.
// -1 means python3 could not be started.
inline int run_reference(const std::vector<std::string>& args) {
    std::string script = std::string(ZQ_SOURCE_DIR) + "/tools/support_ref.py";
    std::vector<const char*> argv{"python3", script.c_str()};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return run_command_argv(argv.data());
}

inline std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string r;
    for (unsigned char c : s) {
        r += digits[c >> 4];
        r += digits[c & 15];
    }
    return r;
}

inline std::string unhex(const std::string& h) {
    std::string r;
    for (size_t i = 0; i + 1 < h.size(); i += 2) r += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    return r;
}

inline std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream f(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(f, line)) lines.push_back(line);
    return lines;
}

}  // namespace support_test
