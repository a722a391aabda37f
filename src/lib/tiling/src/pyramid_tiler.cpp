#include <tiling/pyramid_tiler.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <cutl/io/memory_streams.hpp>
#include <cutl/work_pool.hpp>
#include <imaging/imaging_factory.hpp>
#include <imaging/jpeg_codec.hpp>

#include "level_halving.hpp"

namespace media::tiling {

namespace {

constexpr std::uint64_t bytes_per_pixel = 3;
// Below this many pixels a level is halved on the calling thread.
constexpr std::uint64_t parallel_halving_area = 256 * 256;
constexpr std::uint64_t level_keep_limit = 1048576;
// The tiles a tiler has in flight: taken by a thread, or encoded and waiting
// for their turn in the file; four a thread let the helpers run ahead while
// the calling thread writes. Each slot keeps the block of its largest tile
// and each thread an encoder, in every tiler of a run's items under way,
// which are one a processor at most. A tiler keeps at most 32 of each
// whatever the processors, so that the tilers together keep at most 32 a
// processor: sized by the pool alone, a tiler's would grow with the
// processors, and all of them with the square.
constexpr std::size_t slots_per_thread = 4;
constexpr std::size_t max_slots = 32;

bool is_input(const bitmap_data& image) noexcept
{
    const bitmap_info& i = image.info;
    return image.data && i.format.is_rgb24() && i.format.bits_per_pixel == 24 && i.width != 0 && i.height != 0 &&
           i.width <= max_side && i.height <= max_side && i.stride >= std::uint64_t{i.width} * bytes_per_pixel;
}

}  // namespace

// The tasks of one batch at a time (bands of a level, tiles) are taken in
// order by the calling thread and by helpers posted to the process's pool;
// the calling thread starts batches, consumes finished tasks in order and
// never leaves a batch while a helper may still touch its buffers.
class pyramid_tiler::impl {
public:
    using task_function = std::function<void(std::size_t task, image_encoder& encoder)>;

    impl(encoder_maker make, unsigned helpers)
        : make_encoder_(std::move(make)),
          pool_(cutl::work_pool::shared()),
          // A helper beyond the slots would find no tile to take.
          helper_limit_(std::min<unsigned>(helpers != 0 ? helpers : pool_.size(), max_slots - 1))
    {
    }

    ~impl()
    {
        // Helpers posted but not yet started still come to find nothing.
        std::unique_lock<std::mutex> lock(mutex_);
        abort_ = true;
        task_done_.wait(lock, [this] { return helpers_ == 0; });
    }

    tiling_result write(const bitmap_data& image, const std::string& path, const tiling_options& options,
                        const cancel_test& cancelled);

private:
    void prepare();
    bool can_take() const noexcept { return !abort_ && next_ < count_ && next_ < limit_; }
    // Runs the next task that may be taken, unlocked meanwhile; false when
    // there is none.
    bool run_one(std::unique_lock<std::mutex>& lock, image_encoder& encoder);
    // Posts helpers while tasks wait that no helper is there to take.
    void call_helpers();
    void help();

    // Batches.
    void start(std::size_t count, std::size_t window, task_function task);
    // False when a task failed; waits until task i is done otherwise.
    bool wait_for(std::size_t i);
    void slide(std::size_t limit);
    // Stops handing out tasks and waits until no helper runs one.
    void quiesce() noexcept;
    void rethrow_failure();
    void run_all(std::size_t count, const task_function& task);

    void halve(const bitmap_data& source, const detail::level_coverage& coverage, const bitmap_data& target);
    void encode_tile(std::size_t i, image_encoder& encoder);

    encoder_maker make_encoder_;
    cutl::work_pool& pool_;
    const unsigned helper_limit_;
    // One for each helper and one for the calling thread, made on the
    // calling thread; each in use by one thread at a time.
    std::vector<std::shared_ptr<image_encoder>> encoders_;
    std::vector<image_encoder*> idle_encoders_;
    image_encoder* own_encoder_ = nullptr;

    std::mutex mutex_;
    std::condition_variable task_done_;
    task_function task_;
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    std::size_t limit_ = 0;
    std::size_t running_ = 0;
    unsigned helpers_ = 0;  // posted and not yet returned
    static constexpr std::size_t nobody = static_cast<std::size_t>(-1);
    std::size_t awaited_ = nobody;
    std::vector<unsigned char> finished_;
    bool abort_ = false;
    std::exception_ptr failure_;

