#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <cutl/encoding.hpp>
#include <imaging/bitmap_info.hpp>
#include <imaging/pixel_format.hpp>

#include <remoting/rpc_command.hpp>

namespace media::remoting {

// The member names of the "encode" call.
#define ZANDOR_IMAGE_NAMES(X)                                                                                 \
    X(compress, "compress") X(dpi, "dpi") X(false_text, "false") X(format, "format") X(height, "height")     \
    X(length, "length") X(orientation, "orientation") X(path, "path") X(pixel, "pixel") X(quality, "quality") \
    X(source, "source") X(stride, "stride") X(target, "target") X(true_text, "true") X(type, "type")          \
    X(width, "width")

// The process-wide record of those names; read-only after construction.
class image_properties {
public:
#define ZANDOR_IMAGE_MEMBER(member, text) const std::string member = text;
    ZANDOR_IMAGE_NAMES(ZANDOR_IMAGE_MEMBER)
#undef ZANDOR_IMAGE_MEMBER

    static void create_instance();
    // The record, made first when there is none.
    static std::shared_ptr<image_properties> instance();
    static void release_instance();
};

// One side of an encode call, as the call describes it.
struct encode_descriptor {
    cutl::dual_string path;
    std::string type;  // a MIME text
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t stride = 0;  // bytes per row of raw pixels
    media::resolution resolution;
    media::orientation orientation = 0;
    media::pixel_format pixel_format;  // of raw pixels
    // 0.01 to 1 once read; NaN before.
    double quality = std::numeric_limits<double>::quiet_NaN();
};

// Readers of one member of a JSON object. None fails for a member of another
// kind: they answer false. Absent members clear the output.
// An integer as json_to_int takes it; 0 when absent.
bool member_int(const json& object, const std::string& name, std::int32_t& out);
// A text as json_to_text takes it; cleared for every other kind.
bool member_text(const json& object, const std::string& name, std::string& out);
// member_text in both forms.
bool member_path(const json& object, const std::string& name, cutl::dual_string& out);

// "encode": decodes an image file or raw pixel rows and writes them as an
// image file; answers what was written.
class cmd_encode : public rpc_command {
public:
    static std::shared_ptr<rpc_command> create();
    void execute(rpc_request& request) override;

    // Reads params[name] when it is an object (true); otherwise the
    // descriptor keeps its values (false).
    static bool read_descriptor(const json& params, const std::string& name, encode_descriptor& descriptor);
    // What the reply says of a quality: the percentage it came from.
    static std::int32_t quality_percent(double quality);
};

}  // namespace media::remoting
