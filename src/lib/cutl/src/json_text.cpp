#include <cutl/json_text.hpp>

#include <cstring>

namespace cutl {

json_measure measure_json(std::string_view text, std::size_t nesting_limit) noexcept
{
    // Every value but the text's own follows a comma or is the first of a
    // container that is not empty.
    json_measure measured;
    std::size_t depth = 0;
    bool opened = false;  // the last bracket opened a container: its first value may follow
    bool any = false;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char c = *p++;
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        any = true;
        if (opened) {
            opened = false;
            if (c != ']' && c != '}') ++measured.values;
        }
        if (c == '"') {
            // The string ends at the first quote after an even number of backslashes.
            for (;;) {
                const void* found = std::memchr(p, '"', static_cast<std::size_t>(end - p));
                if (!found) return measured;  // unterminated: the parser rejects it
                const char* quote = static_cast<const char*>(found);
                const char* escapes = quote;
                while (escapes > p && escapes[-1] == '\\') --escapes;
                p = quote + 1;
                if ((quote - escapes) % 2 == 0) break;
            }
        } else if (c == '[' || c == '{') {
            if (++depth > nesting_limit) {
                measured.within_nesting = false;
                return measured;
            }
            opened = true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        } else if (c == ',') {
            ++measured.values;
        }
    }
    if (any) ++measured.values;
    return measured;
}

}  // namespace cutl
