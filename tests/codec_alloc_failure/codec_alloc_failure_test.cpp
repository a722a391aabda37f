// Decoding and encoding while memory runs out: one allocation of the test
// thread fails, each allocation of the call in turn (as under a ceiling,
// where the large block fails and the small ones after it may not). The call
// then either ends whole or throws std::bad_alloc, never a decoder's or an
// encoder's failure, which would pass the file for damaged.
//
// The program replaces the global operator new and wraps malloc, calloc and
// realloc as its own objects and static libraries call them (its link names
// them): the codecs' buffers and the allocators they hand to libpng and
// MuPDF. What libraries loaded apart allocate for themselves is out of
// reach here. It stands alone for that.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <cutl/io/memory_streams.hpp>
#include <imaging/jpeg_codec.hpp>
#include <imaging/mupdf_codec.hpp>
#include <imaging/png_codec.hpp>
#include <imaging/raster_cursor.hpp>
#include <imaging/tiff_codec.hpp>

#include "../imaging/codec_fixtures.hpp"

namespace {

// While armed, the test thread's allocations succeed `allowed` times, then
// one fails.
struct exhaustion {
    // Thread-local, so allocations on other threads neither use up the count nor get refused.
    // Constant initial values mean the allocation hooks can read these fields without running a
    // constructor first.
    static thread_local bool armed;
    static thread_local std::uint64_t allowed;
    // Tells whether the armed failure was met. disarm() leaves it alone, so the test can still
    // read it after the call has ended; the next arm() clears it.
    static thread_local bool reached;

    static void arm(std::uint64_t after) noexcept
    {
        allowed = after;
        reached = false;
        armed = true;
    }
    static void disarm() noexcept { armed = false; }

    // Asked once by each hook below. After arm(2) the first two requests pass, taking `allowed`
    // from 2 to 0, the third is refused, and the fourth passes again because the refusal disarms.
    static bool refuse() noexcept
    {
        if (!armed) return false;
        if (allowed > 0) {
            --allowed;
            return false;
        }
        reached = true;
        // One failure per arming: the clean-up, and the exception that reports the failure, find
        // memory again.
        armed = false;
        return true;
    }
};
thread_local bool exhaustion::armed = false;
thread_local std::uint64_t exhaustion::allowed = 0;
thread_local bool exhaustion::reached = false;

}  // namespace

extern "C" {
// With the linker's --wrap option, calls to malloc go to __wrap_malloc, and __real_malloc names
// the allocator's own function. The same holds for the other two pairs.
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* p, std::size_t size);

void* __wrap_malloc(std::size_t size)
{
    if (exhaustion::refuse()) {
        // POSIX malloc sets ENOMEM when it fails, so a caller that reads errno sees what a real
        // shortage would show.
        errno = ENOMEM;
        return nullptr;
    }
    return __real_malloc(size);
}

void* __wrap_calloc(std::size_t count, std::size_t size)
{
    if (exhaustion::refuse()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_calloc(count, size);
}

void* __wrap_realloc(void* p, std::size_t size)
{
    // Refused before `p` is touched: as with any failed realloc, the old block stays valid and
    // still belongs to the caller.
    if (exhaustion::refuse()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_realloc(p, size);
}
}

namespace {

void* allocate(std::size_t size, bool nothrow)
{
    // Goes straight to __real_malloc, since a call to malloc from this object would be wrapped and
    // one `new` would count as two allocations. Size 0 becomes 1 because malloc(0) may return
    // null, which would be taken for a failure here.
    void* p = exhaustion::refuse() ? nullptr : __real_malloc(size == 0 ? 1 : size);
    if (!p && !nothrow) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, false); }
void* operator new[](std::size_t size) { return allocate(size, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, true); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, true); }
// Every form of `new` above takes its block from __real_malloc, so free is the match for each form
// of delete; the size and the nothrow tag are not needed.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using codec_test::bytes;
namespace pf = media::pixel_formats;

// What a call made, as bytes to compare. It calls `start` just before the
// codec's call, with the codec made.
using call = std::function<std::string(const std::function<void()>& start)>;

// The length is passed on, so zero bytes inside binary output do not cut the comparison short.
std::string text_of(const unsigned char* data, std::uint64_t size)
{
    return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
}

