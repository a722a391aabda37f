// The raw path of "encode": a layout from the call (size, stride, pixel
// format, orientation, resolution, target box and quality) over any bytes,
// plain or as gzip, encoded into a file. A success leaves exactly the file it
// reports; a failure leaves no file at all.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <imaging/imaging_factory.hpp>
#include <remoting/cmd_encode.hpp>
#include <remoting/encode_worker.hpp>

namespace {

using media::remoting::json;

// The folder is made once, on the first call, and later calls return the same string. mkdtemp
// replaces the X's in place, so the pattern must be a writable string.
std::string& work_folder()
{
    static std::string folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-encode-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        return pattern;
    }();
    return folder;
}

// Unlinks the entries first because rmdir takes only an empty folder. A trap or abort skips exit
// handlers, so the folder then stays behind.
void remove_work_folder()
{
    const std::string& folder = work_folder();
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") ::unlink((folder + "/" + name).c_str());
        }
        ::closedir(dir);
    }
    ::rmdir(folder.c_str());
}

// A folder that can't be opened counts as 0, which fails the caller's check, since at least the
// source is expected there.
std::size_t entries_in(const std::string& folder)
{
    std::size_t n = 0;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") ++n;
        }
        ::closedir(dir);
    }
    return n;
}

std::uint32_t le16(const std::uint8_t* p) { return p[0] | (std::uint32_t{p[1]} << 8); }
// The shifts are done unsigned so that a high top byte can't overflow an int; FF FF FF FF becomes
// -1.
std::int32_t le32(const std::uint8_t* p)
{
    return static_cast<std::int32_t>(p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                                     (std::uint32_t{p[3]} << 24));
}

// Bytes 0-3 hold width and height, 4-7 stride, 8 pixel format, 9 flags, 10 quality, 11-12 target
// box, 13 orientation and 14 dpi; byte 15 is not read. The rows follow.
constexpr std::size_t header_size = 16;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    media::environment::initialize(nullptr);
    // The decoders' limit for runs of the fuzzer's memory; larger layouts
    // still go through every check before they are refused.
    media::decode_limits::max_image_area = 1 << 22;
    (void)work_folder();
    // Registered after the folder's static string is built: exit work runs in reverse order, so
    // the string is still alive when the handler reads it.
    std::atexit(remove_work_folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < header_size) return 0;
    static const char* const pixels[] = {"rgb24", "rgba32", "cmyk32", "bgr24", "bgra32", "gray8",
                                         "rgb48", "cmyk64", "argb32", "bilevel", "none"};
    static const char* const targets[] = {"image/jpeg", "image/png", "image/tiff", "image/bmp"};
    static const char* const orientations[] = {"top_left", "left_bottom", "sideways"};
    // Bit 0 picks the gzip name, bits 1-2 the target type, bit 4 the target box. 0x15 gives gzip,
    // 10 % 4 = 2 for image/tiff, and a box.
    const std::uint8_t flags = data[9];
    const bool gzip = flags & 1;
    const std::string folder = work_folder();
    // Only the name changes: the bytes are written as they came, never compressed here.
    const std::string source_path = folder + (gzip ? "/rows.GZ" : "/rows.raw");
    const std::string target_path = folder + "/out";

    std::FILE* file = std::fopen(source_path.c_str(), "wb");
    if (!file) std::abort();
    const std::size_t body = size - header_size;
    if (body && std::fwrite(data + header_size, 1, body, file) != body) std::abort();
    std::fclose(file);

    json params = json::object();
    json& source = params["source"] = json::object();
    source["path"] = source_path;
    source["type"] = "application/octet-stream";
    // Ranges over 0 to 20001, zero included; 65535 becomes 5529.
    source["width"] = le16(data) % 20002;
    source["height"] = le16(data + 2) % 20002;
    source["stride"] = le32(data + 4);
    source["pixel"] = pixels[data[8] % std::size(pixels)];
    source["orientation"] = orientations[data[13] % std::size(orientations)];
    source["dpi"] = data[14];
    json& target = params["target"] = json::object();
    target["path"] = target_path;
    target["type"] = targets[(flags >> 1) % std::size(targets)];
    // Without the bit the keys are absent, which is a different request from a box of 0.
    if (flags & 0x10) {
        target["width"] = data[11];
        target["height"] = data[12];
    }
    target["quality"] = data[10];

    media::remoting::encode_descriptor from;
    media::remoting::encode_descriptor to;
    (void)media::remoting::cmd_encode::read_descriptor(params, "source", from);
    (void)media::remoting::cmd_encode::read_descriptor(params, "target", to);
    media::remoting::encode_job job;
    {
        // The inner scope destroys the worker before the folder is examined.
        media::remoting::encode_worker worker(nullptr);
        worker.run(from, to, job);
    }

    struct stat st {};
    // Each run unlinks the target at its end, so a file found here comes from this run.
    const bool exists = ::stat(target_path.c_str(), &st) == 0;
    if (job.error == 0 && (!exists || static_cast<std::uint64_t>(st.st_size) != job.length)) __builtin_trap();
    if (job.error != 0 && (exists || job.message.empty())) __builtin_trap();
    // Nothing but the source and the target: no temporary survives.
    if (entries_in(folder) != 1 + (exists ? 1 : 0)) __builtin_trap();
    ::unlink(target_path.c_str());
    ::unlink(source_path.c_str());
    return 0;
}
