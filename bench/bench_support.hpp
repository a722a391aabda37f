#pragma once

// What the benchmarks that compare with outside programs share: the test
// photographs, a scratch folder and a way to run a program.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace zandor_bench {

// A file of ZANDOR_CORPUS_DIR, else of tests/data in the source tree.
inline std::string corpus_file(const std::string& relative)
{
    namespace fs = std::filesystem;
    const char* dir = std::getenv("ZANDOR_CORPUS_DIR");
    const fs::path in_source = ZANDOR_TEST_DATA_DIR;
    const fs::path corpus = dir && *dir ? fs::path(dir) : in_source;
    return (corpus / relative).string();
}

// A folder under ZANDOR_BENCH_DIR (else /tmp) removed when the program ends.
inline const std::string& work_folder()
{
    // Never destroyed: a static's destructor runs before an exit handler
    // registered while it was being made, and this one reads the name.
    static const std::string& folder = *[] {
        const char* base = std::getenv("ZANDOR_BENCH_DIR");
        auto* made = new std::string(std::string(base && *base ? base : "/tmp") + "/zandor-bench-XXXXXX");
        if (!::mkdtemp(made->data())) std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(work_folder(), ignored);
        });
        return made;
    }();
    return folder;
}

// Runs a program found on PATH and waits; true when it exits with 0.
inline bool run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zandor_bench
