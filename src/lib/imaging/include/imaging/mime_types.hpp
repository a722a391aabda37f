#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace media {

// One file type: its fixed id (0 means none), short name, MIME text and
// extension with its leading dot. Every lookup that finds nothing answers
// the empty record, so callers test id == 0.
struct mime_info {
    std::int32_t id = 0;
    std::string name;
    std::string mime;
    std::string extension;

    bool empty() const noexcept { return id == 0; }
    friend bool operator==(const mime_info&, const mime_info&) = default;
};

// Well-known ids that other components key on.
namespace mime_id {
inline constexpr std::int32_t none = 0;
inline constexpr std::int32_t jpeg = 1;
inline constexpr std::int32_t tiff = 2;
inline constexpr std::int32_t png = 3;
inline constexpr std::int32_t gif = 4;
inline constexpr std::int32_t bmp = 5;
inline constexpr std::int32_t psd = 6;
inline constexpr std::int32_t pdf = 7;
inline constexpr std::int32_t xmp = 101;
inline constexpr std::int32_t tfz = 102;
inline constexpr std::int32_t mp3 = 201;
inline constexpr std::int32_t wav = 202;
inline constexpr std::int32_t mid = 203;
inline constexpr std::int32_t m4a = 204;
inline constexpr std::int32_t octet_stream = 1000;
}  // namespace mime_id

// The knowledge of one file type: its record and its content test.
class mime_handler {
public:
    mime_handler(std::int32_t id, std::string name, std::string mime, std::string extension);
    mime_handler(const mime_handler&) = delete;
    mime_handler& operator=(const mime_handler&) = delete;
    virtual ~mime_handler() = default;

    // How many leading bytes `check` needs.
    virtual std::uint64_t header_size() const noexcept = 0;
    // True when the first `size` bytes at `data` are of this type; never
    // reads past `size`.
    virtual bool check(const void* data, std::uint64_t size) const noexcept = 0;

    const mime_info& info() const noexcept { return info_; }
    std::int32_t id() const noexcept { return info_.id; }
    const std::string& name() const noexcept { return info_.name; }
    const std::string& mime() const noexcept { return info_.mime; }
    const std::string& extension() const noexcept { return info_.extension; }

private:
    mime_info info_;
};

#define MEDIA_DECLARE_MIME_HANDLER(cls)                                              \
    class cls final : public mime_handler {                                          \
    public:                                                                          \
        cls();                                                                       \
        std::uint64_t header_size() const noexcept override;                         \
        bool check(const void* data, std::uint64_t size) const noexcept override;    \
    }

MEDIA_DECLARE_MIME_HANDLER(handlerjpeg);
MEDIA_DECLARE_MIME_HANDLER(handlerpng);
MEDIA_DECLARE_MIME_HANDLER(handlertiff);
MEDIA_DECLARE_MIME_HANDLER(handlergif);
MEDIA_DECLARE_MIME_HANDLER(handlerbmp);
MEDIA_DECLARE_MIME_HANDLER(handlerpdf);
MEDIA_DECLARE_MIME_HANDLER(handlerpsd);
MEDIA_DECLARE_MIME_HANDLER(handlerxmp);
MEDIA_DECLARE_MIME_HANDLER(handlertfz);
MEDIA_DECLARE_MIME_HANDLER(handlermp3);
MEDIA_DECLARE_MIME_HANDLER(handlerwav);
MEDIA_DECLARE_MIME_HANDLER(handlermid);
MEDIA_DECLARE_MIME_HANDLER(handlerm4a);
MEDIA_DECLARE_MIME_HANDLER(handleroctet_stream);

#undef MEDIA_DECLARE_MIME_HANDLER

// The table of file types. One instance exists per process, made by
// `create` during imaging start-up and read-only afterwards, so lookups may
// run on any thread at once.
class mime_types {
public:
    mime_types();
    mime_types(const mime_types&) = delete;
    mime_types& operator=(const mime_types&) = delete;
    ~mime_types();

    // The process-wide table.
    static void create();
    static std::shared_ptr<mime_types> instance();
    static void release();

    mime_info find_by_id(std::int32_t id) const;
    // The extension with its dot, in any case (".JPG" finds jpeg, "jpg" nothing).
    mime_info find_by_extension(std::string_view extension) const;
    mime_info find_by_extension(std::u16string_view extension) const;
    // Exact, case-sensitive.
    mime_info find_by_mime(std::string_view mime) const;
    mime_info find_by_content(const void* data, std::uint64_t size) const;
    // Sniffs the first `sniff_length` bytes of a file; a missing, unreadable
    // or non-regular file and an empty path give the empty record.
    mime_info find_by_file(const std::string& path) const;
    mime_info find_by_file(const std::u16string& path) const;

    const std::vector<std::unique_ptr<mime_handler>>& handlers() const noexcept { return handlers_; }
    std::uint64_t sniff_length() const noexcept { return sniff_length_; }

private:
    void register_handlers();

    std::vector<std::unique_ptr<mime_handler>> handlers_;
    std::map<std::string, const mime_handler*, std::less<>> by_mime_;
    std::uint64_t sniff_length_ = 0;
};

}  // namespace media
