#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <cutl/encoding.hpp>
#include <cutl/heap.hpp>
#include <cutl/io/stream.hpp>
#include <cutl/memory_buffer.hpp>
#include <cutl/properties.hpp>
#include <cutl/string_builder.hpp>
#include <cutl/text_template.hpp>
#include <wpd/api.hpp>
#include <imaging/bitmap_info.hpp>
#include <imaging/image_metadata.hpp>
#include <imaging/mime_types.hpp>
#include <mediacat/media_item.hpp>
#include <mediacat/path_resolver.hpp>
#include <mediacat/workflows/context.hpp>

namespace cutl {
struct filecopy_context;
class memory_budget;
}

namespace media {
class image_decoder;
class image_encoder;
class image_optimizer;
class metadata_reader;
class raster_adapter;
class raster_view;
}  // namespace media

namespace media::cataloging::workflows {

// The outputs an item records, for the up-to-date test.
enum class output_kind { metadata, thumbnail, preview, tiles };

// The worker that the steps use to learn about and transform one item at a
// time. Each fact (paths, type, bytes, header, pixels, metadata) is found on
// first demand and kept for the later steps of the same item. Failures of
// the item are not exceptions: `fail` records them and the steps stop. Only
// running out of memory passes as one, from wherever it happens, to the
// activity, which ends the item with fail_out_of_memory.
//
// Every output is written under a temporary name beside its target and
// renamed into place when complete, so a failed write leaves the earlier
// file as it was and no partial file behind.
class job {
public:
    // Buffers above this are freed after an item rather than kept, unless
    // keep_buffers_up_to says otherwise.
    static constexpr std::uint64_t keep_limit = 50331648;

    explicit job(context_ptr run);
    job(const job&) = delete;
    job& operator=(const job&) = delete;
    ~job();

    // Prepares for the next item; std::invalid_argument "undefined argument"
    // for a null item.
    void reset(media_item_ptr item);
    // Drops the item and empties the buffers (freeing the large ones).
    void release_item();
    // Frees everything and drops the context; the end of a batch.
    void release();
    // Buffers above `bytes` are freed after each item.
    void keep_buffers_up_to(std::uint64_t bytes) noexcept { keep_limit_ = bytes; }

    // Paths, times, type and whether it decodes; at most once per item.
    void identify();
    bool check_file_size();
    bool check_image_area();
    bool find_decoder();
    bool find_encoder(const media::mime_info& mime);
    bool find_metadata_reader();
    // The file's bytes in file_data; a read that gives fewer bytes than the
    // identified size fails the item.
    bool fetch();
    // The header from the decoder.
    bool probe();
    bool decode();
    bool convert_to_rgb24();
    bool resize(std::uint32_t width, std::uint32_t height);
    // The metadata record and, when extracting, the metadata document. A
    // reader that rejects the metadata is a warning: the pixels may still
    // make the other outputs.
    bool fetch_metadata();
    // What the no-changes tests compare with: the original copy when there
    // is one, else the source.
    const cutl::io::file_info& reference_info() const noexcept;
    // Whether the item records the output and its file is there with the
    // recorded size and is not older than the reference.
    bool up_to_date(output_kind kind);

    void fail(const std::string& message);
    // The item ran out of memory (or of threads): what it holds is given
    // back, then it fails with not_enough_memory. When even that finds no
    // room its status is "error", which needs none.
    void fail_out_of_memory() noexcept;
    // Frees the item's buffers, whatever their size, the codecs with theirs,
    // and its share of the image budget.
    void free_item_memory() noexcept;

    // The original copy and the metadata file.
    bool copy_source();
    bool copy_from_file(const cutl::dual_string& target);
    bool copy_from_device(const cutl::dual_string& target);
    // The transfer interface of the item's device; null after fail().
    std::shared_ptr<media::wpd::api::resources> device_resources();
    bool copy_file(const cutl::dual_string& source, const cutl::dual_string& target);
    bool save_metadata();

    // Thumbnail, preview and tile file.
    bool make_thumbnail();
    bool make_preview();
    bool make_tiles();
    bool save_embedded_thumbnail();
    bool render_thumbnail();
    // 0 thumbnail, 1 preview.
    bool make_rendition(int kind);

    // The optimized copy and its output record (held in `output`). The
    // record exists from the start, so a failure anywhere sets its status;
    // the copy is recorded with the item as one of its renders.
    bool optimize();
    bool find_optimizer();
    // The file unchanged.
    bool copy_as_is(const cutl::dual_string& target);
    // Through the type's optimizer, at most `size`.
    bool reencode(const cutl::dual_string& target, const media::bitmap_size& size);

    // State, for the steps and tests.
    const context_ptr& run() const noexcept { return context_; }
    const media_item_ptr& item() const noexcept { return item_; }
    bool identified() const noexcept { return identified_; }
    bool source_found() const noexcept { return source_found_; }
    bool original_found() const noexcept { return original_found_; }
    bool decodable() const noexcept { return decodable_; }
    std::uint32_t status() const noexcept { return status_; }
    const media::mime_info& mime() const noexcept { return mime_; }
    const media::bitmap_info& header() const noexcept { return header_; }
    const media::bitmap_info& image() const noexcept { return image_; }
    const media::image_metadata& metadata() const noexcept { return metadata_; }
    const cutl::memory_buffer& file_data() const noexcept { return file_data_; }
    const cutl::memory_buffer& pixels() const noexcept { return pixels_; }
    const cutl::dual_string& original_path() const noexcept { return original_path_; }
    const cutl::io::file_info& source_info() const noexcept { return source_info_; }
    const std::shared_ptr<cutl::properties::props>& output() const noexcept { return output_; }
    std::uint64_t decode_count() const noexcept { return decode_count_; }

private:
    using clock = std::chrono::steady_clock;

