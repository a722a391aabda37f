#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zandor_test {

// The severity and message of each line of a log file's text, without the
// line number, process and time that differ from run to run.
inline std::vector<std::string> records_of(const std::string& text)
{
    std::vector<std::string> records;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t field = 0;
        for (int i = 0; i < 4 && field != std::string::npos; ++i) field = line.find('\t', field + 1);
        if (field != std::string::npos) records.push_back(line.substr(field + 1));
    }
    return records;
}

// The records of the log file at path.
inline std::vector<std::string> records_in(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return records_of(text.str());
}

}  // namespace zandor_test
