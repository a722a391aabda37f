#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include <cutl/io/text_writer.hpp>
#include <cutl/status_code.hpp>
#include <cutl/string_builder.hpp>

namespace cutl::xml {

struct escape_entry {
    char character;
    std::string_view replacement;
};

// Characters replaced in escaped text and attribute values. The apostrophe is
// left alone: values are always written between double quotes.
inline constexpr std::array<escape_entry, 7> escape_table{{
    {'<', "&lt;"},
    {'>', "&gt;"},
    {'"', "&quot;"},
    {'&', "&amp;"},
    {'\r', "&#13;"},
    {'\n', "&#10;"},
    {'\t', "&#09;"},
}};

// Forward-only XML writer. Names are written as given; escaped text and
// attribute values are made well-formed: characters XML 1.0 forbids (C0
// controls other than TAB, LF, CR; U+FFFE, U+FFFF) are dropped and invalid
// UTF-8 becomes U+FFFD, since file names reach here unchecked.
class xml_writer {
public:
    explicit xml_writer(io::text_writer& out);
    xml_writer(const xml_writer&) = delete;
    xml_writer& operator=(const xml_writer&) = delete;
    virtual ~xml_writer();

    status_code write_declaration(const char* encoding = nullptr, bool standalone = false);
    status_code add_attribute(const char* name, const char* value);
    status_code add_attribute(const std::string& name, const std::string& value);
    // An empty name gives failure, writes nothing and keeps the pending attributes.
    status_code start_element(const char* name);
    status_code end_element();
    status_code write_empty_element(const char* name);
    status_code write_empty_element(const std::string& name);
    status_code write_element(const std::string& name, const std::string& text);
    // Escaped text loses its trailing white space; unescaped text goes out as it is.
    status_code write_text(bool escape, const char* text, std::size_t length);
    // Closes the open elements when a declaration opened the document.
    status_code end_document();

private:
    // "<name", the pending attributes (which are then gone) and closing.
    void write_start_tag(const char* name, const char* closing);
    // "</name>" and after.
    void write_end_tag(const std::string& name, std::string_view after);
    void write_escaped_text(std::string_view text);

    string_builder tag_;
    string_builder attributes_;
    std::deque<std::string> elements_;
    bool document_open_ = false;
    io::text_writer& out_;
};

}  // namespace cutl::xml