template <class Decoder>
call decoding(bytes file, media::decode_request request = {})
{
    // The file's bytes are kept in the closure and the decoder is made anew in each run, so a run
    // that failed halfway leaves no decoder state to the next.
    return [file = std::move(file), request](const std::function<void()>& start) {
        cutl::io::memory_reader input(file.data(), file.size());
        cutl::memory_buffer out;
        cutl::io::memory_writer output(out);
        Decoder decoder(nullptr);
        start();
        decoder.decode(request, &input, &output);
        const media::bitmap_info& info = decoder.output_info;
        // Still armed here: an allocation for the answer's text counts as well, and when refused
        // it throws std::bad_alloc from operator new, an outcome the test accepts.
        return std::to_string(info.width) + "x" + std::to_string(info.height) + "/" + std::to_string(info.stride) +
               ":" + text_of(out.data, out.size);
    };
}

template <class Encoder>
call encoding(media::bitmap_info info, bytes pixels, std::int32_t mime)
{
    // `mutable` makes `pixels` non-const, so data() gives a writable pointer. All runs encode from
    // this one copy.
    return [info, pixels = std::move(pixels), mime](const std::function<void()>& start) mutable {
        media::encode_options options;
        options.mime.id = mime;
        options.quality = 0.9;
        media::raster_data_cursor source({info, pixels.data()});
        cutl::memory_buffer out;
        cutl::io::memory_writer output(out);
        Encoder encoder(nullptr);
        start();
        encoder.encode(options, source, &output);
        return text_of(out.data, out.size);
    };
}

call pdf_thumbnail(bytes file)
{
    return [file = std::move(file)](const std::function<void()>& start) {
        const media::mime_info pdf{media::mime_id::pdf, "pdf", "application/pdf", ".pdf"};
        cutl::io::memory_reader input(file.data(), file.size());
        cutl::memory_buffer unused;
        cutl::io::memory_writer output(unused);
        media::mupdf_metareader reader(nullptr);
        media::metadata_options options;
        options.thumbnail = true;
        start();
        reader.extract(options, {&input, pdf}, &output);
        const auto& m = reader.metadata;
        // An extraction that returns normally but without a thumbnail gets a text of its own, so
        // that a failure swallowed inside it shows up as a result that differs from the whole one.
        if (!m.has_thumbnail) return std::string("no thumbnail");
        return std::to_string(m.width) + "x" + std::to_string(m.height) + ":" +
               text_of(m.thumbnail.data, m.thumbnail.size);
    };
}

// The call's answer, or what it threw, with the allocation after `allowed`
// refused; with none refused when `allowed` is empty.
std::string outcome(const call& run, std::optional<std::uint64_t> allowed = std::nullopt)
{
    std::string answer;
    try {
        answer = run([&] {
            // With `allowed` empty nothing is armed, and the run goes through with the hooks
            // passing every request on.
            if (allowed) exhaustion::arm(*allowed);
        });
    } catch (const std::bad_alloc&) {
        answer = "std::bad_alloc";
    } catch (const std::exception& e) {
        // Another exception can arrive with the failure still pending. Building the message
        // allocates, and a refusal there would throw out of this handler.
        exhaustion::disarm();
        answer = std::string("exception: ") + e.what();
    }
    // A call that made no more than `allowed` allocations ends still armed; without this the next
    // allocation of the test itself could be refused.
    exhaustion::disarm();
    return answer;
}

struct codec_case {
    const char* name;
    call run;
};

bytes rgba_rows(std::uint32_t width, std::uint32_t height) { return codec_test::gradient(width, height, 4); }

media::bitmap_info bitmap(std::uint32_t width, std::uint32_t height, const media::pixel_format& format)
{
    // The encoder cases have rows of 37 × 4 = 148, 40 × 3 = 120 and 20 × 3 = 60 bytes, all
    // multiples of four, so rounding a stride up to four bytes would not change them.
    return media::bitmap_info({width, height}, format, media::default_stride(width, format.bits_per_pixel));
}