    // What encode_tile reads, set for each level.
    bitmap_data level_pixels_;
    pyramid_level level_;
    tile_geometry geometry_;
    encode_options tile_options_;
    // Encoded tiles waiting for their turn in the file, used round-robin.
    std::vector<cutl::memory_buffer> slots_;
    // The levels below full size, in turn.
    cutl::memory_buffer levels_[2];
};

void pyramid_tiler::impl::prepare()
{
    if (encoders_.empty()) {
        // All or none: a tiler left with some would find no encoder of its own.
        std::vector<std::shared_ptr<image_encoder>> made;
        std::vector<image_encoder*> idle;
        for (unsigned i = 0; i <= helper_limit_; ++i) {
            std::shared_ptr<image_encoder> encoder =
                make_encoder_ ? make_encoder_() : std::make_shared<jpeg_encoder>(nullptr);
            if (!encoder || !encoder->supports(tile_options_.mime)) throw std::runtime_error("missing encoder");
            made.push_back(std::move(encoder));
        }
        for (unsigned i = 0; i < helper_limit_; ++i) idle.push_back(made[i].get());
        own_encoder_ = made.back().get();
        encoders_.swap(made);
        idle_encoders_.swap(idle);
    }
    if (slots_.empty())
        slots_.resize(std::clamp<std::size_t>(std::size_t{helper_limit_ + 1} * slots_per_thread, 16, max_slots));
}

bool pyramid_tiler::impl::run_one(std::unique_lock<std::mutex>& lock, image_encoder& encoder)
{
    if (!can_take()) return false;
    const std::size_t i = next_++;
    ++running_;
    lock.unlock();
    std::exception_ptr failed;
    try {
        task_(i, encoder);
    } catch (...) {
        failed = std::current_exception();
    }
    lock.lock();
    if (failed) {
        if (!failure_) failure_ = failed;
        abort_ = true;
    }
    finished_[i] = 1;
    --running_;
    if (i == awaited_ || failed || running_ == 0) task_done_.notify_all();
    return true;
}

void pyramid_tiler::impl::help()
{
    std::unique_lock<std::mutex> lock(mutex_);
    image_encoder* encoder = idle_encoders_.back();
    idle_encoders_.pop_back();
    while (run_one(lock, *encoder)) {
    }
    idle_encoders_.push_back(encoder);
    --helpers_;
    task_done_.notify_all();
}

void pyramid_tiler::impl::call_helpers()
{
    unsigned posts = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!can_take()) return;
        const std::size_t waiting = std::min(count_, limit_) - next_;
        while (helpers_ < helper_limit_ && posts < waiting) {
            ++helpers_;
            ++posts;
        }
    }
    for (unsigned i = 0; i < posts; ++i) {
        try {
            pool_.post([this] { help(); }, true);
        } catch (...) {
            // No memory to post the rest: counted as posted, they would be
            // waited for by the destructor for ever. The calling thread
            // takes their tasks.
            const std::lock_guard<std::mutex> lock(mutex_);
            helpers_ -= posts - i;
            task_done_.notify_all();
            return;
        }
    }
}

void pyramid_tiler::impl::start(std::size_t count, std::size_t window, task_function task)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        task_ = std::move(task);
        finished_.assign(count, 0);
        count_ = count;
        next_ = 0;
        limit_ = window;
        abort_ = false;
        failure_ = nullptr;
    }
    call_helpers();
}

bool pyramid_tiler::impl::wait_for(std::size_t i)
{
    std::unique_lock<std::mutex> lock(mutex_);
    awaited_ = i;
    // The calling thread takes tasks too rather than sleep.
    while (finished_[i] == 0 && !failure_)
        if (!run_one(lock, *own_encoder_)) task_done_.wait(lock);
    awaited_ = nobody;
    return !failure_;
}

void pyramid_tiler::impl::slide(std::size_t limit)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        limit_ = limit;
    }
    // One more task can be taken.
    call_helpers();
}

void pyramid_tiler::impl::quiesce() noexcept
{
    std::unique_lock<std::mutex> lock(mutex_);
    abort_ = true;
    task_done_.wait(lock, [this] { return running_ == 0; });
    count_ = 0;
    next_ = 0;
}

void pyramid_tiler::impl::rethrow_failure()
{
    std::exception_ptr failed;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        failed = failure_;
        failure_ = nullptr;
    }
    if (failed) std::rethrow_exception(failed);
}

void pyramid_tiler::impl::run_all(std::size_t count, const task_function& task)
{
    start(count, count, task);
    for (std::size_t i = 0; i < count; ++i)
        if (!wait_for(i)) break;
    quiesce();
    rethrow_failure();
}

void pyramid_tiler::impl::halve(const bitmap_data& source, const detail::level_coverage& coverage,
                                const bitmap_data& target)
{
    const std::uint32_t rows = target.info.height;
    if (target.info.size().area() < parallel_halving_area) {
        detail::halve_rows(source, coverage, target, 0, rows);
        return;
    }
    const std::size_t bands = std::min<std::size_t>(rows, std::size_t{helper_limit_ + 1} * 4);
    run_all(bands, [&](std::size_t band, image_encoder&) {
        const auto first = static_cast<std::uint32_t>(std::uint64_t{rows} * band / bands);
        const auto end = static_cast<std::uint32_t>(std::uint64_t{rows} * (band + 1) / bands);
        detail::halve_rows(source, coverage, target, first, end);
    });
}

