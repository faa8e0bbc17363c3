// A folder of its own for each test process (<temp>/<stem>_<pid>), removed
// with everything in it when the process's tests end.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

inline std::filesystem::path speech_test_dir(const std::string& stem) {
    static const std::filesystem::path dir = [&] {
        std::filesystem::path d =
            std::filesystem::temp_directory_path() / (stem + "_" + std::to_string(getpid()));
        std::filesystem::create_directories(d);
        struct cleanup : ::testing::Environment {
            std::filesystem::path path;
            explicit cleanup(std::filesystem::path p) : path(std::move(p)) {}
            void TearDown() override {
                std::error_code ec;
                std::filesystem::remove_all(path, ec);
            }
        };
        ::testing::AddGlobalTestEnvironment(new cleanup(d));
        return d;
    }();
    return dir;
}
