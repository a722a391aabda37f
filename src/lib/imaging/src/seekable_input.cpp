#include "seekable_input.hpp"

namespace media::detail {

seekable_input::seekable_input(cutl::io::sequential_stream* input, std::uint64_t max_size)
{
    if (!input) return;
    if (auto* random = dynamic_cast<cutl::io::random_stream*>(input)) {
        stream_ = random;
        return;
    }
    // One byte more than allowed tells a file that is too large from one that fits.
    if (input->read_all(copy_, max_size + 1).failed() || copy_.size > max_size) return;
    reader_.emplace(copy_);
    stream_ = &*reader_;
}

}  // namespace media::detail