    void mark_modified();
    bool fetch_request();
    // The size the renditions of this run need of the decoded image: none
    // (the whole image) when a tile file is to be made of it.
    media::bitmap_size rendition_size();
    std::shared_ptr<cutl::filecopy_context> new_copy_context();
    // What decoding the item to `size` (empty: full size, for a tile file)
    // takes at most, and what making its outputs from the decoded pixels
    // takes. Both hold the pixels, and the file when it is kept for the next
    // item. The decode adds the file and the decoder's own memory, which go
    // with it; a tile file adds its next levels and waiting tiles, and the
    // 24-bit copy of an image with alpha, which come only after the decode,
    // in the room it left.
    struct memory_use {
        std::uint64_t decoding = 0;
        std::uint64_t decoded = 0;
    };
    memory_use memory_needed(const media::pixel_format& format, const media::bitmap_size& size) const;
    // Holds that much of the image budget from the decode to the end of the
    // item, waiting while items under way hold the rest.
    void hold_memory(std::uint64_t bytes);
    void let_go_memory(std::uint64_t bytes) noexcept;
    // The decoder, encoder, optimizer and metadata reader, made again on
    // their next use.
    void drop_codecs() noexcept;
    void forget_source_facts();
    // Writes the bytes to the path under a temporary name; false with errno.
    bool write_output(const cutl::dual_string& path, const void* data, std::uint64_t size);
    void clear_rendition(int kind);
    // Elapsed microseconds since start.
    static std::int64_t micros_since(clock::time_point start);
    // Records the time since start as the item's run value and logs what
    // was done to the item with the milliseconds it took.
    void record_done(run_value index, clock::time_point start, const char* what);
    // The record of a written optimized copy; the render is recorded.
    void record_optimized(std::uint32_t width, std::uint32_t height, const std::string& format,
                          cutl::properties::value size, const cutl::dual_string& target);
    // One copy with the default copier under the copy lock, durable when
    // asked; fails the item ("cannot get file copier", "cannot copy file")
    // when it cannot be done.
    bool copy_one(const std::string& source, const std::string& target, bool durable);

    context_ptr context_;
    bool identified_ = false;
    bool source_found_ = false;
    bool original_found_ = false;
    bool decodable_ = false;
    std::int32_t scheme_ = 0;
    std::unique_ptr<path_resolver> resolver_;
    std::uint32_t status_ = 0;
    media_item_ptr item_;
    std::string source_name_;
    cutl::dual_string source_path_;
    cutl::io::file_info source_info_;
    cutl::dual_string original_path_;
    cutl::io::file_info original_info_;
    media::mime_info mime_;
    std::shared_ptr<media::metadata_reader> metadata_reader_;
    std::shared_ptr<media::image_decoder> decoder_;
    std::shared_ptr<media::image_encoder> encoder_;
    std::shared_ptr<media::image_optimizer> optimizer_;
    cutl::memory_buffer file_data_;
    cutl::memory_buffer metadata_data_;
    media::image_metadata metadata_;
    bool metadata_tried_ = false;
    bool metadata_ok_ = false;
    media::bitmap_info header_;
    cutl::memory_buffer pixels_;
    cutl::memory_buffer scratch_;
    cutl::memory_buffer encoded_;
    media::bitmap_info image_;
    bool full_size_ = false;  // the item's pixels are needed at full size
    std::shared_ptr<cutl::properties::props> output_;
    // The render path of this job's optimized copies, made once; the
    // binder follows the current item.
    std::unique_ptr<item_binder> binder_;
    std::unique_ptr<cutl::text_template> render_template_;
    cutl::string_builder render_text_;
    std::unique_ptr<media::raster_adapter> adapter_;
    std::unique_ptr<media::raster_view> view_;
    std::uint64_t decode_count_ = 0;
    std::uint64_t keep_limit_ = keep_limit;
    std::uint64_t memory_held_ = 0;
    // What the decoder said it needs beyond the pixels, at the probe.
    std::uint64_t decoder_working_bytes_ = 0;
};

// The status of an item that ran out of memory, or of threads.
using cutl::not_enough_memory;

// Whether an exception says that memory ran out, or the threads whose stacks
// are memory (cutl::out_of_memory). The job's handlers let such failures
// pass, whatever the step; the item then ends with not_enough_memory.
using cutl::out_of_memory;

// The memory that the items decoded at once, in every run of the process,
// hold together: enough for a few large photographs side by side, and no
// more than the room under the process's ceilings (a limit on its address
// space, a cgroup's memory.max) leaves them, so that under a ceiling items
// wait for memory rather than run out of it.
cutl::memory_budget& image_memory();
constexpr std::uint64_t image_memory_limit = 335544320;
// What the room under the ceilings keeps aside for the memory that the
// items' holds do not count: the decoders' and encoders' own blocks, the
// stacks of threads made meanwhile, a new arena of the heap (64 MiB) where
// a far limit or the user let it have more than one (cutl::share_heap).
constexpr std::uint64_t image_memory_margin = std::uint64_t{96} << 20;

// Width times height in 64 bits: no pair of 32-bit sides can wrap.
constexpr std::int64_t image_area(const media::bitmap_info& info) noexcept
{
    return static_cast<std::int64_t>(info.width) * static_cast<std::int64_t>(info.height);
}

// The cancel predicate of file copies: the run's cancel flag.
struct job_copy_cancel_fn {
    std::shared_ptr<context> run;
    bool operator()(cutl::filecopy_context&) const { return run && run->is_cancelled(); }
};

}  // namespace media::cataloging::workflows
