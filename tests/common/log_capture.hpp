/*
 * Lets a test hand out a real log channel and then check what was written through it. The channel
 * writes a file in a folder that lives as long as the object; lines() opens and parses that file
 * anew on each call, messages() keeps its texts and starting_with() filters those, so nothing is
 * cached between calls.
 */
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <cutl/log_channel.hpp>

#include "temp_dir.hpp"

namespace zandor_test {

// A log channel writing into its own temporary folder, read back as
// "severity<TAB>message" pairs.
class log_capture {
public:
    log_capture() : channel_(cutl::log_channel::create(dir_.path(), "capture.log", "capture")) {}

    const std::shared_ptr<cutl::log_channel>& channel() const { return channel_; }

    struct line {
        std::string severity;  // "log", "warn" or "error"
        std::string message;
    };

    std::vector<line> lines() const
    {
        std::ifstream in(channel_->path(), std::ios::binary);
        std::vector<line> out;
        std::string text;
        while (std::getline(in, text)) {
            // Binary mode leaves the CR of a CRLF ending in the text, where it would become the
            // message's last character.
            if (!text.empty() && text.back() == '\r') text.pop_back();
            // id, pid, date, time, severity, message
            std::size_t pos = 0;
            for (int field = 0; field < 4 && pos != std::string::npos; ++field) pos = text.find('\t', pos) + 1;
            const std::size_t tab = text.find('\t', pos);
            if (pos == 0 || tab == std::string::npos) continue;
            std::string severity = text.substr(pos, tab - pos);
            // Padding and marks around the severity go: " !warn " gives "warn". A column of
            // nothing else gives an empty severity.
            const auto first = severity.find_first_not_of(" !*");
            const auto last = severity.find_last_not_of(' ');
            severity = first == std::string::npos ? "" : severity.substr(first, last - first + 1);
            out.push_back({severity, text.substr(tab + 1)});
        }
        return out;
    }

    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        for (auto& l : lines()) out.push_back(l.message);
        return out;
    }

    // Messages beginning with prefix.
    std::vector<std::string> starting_with(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (auto& m : messages())
            if (m.compare(0, prefix.size(), prefix) == 0) out.push_back(m);
        return out;
    }

private:
    // Must stay declared before channel_, which is created from its path and released before the
    // folder is removed.
    temp_dir dir_;
    std::shared_ptr<cutl::log_channel> channel_;
};

}  // namespace zandor_test
