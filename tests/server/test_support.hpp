#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <cutl/encoding.hpp>
#include <server/http_response.hpp>
#include <server/io_thread.hpp>

#include <response_body.hpp>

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

// A body whose byte i is i % 251, as counted() makes it; a read hands out
// at most 1000 bytes, as a file may give fewer than asked, and none past
// `end`. `alive` counts the sources not yet destroyed. One that says its
// reads may wait counts those made on a thread that serves connections.
class counting_source : public media::remoting::body_source {
public:
    static inline std::atomic<int> waiting_reads_on_io_threads{0};

    counting_source(std::uint64_t end, std::atomic<int>& alive, bool waits = false)
        : end_(end), alive_(alive), waits_(waits)
    {
        ++alive_;
    }
    ~counting_source() override { --alive_; }
    bool may_wait() const noexcept override { return waits_; }
    std::uint64_t read(void* buffer, std::uint64_t count) override
    {
        if (waits_ && media::remoting::on_io_thread()) ++waiting_reads_on_io_threads;
        const std::uint64_t n = std::min({count, end_ - at_, std::uint64_t{1000}});
        for (std::uint64_t i = 0; i < n; ++i)
            static_cast<unsigned char*>(buffer)[i] = static_cast<unsigned char>((at_ + i) % 251);
        at_ += n;
        return n;
    }

private:
    const std::uint64_t end_;
    std::uint64_t at_ = 0;
    std::atomic<int>& alive_;
    const bool waits_;
};

inline std::string counted(std::uint64_t length)
{
    std::string text(length, '\0');
    for (std::uint64_t i = 0; i < length; ++i) text[i] = static_cast<char>(i % 251);
    return text;
}

}  // namespace zandor_test
