#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>

#include <server/http_response.hpp>

namespace zandor_test {

// The whole body of a response as a client gets it: its bytes in memory,
// its pieces read one after another, or its file's range.
inline std::string whole_body(media::remoting::http_response& response)
{
    std::string text(response.body_text());
    while (response.has_pieces() && response.next_piece()) text += response.body_text();
    if (const auto* file = response.file()) {
        std::string range(response.file_length(), '\0');
        std::uint64_t read = 0;
        while (read < range.size()) {
            const ssize_t n = ::pread(file->fd, range.data() + read, range.size() - read,
                                      static_cast<off_t>(file->offset + read));
            if (n <= 0) break;
            read += static_cast<std::uint64_t>(n);
        }
        text += range.substr(0, read);
    }
    return text;
}

}  // namespace zandor_test
