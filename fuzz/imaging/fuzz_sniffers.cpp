// The content tests see the first bytes of every file the service meets:
// none may read past the bytes it is given, and the table's answer must be
// the first handler that accepts them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <imaging/mime_types.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const media::mime_types table;
    const media::mime_info found = table.find_by_content(data, size);
    std::int32_t first = 0;
    for (const auto& handler : table.handlers()) {
        if (handler->check(data, size)) {
            first = handler->id();
            break;
        }
    }
    if (found.id != first) __builtin_trap();
    // The same bytes as an extension or a MIME text.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)table.find_by_extension(text);
    (void)table.find_by_mime(text);
    return 0;
}
