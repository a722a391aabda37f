#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <cutl/encoding.hpp>

namespace zandor_test {

inline std::vector<cutl::dual_string> arguments(std::initializer_list<const char*> args)
{
    std::vector<cutl::dual_string> out{cutl::dual_string("zandor")};
    for (const char* a : args) out.emplace_back(a);
    return out;
}

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Sets an environment variable for the length of a scope.
class scoped_env {
public:
    scoped_env(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~scoped_env()
    {
        if (had_)
            ::setenv(name_.c_str(), old_.c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

}  // namespace zandor_test
