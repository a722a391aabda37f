#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <cutl/encoding.hpp>
#include <cutl/io/stream.hpp>

namespace cutl::io::structured {

// A file of named entries, open either for writing or for reading. Every
// operation throws on failure (std::runtime_error, std::invalid_argument).
class archive {
public:
    virtual ~archive() = default;
    virtual bool is_open() const = 0;
    virtual std::int32_t get_compression() const = 0;
    virtual void set_compression(std::int32_t level) = 0;
    virtual void close() = 0;
    virtual void remove() = 0;
    virtual void list(std::vector<dual_string>& names) = 0;
    virtual void remove_entry(const dual_string& name) = 0;
    virtual void add(const dual_string& name, sequential_stream* data) = 0;
    // An entry that says it holds more than max_size bytes fails before any
    // of it is read.
    virtual void extract(const dual_string& name, sequential_stream* out, std::uint64_t max_size) = 0;
    void extract(const dual_string& name, sequential_stream* out)
    {
        extract(name, out, std::numeric_limits<std::uint64_t>::max());
    }
};

class zip_archive_impl;

// Classic zip (no Zip64: at most 65535 entries, the file below 4 GiB).
// Entry names are the UTF-8 bytes of the name with "\" turned into "/",
// looked up case-sensitively with their full path.
//
// A written archive goes to a hidden temporary file beside the path and is
// renamed over it by `close` only, so readers of the path see the earlier
// file or the complete new one; `remove` while writing, and destroying an
// archive that was not closed, discard the temporary file and leave the
// earlier file as it was.
//
// Levels: 0 stores entries, 1 deflates fastest, any other value deflates
// best; 2 after construction.
class zip_archive : public archive {
public:
    zip_archive() = default;
    zip_archive(const zip_archive&) = delete;
    zip_archive& operator=(const zip_archive&) = delete;
    // Discards a written archive that was not closed, or ends reading.
    ~zip_archive() override;

    // Closes first; makes missing parent folders (boost::filesystem errors pass
    // on); "Cannot create file." when the file cannot be made.
    void create(const std::string& path);
    void create(const std::u16string& path);
    // Closes first; "File does not exists." for a missing path, "Cannot open
    // file." for anything that is not a readable zip file.
    void open(const std::string& path);
    void open(const std::u16string& path);

    bool is_open() const override;
    std::int32_t get_compression() const override { return compression_; }
    void set_compression(std::int32_t level) override { compression_ = level; }
    // Writes the central directory and puts the file in place; "Archive
    // operation failed." when that fails (closed all the same, the earlier
    // file left as it was).
    void close() override;
    // Gets rid of the archive: the temporary file of one being written, or the
    // regular file opened for reading. Never deletes a folder or a file that
    // has since replaced the one opened.
    void remove() override;
    // Entry names in archive order, each cut to 358 bytes; empty while writing.
    void list(std::vector<dual_string>& names) override;
    void remove_entry(const dual_string& name) override;
    // Adds the stream's whole content as one entry; does nothing while reading.
    void add(const dual_string& name, sequential_stream* data) override;
    using archive::extract;
    // Writes the entry's content into out; a missing entry writes nothing and
    // succeeds; does nothing while writing.
    void extract(const dual_string& name, sequential_stream* out, std::uint64_t max_size) override;

    static constexpr std::size_t max_listed_name = 358;

private:
    std::int32_t compression_ = 2;
    std::shared_ptr<zip_archive_impl> impl_;
    std::string path_;
};

}  // namespace cutl::io::structured