void pyramid_tiler::impl::encode_tile(std::size_t i, image_encoder& encoder)
{
    const auto row = static_cast<std::uint32_t>(i / level_.columns);
    const auto column = static_cast<std::uint32_t>(i % level_.columns);
    const bitmap_rect rect = tile_rect(level_, geometry_, column, row);
    const std::uint64_t stride = level_pixels_.info.stride;
    const bitmap_data tile{bitmap_info({rect.width, rect.height}, pixel_formats::rgb24,
                                       static_cast<std::uint32_t>(stride)),
                           level_pixels_.data + rect.y * stride + rect.x * bytes_per_pixel};
    raster_data_cursor cursor(tile);
    encode_options options = tile_options_;
    options.width = rect.width;
    options.height = rect.height;
    cutl::memory_buffer& slot = slots_[i % slots_.size()];
    slot.size = 0;
    cutl::io::memory_writer writer(slot);
    encoder.encode(options, cursor, &writer);
}

tiling_result pyramid_tiler::impl::write(const bitmap_data& image, const std::string& path,
                                         const tiling_options& options, const cancel_test& cancelled)
{
    if (!is_input(image)) throw std::invalid_argument("invalid bitmap");
    tile_options_ = encode_options();
    tile_options_.mime = tiling_mime_table().find_by_id(mime_id::jpeg);
    tile_options_.quality = options.quality;
    tile_options_.compress = true;
    prepare();

    geometry_ = cutting_geometry(options.tile_size, options.tile_overlap);
    const std::vector<pyramid_level> levels = make_pyramid(image.info.size(), geometry_.tile_size);
    tiling_result result;
    result.layout = make_tile_spec(image.info.size(), static_cast<std::uint32_t>(levels.size()), tile_options_.mime,
                                 geometry_.tile_size, geometry_.overlap);

    // The levels of a large image go back to the heap when it is written,
    // where the next image takes them whichever tiler cuts it; kept here they
    // would add up over the tilers of the items under way.
    struct levels_kept_small {
        cutl::memory_buffer* levels;
        ~levels_kept_small()
        {
            for (int i = 0; i < 2; ++i)
                if (levels[i].capacity > level_keep_limit) levels[i].release();
        }
    } trim{levels_};
    zip_tile_file file;
    try {
        file.create(path, result.layout);
        // Once asked and answered yes, the answer stands.
        bool cancel = false;
        const auto stopped = [&] {
            if (!cancel && cancelled) cancel = cancelled();
            return cancel;
        };
        bitmap_data previous = image;
        detail::level_coverage coverage;
        for (std::size_t index = 0; index < levels.size() && !stopped(); ++index) {
            level_ = levels[index];
            if (index == 0) {
                level_pixels_ = image;
            } else {
                cutl::memory_buffer& buffer = levels_[(index - 1) % 2];
                const auto stride = static_cast<std::uint32_t>(std::uint64_t{level_.width} * bytes_per_pixel);
                const bitmap_info info({level_.width, level_.height}, pixel_formats::rgb24, stride);
                if (buffer.capacity < info.byte_size()) buffer.allocate(info.byte_size());
                level_pixels_ = {info, buffer.data};
                halve(previous, coverage, level_pixels_);
                coverage = coverage.halved(previous.info.width, previous.info.height);
            }
            previous = level_pixels_;

            const std::size_t count = std::size_t{level_.columns} * level_.rows;
            start(count, slots_.size(), [this](std::size_t i, image_encoder& encoder) { encode_tile(i, encoder); });
            for (std::size_t i = 0; i < count; ++i) {
                if (stopped() || !wait_for(i)) break;
                const cutl::memory_buffer& slot = slots_[i % slots_.size()];
                cutl::io::memory_reader reader(slot.data, slot.size);
                const tile_key key{level_.level, static_cast<std::uint32_t>(i % level_.columns),
                                   static_cast<std::uint32_t>(i / level_.columns)};
                file.write_tile(key, &reader);
                slide(i + 1 + slots_.size());
            }
            quiesce();
            rethrow_failure();
        }
        if (stopped()) {
            file.discard();
            return result;
        }
        file.close();
    } catch (...) {
        quiesce();
        file.discard();
        throw;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) result.file_size = static_cast<std::uint64_t>(st.st_size);
    result.complete = true;
    return result;
}

pyramid_tiler::pyramid_tiler(encoder_maker make_encoder, unsigned helpers)
    : impl_(std::make_unique<impl>(std::move(make_encoder), helpers))
{
}

pyramid_tiler::~pyramid_tiler() = default;

tiling_result pyramid_tiler::write(const bitmap_data& image, const std::string& path, const tiling_options& options,
                                   const cancel_test& cancelled)
{
    return impl_->write(image, path, options, cancelled);
}

pyramid_tiler::encoder_maker jpeg_encoders(std::shared_ptr<imaging_factory> factory)
{
    return [factory = std::move(factory)]() -> std::shared_ptr<image_encoder> {
        return factory ? factory->create_encoder(tiling_mime_table().find_by_id(mime_id::jpeg)) : nullptr;
    };
}

}  // namespace media::tiling
