#include <tiling/pyramid_tiler.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <cutl/io/memory_streams.hpp>
#include <cutl/processors.hpp>
#include <imaging/imaging_factory.hpp>
#include <imaging/jpeg_codec.hpp>

#include "level_halving.hpp"

namespace media::tiling {

namespace {

constexpr std::uint32_t max_side = 2147483647u;
constexpr std::uint64_t bytes_per_pixel = 3;
// Below this many pixels a level is halved on the calling thread.
constexpr std::uint64_t parallel_halving_area = 256 * 256;

bool is_input(const bitmap_data& image) noexcept
{
    const bitmap_info& i = image.info;
    return image.data && i.format.is_rgb24() && i.format.bits_per_pixel == 24 && i.width != 0 && i.height != 0 &&
           i.width <= max_side && i.height <= max_side && i.stride >= std::uint64_t{i.width} * bytes_per_pixel;
}

}  // namespace

// The worker threads run the tasks of one batch at a time; the calling thread
// starts batches, consumes finished tasks in order and never leaves a batch
// while a worker may still touch its buffers.
class pyramid_tiler::impl {
public:
    using task_function = std::function<void(std::size_t task, unsigned worker)>;

    impl(encoder_maker make, unsigned threads)
        : make_encoder_(std::move(make)),
          thread_count_(threads != 0 ? threads : std::max(2u, cutl::usable_processors()) - 1)
    {
    }

    ~impl()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        work_ready_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    tiling_result write(const bitmap_data& image, const std::string& path, const tiling_options& options,
                        const cancel_test& cancelled);

private:
    void prepare();
    void run_worker(unsigned worker);
    // Runs the next task that may be taken, unlocked meanwhile; false when
    // there is none.
    bool run_one(std::unique_lock<std::mutex>& lock, unsigned worker);

    // Batches.
    void start(std::size_t count, std::size_t window, task_function task);
    // False when a task failed; waits until task i is done otherwise.
    bool wait_for(std::size_t i);
    void slide(std::size_t limit);
    // Stops handing out tasks and waits until no worker runs one.
    void quiesce() noexcept;
    void rethrow_failure();
    void run_all(std::size_t count, const task_function& task);

    void halve(const bitmap_data& source, const detail::level_coverage& coverage, const bitmap_data& target);
    void encode_tile(std::size_t i, unsigned worker);

    encoder_maker make_encoder_;
    const unsigned thread_count_;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<image_encoder>> encoders_;

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable task_done_;
    task_function task_;
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    std::size_t limit_ = 0;
    std::size_t running_ = 0;
    static constexpr std::size_t nobody = static_cast<std::size_t>(-1);
    std::size_t awaited_ = nobody;
    std::vector<unsigned char> finished_;
    bool abort_ = false;
    bool stop_ = false;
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
        // One for each worker and one for the calling thread.
        for (unsigned i = 0; i <= thread_count_; ++i) {
            std::shared_ptr<image_encoder> encoder =
                make_encoder_ ? make_encoder_() : std::make_shared<jpeg_encoder>(nullptr);
            if (!encoder || !encoder->supports(tile_options_.mime)) throw std::runtime_error("missing encoder");
            encoders_.push_back(std::move(encoder));
        }
    }
    // Room for the workers to run ahead while the calling thread writes or
    // waits for the processor.
    if (slots_.empty()) slots_.resize(std::max<std::size_t>(64, std::size_t{thread_count_ + 1} * 16));
    while (threads_.size() < thread_count_) {
        const auto worker = static_cast<unsigned>(threads_.size());
        threads_.emplace_back([this, worker] { run_worker(worker); });
    }
}

bool pyramid_tiler::impl::run_one(std::unique_lock<std::mutex>& lock, unsigned worker)
{
    if (abort_ || next_ >= count_ || next_ >= limit_) return false;
    const std::size_t i = next_++;
    ++running_;
    lock.unlock();
    std::exception_ptr failed;
    try {
        task_(i, worker);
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

void pyramid_tiler::impl::run_worker(unsigned worker)
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_)
        if (!run_one(lock, worker)) work_ready_.wait(lock);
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
    work_ready_.notify_all();
}

bool pyramid_tiler::impl::wait_for(std::size_t i)
{
    std::unique_lock<std::mutex> lock(mutex_);
    awaited_ = i;
    // The calling thread takes tasks too rather than sleep.
    while (finished_[i] == 0 && !failure_)
        if (!run_one(lock, thread_count_)) task_done_.wait(lock);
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
    work_ready_.notify_one();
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
    const std::size_t bands = std::min<std::size_t>(rows, std::size_t{thread_count_} * 4);
    run_all(bands, [&](std::size_t band, unsigned) {
        const auto first = static_cast<std::uint32_t>(std::uint64_t{rows} * band / bands);
        const auto end = static_cast<std::uint32_t>(std::uint64_t{rows} * (band + 1) / bands);
        detail::halve_rows(source, coverage, target, first, end);
    });
}

void pyramid_tiler::impl::encode_tile(std::size_t i, unsigned worker)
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
    encoders_[worker]->encode(options, cursor, &writer);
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
            start(count, slots_.size(), [this](std::size_t i, unsigned worker) { encode_tile(i, worker); });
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

pyramid_tiler::pyramid_tiler(encoder_maker make_encoder, unsigned threads)
    : impl_(std::make_unique<impl>(std::move(make_encoder), threads))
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
