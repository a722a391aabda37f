#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace cutl {

namespace windows {

// The message text of a system error number (errno), in UTF-8.
class win32_error {
public:
    // A code of 0 stands for the calling thread's errno, read when the text
    // is first asked for; make the object right after the failing call.
    explicit win32_error(int code = 0) noexcept : code_(code) {}

    // Computes the text and returns the code it belongs to.
    int message();
    // The text; empty for code 0.
    const char* text();
    int code() const noexcept { return code_; }

private:
    std::optional<std::string> text_;
    int code_;
    bool errno_taken_ = false;
};

// A 16-byte identifier laid out like the platform GUID.
struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];

    friend bool operator==(const GUID&, const GUID&) = default;
};

// A random (version 4) identifier from the kernel's random source.
GUID new_guid() noexcept;

// Text styles of format_guid; any other value prints the 32 bare digits.
enum guid_style : int {
    guid_style_digits = 0,
    guid_style_braces = 1,
    guid_style_uuid = 2,
    guid_style_plain = 3,
    guid_style_guid = 4,
};

// Every style fits this buffer size, terminator included.
inline constexpr std::size_t guid_text_size = 46;

// Writes the identifier in upper-case hexadecimal; returns the text length.
// A null buffer, or one smaller than guid_text_size, gives 0 (and an empty
// string when there is a buffer).
std::size_t format_guid(const GUID& guid, int style, char* buffer, std::size_t size) noexcept;

}  // namespace windows

// Longest path accepted, in bytes (PATH_MAX less the terminator).
inline constexpr std::size_t max_path_length = 4095;

// Checks a client path (1 to max_path_length bytes, no control characters)
// and drops trailing slashes except a lone root. Throws std::invalid_argument
// "invalid path".
void validate_path(const std::string& in, std::string& out);
// Creates the folder with its missing parents unless the path exists; the
// folders made are appended to created (when given), parents first.
// Throws std::invalid_argument "invalid path" or "path must be absolute",
// boost::filesystem::filesystem_error when creation fails (what was made
// before the failure is in created).
void ensure_directory(const std::string& path, std::vector<std::string>* created = nullptr);
// Removes the folders of created that are empty, deepest first, so that an
// attempt that failed leaves none of the folders it made; a folder that holds
// anything stays, and so do its parents.
void remove_created_directories(const std::vector<std::string>& created) noexcept;
// Lexical form without "." and ".." segments, repeated or trailing slashes.
// Throws std::invalid_argument "invalid path" for a bad length.
void canonicalize_path(const std::string& in, std::string& out);
// Validates and canonicalises the path, creates the folder when missing
// (appending what it made to created, as ensure_directory), and gives the
// existing folder's real path (symbolic links resolved).
void normalize_path(const std::string& in, std::string& out, std::vector<std::string>* created = nullptr);

// UTF-16 forms of the above; the path is used by its UTF-8 form.
void validate_path(const std::u16string& in, std::u16string& out);
void ensure_directory(const std::u16string& path);
void canonicalize_path(const std::u16string& in, std::u16string& out);
void normalize_path(const std::u16string& in, std::u16string& out);

}  // namespace cutl
