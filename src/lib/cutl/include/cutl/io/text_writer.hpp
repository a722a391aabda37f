#pragma once

#include <cstddef>

#include <cutl/io/stream.hpp>
#include <cutl/status_code.hpp>
#include <cutl/string_builder.hpp>

namespace cutl::io {

// Text sink.
class text_writer {
public:
    virtual ~text_writer() = default;
    virtual status_code write_wide(const char16_t* text, std::size_t count) = 0;
    virtual status_code write(const char* text, std::size_t length) = 0;
};

// Text writer over a byte stream; narrow text goes out unchanged, wide text is
// converted to the builder's code page first. Builder and stream are borrowed.
template <class Builder>
class basic_stream_writer : public text_writer {
public:
    basic_stream_writer(Builder& builder, sequential_stream& stream) noexcept : builder_(builder), stream_(stream) {}

    status_code write(const char* text, std::size_t length) override
    {
        builder_.clear();
        if (text && length) builder_.append(text, length);
        return flush_builder();
    }

    status_code write_wide(const char16_t* text, std::size_t count) override
    {
        builder_.clear();
        if (text) builder_.append_wide(text, count);
        return flush_builder();
    }

private:
    status_code flush_builder()
    {
        std::uint64_t done = 0;
        return stream_.write(builder_.text.data, builder_.text.size, done);
    }

    Builder& builder_;
    sequential_stream& stream_;
};

using stream_writer = basic_stream_writer<string_builder>;

}  // namespace cutl::io
