#include <mediacat/io_manager.hpp>

#include <mutex>

namespace media::cataloging {

namespace {

std::mutex& slot_mutex()
{
    static std::mutex m;
    return m;
}

std::shared_ptr<io_manager>& slot()
{
    static std::shared_ptr<io_manager> s;
    return s;
}

}  // namespace

void io_manager::create_instance()
{
    std::lock_guard<std::mutex> lock(slot_mutex());
    if (!slot()) slot() = std::make_shared<io_manager>();
}

void io_manager::destroy_instance()
{
    std::shared_ptr<io_manager> gone;
    std::lock_guard<std::mutex> lock(slot_mutex());
    gone.swap(slot());
}

std::shared_ptr<io_manager> io_manager::instance()
{
    std::lock_guard<std::mutex> lock(slot_mutex());
    return slot();
}

}  // namespace media::cataloging
