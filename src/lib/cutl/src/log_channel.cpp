#include <cutl/log_channel.hpp>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>

namespace cutl {

namespace {

namespace logging = boost::log;

using sink_type = logging::sinks::synchronous_sink<logging::sinks::text_ostream_backend>;

const logging::attribute_name& line_id_name()
{
    static const logging::attribute_name name("LineID");
    return name;
}

const logging::attribute_name& timestamp_name()
{
    static const logging::attribute_name name("TimeStamp");
    return name;
}

const logging::attribute_name& pid_name()
{
    static const logging::attribute_name name("PID");
    return name;
}

const logging::attribute_name& severity_name()
{
    static const logging::attribute_name name("Severity");
    return name;
}

const logging::attribute_name& channel_name()
{
    static const logging::attribute_name name("Channel");
    return name;
}

// Accepts nothing. The core sends records to its console sink whenever no
// sink at all is registered, which happens here once the last channel is
// gone or when no channel could open its file.
struct discard_backend : logging::sinks::basic_sink_backend<logging::sinks::concurrent_feeding> {
    void consume(const logging::record_view&) {}
};

// A name already present keeps its first registration, so every channel
// sees the same line counter.
void register_process_attributes(std::uint32_t pid)
{
    auto core = logging::core::get();
    static std::once_flag discard_once;
    std::call_once(discard_once, [&core] {
        auto sink = boost::make_shared<logging::sinks::unlocked_sink<discard_backend>>();
        sink->set_filter([](const logging::attribute_value_set&) { return false; });
        core->add_sink(sink);
    });
    core->add_global_attribute(line_id_name(), logging::attributes::counter<std::uint32_t>(1, 1));
    core->add_global_attribute(timestamp_name(), logging::attributes::local_clock());
    core->add_global_attribute(pid_name(), logging::attributes::constant<std::uint32_t>(pid));
}

void write_severity(logging::formatting_ostream& out, log_level level)
{
    switch (level) {
    case log_level::info: out << "  log  "; break;
    case log_level::warning: out << "! warn "; break;
    case log_level::error: out << "* error"; break;
    default: out << static_cast<std::int32_t>(level); break;
    }
}

void write_timestamp(logging::formatting_ostream& out, const boost::posix_time::ptime& t)
{
    if (t.is_special()) {
        out << "\t";
        return;
    }
    const auto ymd = t.date().year_month_day();
    const auto tod = t.time_of_day();
    const long long micros =
        static_cast<long long>(tod.fractional_seconds()) * 1000000 / tod.ticks_per_second();
    char text[48];
    const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d\t%02d:%02d:%02d.%06lld",
                                static_cast<int>(ymd.year), static_cast<int>(ymd.month),
                                static_cast<int>(ymd.day), static_cast<int>(tod.hours()),
                                static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()), micros);
    out.write(text, n);
}

void format_line(const logging::record_view& rec, logging::formatting_ostream& out)
{
    if (auto id = logging::extract<std::uint32_t>(line_id_name(), rec))
        out << *id;
    out << '\t';
    if (auto pid = logging::extract<std::uint32_t>(pid_name(), rec))
        out << *pid;
    out << '\t';
    if (auto ts = logging::extract<boost::posix_time::ptime>(timestamp_name(), rec))
        write_timestamp(out, *ts);
    else
        out << '\t';
    out << '\t';
    if (auto level = logging::extract<log_level>(severity_name(), rec))
        write_severity(out, *level);
    out << '\t';
    if (auto message = rec[logging::expressions::smessage])
        out << *message;
    // The backend adds the LF.
    out << '\r';
}

}  // namespace

log_channel_impl::log_channel_impl(const std::string& channel, const boost::filesystem::path& directory,
                                   const std::string& file_name)
    : channel_(channel), directory_(directory), file_name_(file_name)
{
    const auto pid = static_cast<std::uint32_t>(::getpid());
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr)
        throw std::runtime_error("could not convert calendar time to local time");

    register_process_attributes(pid);

    if (!boost::filesystem::exists(directory_))
        boost::filesystem::create_directories(directory_);

    const std::string name =
        file_name_.empty() ? make_file_name(make_base_name(pid, local), channel_) : make_file_name(file_name_, channel_);
    path_ = directory_ / name;

    stream_ = boost::make_shared<std::ofstream>();
    stream_->open(path_.string(), std::ios::out | std::ios::app | std::ios::binary);
    // Without a file there is no sink at all: records of this channel are then
    // dropped before their message is formatted.
    if (!stream_->is_open())
        return;

    auto backend = boost::make_shared<logging::sinks::text_ostream_backend>();
    backend->add_stream(stream_);
    backend->auto_flush(true);
    auto sink = boost::make_shared<sink_type>(backend);
    sink->set_filter([name = channel_](const logging::attribute_value_set& values) {
        auto channel = logging::extract<std::string>(channel_name(), values);
        return channel && *channel == name;
    });
    sink->set_formatter(&format_line);
    logging::core::get()->add_sink(sink);
    sink_ = sink;
}

log_channel_impl::~log_channel_impl()
{
    // The core would otherwise keep the sink, and with it the open file,
    // until the process ends.
    if (sink_) {
        logging::core::get()->remove_sink(sink_);
        sink_->flush();
        sink_.reset();
    }
    stream_.reset();
}

std::string log_channel_impl::make_file_name(const std::string& base, const std::string& channel)
{
    if (base.find('.') != std::string::npos)
        return base;
    std::string name;
    name.reserve(base.size() + channel.size() + 5);
    name.append(base).append("_").append(channel).append(".log");
    return name;
}

std::string log_channel_impl::make_base_name(std::uint32_t pid, const std::tm& t)
{
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%04d%02d%02d_%02d%02d%02d_%u", t.tm_year + 1900, t.tm_mon + 1,
                                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<unsigned>(pid));
    return std::string(text, static_cast<std::size_t>(n));
}

std::shared_ptr<log_channel> log_channel::create(const boost::filesystem::path& directory,
                                                   const std::string& channel)
{
    return std::make_shared<log_channel>(directory, std::string(), channel);
}

std::shared_ptr<log_channel> log_channel::create(const boost::filesystem::path& directory,
                                                   const std::string& file_name, const std::string& channel)
{
    return std::make_shared<log_channel>(directory, file_name, channel);
}

log_channel::log_channel(const boost::filesystem::path& directory, const std::string& file_name,
                         const std::string& channel)
    : impl_(boost::make_shared<log_channel_impl>(channel, directory, file_name)),
      logger_(boost::log::keywords::channel = channel)
{
}

log_channel::~log_channel() = default;

void log_channel::write(log_level level, std::string_view message)
{
    CUTL_LOG(*this, level) << message;
}

}  // namespace cutl