std::vector<codec_case> codec_cases()
{
    codec_test::png_layout png;
    png.width = 37;
    png.height = 23;
    // Colour type 6 in PNG is RGB with alpha, which matches the four channels of rgba_rows().
    png.color_type = 6;
    codec_test::png_layout interlaced = png;
    interlaced.interlaced = true;
    const std::string jpeg = [] {
        const bytes file = codec_test::write_jpeg({24, 16}, codec_test::gradient(24, 16, 3));
        return std::string(file.begin(), file.end());
    }();
    const std::string image = pdf_test::pdf_jpeg_image(jpeg, 24, 16);
    const bytes page = codec_test::write_pdf({{120, 80, codec_test::pdf_fill(1, 0, 0, 10, 10, 50, 30), ""}});
    // The matrix scales the image's unit square to 48 × 32 and moves it by 8, 8: the 24 × 16 image
    // is drawn at twice its size with a margin of 8 on each side of the 64 × 48 page. The
    // resources look for it as object 5.
    const bytes page_with_image =
        codec_test::write_pdf({{64, 48, "q 48 0 0 32 8 8 cm /Im1 Do Q", "<< /XObject << /Im1 5 0 R >> >>"}}, image);
    media::decode_request fitted;
    fitted.width = 90;
    fitted.height = 90;
    return {
        {"png_decode", decoding<media::png_decoder>(codec_test::write_png(png, rgba_rows(37, 23)))},
        {"png_decode_interlaced", decoding<media::png_decoder>(codec_test::write_png(interlaced, rgba_rows(37, 23)))},
        {"png_encode", encoding<media::png_encoder>(bitmap(37, 23, pf::rgba32), rgba_rows(37, 23), media::mime_id::png)},
        {"jpeg_decode", decoding<media::jpeg_decoder>(codec_test::write_jpeg({40, 30}, codec_test::gradient(40, 30, 3)))},
        {"jpeg_encode", encoding<media::jpeg_encoder>(bitmap(40, 30, pf::rgb24), codec_test::gradient(40, 30, 3),
                                                      media::mime_id::jpeg)},
        {"tiff_decode", decoding<media::tiff_decoder>(codec_test::ifd_first_tiff(21, 13, codec_test::gradient(21, 13, 3)))},
        {"tiff_encode", encoding<media::tiff_encoder>(bitmap(20, 13, pf::rgb24), codec_test::gradient(20, 13, 3),
                                                      media::mime_id::tiff)},
        {"pdf_decode", decoding<media::mupdf_decoder>(page, fitted)},
        {"pdf_decode_jpeg_image", decoding<media::mupdf_decoder>(page_with_image)},
        {"pdf_thumbnail", pdf_thumbnail(page)},
    };
}

TEST(CodecsOutOfMemory, EveryCallEndsWholeOrWithBadAlloc)
{
    for (const codec_case& c : codec_cases()) {
        SCOPED_TRACE(c.name);
        // The yardstick for all later runs, so it must be a success itself. A failed assertion
        // here ends the whole test, not just this case.
        const std::string whole = outcome(c.run);
        ASSERT_TRUE(!whole.starts_with("exception: ") && whole != "std::bad_alloc") << whole;
        std::uint64_t failed = 0;
        // Has no upper bound of its own: each pass lets one more allocation through, until the
        // call finishes without meeting the refusal. A call with three allocations is refused at
        // `after` 0, 1 and 2 and ends the loop at 3, with `failed` at 3.
        for (std::uint64_t after = 0;; ++after) {
            const std::string got = outcome(c.run, after);
            if (!exhaustion::reached) {
                EXPECT_EQ(got, whole) << "with room for every allocation";
                break;
            }
            ++failed;
            // The whole result is accepted even though an allocation was refused, since a codec
            // may manage without that block.
            if (got != whole && got != "std::bad_alloc") {
                // Messages are printed as they are; other results are binary, so their size is
                // given instead.
                const bool text = got.starts_with("exception: ") || got == "no thumbnail";
                ADD_FAILURE() << "out of memory after " << after << " allocations: "
                              << (text ? got : "another result, of " + std::to_string(got.size()) + " bytes");
                // Leaves this codec at its first wrong outcome; the remaining cases still run.
                break;
            }
        }
        // If the pass with `after` 0 refuses nothing, the loop ends at once with no failure tried,
        // which would otherwise look like success.
        EXPECT_GT(failed, 0u) << "the call allocates nothing the test can refuse";
    }
}

}  // namespace
