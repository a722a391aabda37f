#include <cutl/json_text.hpp>

#include <cstring>

namespace cutl {

bool json_nesting_within(std::string_view text, std::size_t limit) noexcept
{
    std::size_t depth = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char c = *p++;
        if (c == '"') {
            // The string ends at the first quote after an even number of backslashes.
            for (;;) {
                const void* found = std::memchr(p, '"', static_cast<std::size_t>(end - p));
                if (!found) return true;  // unterminated: the parser rejects it
                const char* quote = static_cast<const char*>(found);
                const char* escapes = quote;
                while (escapes > p && escapes[-1] == '\\') --escapes;
                p = quote + 1;
                if ((quote - escapes) % 2 == 0) break;
            }
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace cutl
