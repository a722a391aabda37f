#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <cutl/log_channel.hpp>
#include <mediacat/catalog.hpp>
#include <mediacat/workflows/framework.hpp>
#include <mediacat/workflows/settings.hpp>

#include "../imaging/codec_fixtures.hpp"
#include "catalog_fixture.hpp"
#include "engine_fixture.hpp"

namespace mediacat_test {

namespace wf = media::cataloging::workflows;
namespace fs = std::filesystem;

// The library started, a catalog open in its own folder and a source folder
// to fill; workflows run on the engine's task manager.
class workflow_test : public engine_test {
protected:
    void SetUp() override
    {
        engine_test::SetUp();
        source_ = work("source");
        fs::create_directories(source_);
        catalog_ = open(work("catalog"));
        ASSERT_TRUE(catalog_);
    }

    void TearDown() override
    {
        if (catalog_ && catalog_->is_open()) {
            bool pending = false;
            catalog_->close(std::chrono::seconds(30), pending);
        }
        catalog_.reset();
        engine_test::TearDown();
    }

    // Settings with every gate as asked and the source folder.
    std::shared_ptr<wf::settings> settings(const std::string& source = {}) const
    {
        auto s = std::make_shared<wf::settings>();
        s->source = cutl::encoding::to_utf16(source.empty() ? source_ : source);
        return s;
    }

    // Waits for the procedure to finish (bounded); its outputs in order.
    std::vector<mc::media_item_ptr> finish(const mc::procedure_ptr& proc)
    {
        EXPECT_TRUE(eventually([&] { return !proc->running(); }, std::chrono::seconds(120)))
            << proc->name() << " did not finish";
        const auto workflow = std::dynamic_pointer_cast<wf::basic_proc>(proc);
        if (!workflow) return {};
        wf::item_page page;
        workflow->get_output(page, 0, 1000000);
        return page.entries;
    }

    std::vector<mc::media_item_ptr> scan(const std::shared_ptr<wf::settings>& s)
    {
        return finish(catalog_->start_scanfs(s));
    }

    // The catalog's items by source path.
    mc::media_item_ptr item_of(const std::string& path) const
    {
        const auto all = catalog_->all_items();
        if (!all) return nullptr;
        for (const auto& item : all->items())
            if (item->source_path.narrow == path) return item;
        return nullptr;
    }

    // Lines of the catalog's log channel that begin with the text.
    std::vector<std::string> log_lines(const std::string& text) const
    {
        std::vector<std::string> out;
        const auto channel = catalog_->log_channel();
        if (!channel) return out;
        std::ifstream in(channel->path(), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            // id, pid, date, time, severity, message
            std::size_t pos = 0;
            for (int field = 0; field < 5 && pos != std::string::npos; ++field) pos = line.find('\t', pos) + 1;
            if (pos == 0) continue;
            std::string message = line.substr(pos);
            if (!message.empty() && message.back() == '\r') message.pop_back();
            if (message.compare(0, text.size(), text) == 0) out.push_back(message);
        }
        return out;
    }

    std::string source_ = {};
    mc::catalog_ptr catalog_;
};

// A JPEG of a smooth picture.
inline void write_jpeg_file(const std::string& path, std::uint32_t width, std::uint32_t height)
{
    codec_test::jpeg_layout layout;
    layout.width = width;
    layout.height = height;
    ASSERT_TRUE(codec_test::write_file(path, codec_test::write_jpeg(layout, codec_test::gradient(width, height, 3))));
}

// A PNG, RGBA when alpha is asked for.
inline void write_png_file(const std::string& path, std::uint32_t width, std::uint32_t height, bool alpha)
{
    codec_test::png_layout layout;
    layout.width = width;
    layout.height = height;
    layout.color_type = alpha ? 6 : 2;
    ASSERT_TRUE(
        codec_test::write_file(path, codec_test::write_png(layout, codec_test::gradient(width, height, alpha ? 4 : 3))));
}

// Sets a file's last write time, seconds after the epoch.
inline void set_mtime(const std::string& path, std::time_t seconds)
{
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

inline std::uint64_t file_size_of(const std::string& path)
{
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// Names in a folder that begin with "." (the temporaries of writes in progress).
inline std::vector<std::string> hidden_files_below(const std::string& folder)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name[0] == '.') out.push_back(it->path().string());
    }
    return out;
}

}  // namespace mediacat_test
