#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace media::remoting {

// Lines of the main log echoed to a descriptor that someone watches (the
// service's standard error), written by a thread of their own. Standard
// error may be a pipe that nobody reads or a terminal paused with Ctrl-S:
// that thread may wait on it for ever, whoever hands a line never does.
// Lines that do not fit in the queue are left out, and a line says how
// many once the descriptor takes lines again.
class echo_writer {
public:
    // fd stays open; it is not closed here.
    explicit echo_writer(int fd, std::size_t most_queued = 32 * 1024);
    echo_writer(const echo_writer&) = delete;
    echo_writer& operator=(const echo_writer&) = delete;
    // Waits a moment for the lines queued; a thread still waiting on the
    // descriptor then is left to the end of the process.
    ~echo_writer();

    // The line and a line end, written later, in the order given.
    void write(std::string_view line) noexcept;

private:
    struct state;
    std::shared_ptr<state> state_;
};

}  // namespace media::remoting
