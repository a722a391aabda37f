/*
 * Builds XML piece by piece and sends it to a text writer. Attributes are collected, already
 * escaped, until the next start or empty tag takes and clears them, so they must be added before
 * their element is written. One buffer is reused for each tag, and a stack holds the names of open
 * elements, innermost last, from which the end tags come. Escaped text and attribute values are
 * first made well formed and then escaped in runs; names are written as given.
 */
#include <cutl/xml_writer.hpp>

#include <cutl/encoding.hpp>

namespace cutl::xml {

namespace {

constexpr std::string_view line_break = "\r\n";

bool is_white(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes from 0x80 up pass, so multibyte UTF-8 is left alone.
bool is_forbidden_control(unsigned char c) noexcept { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// U+FFFE and U+FFFF, which XML excludes from its character range.
bool is_noncharacter_at(std::string_view s, std::size_t i) noexcept
{
    // In UTF-8 the two are EF BF BE and EF BF BF. The length test comes first, so the look ahead
    // stays inside the text.
    return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xEF &&
           static_cast<unsigned char>(s[i + 1]) == 0xBF &&
           (static_cast<unsigned char>(s[i + 2]) == 0xBE || static_cast<unsigned char>(s[i + 2]) == 0xBF);
}

bool has_forbidden(std::string_view s) noexcept
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (is_forbidden_control(static_cast<unsigned char>(s[i])) || is_noncharacter_at(s, i)) return true;
    }
    return false;
}

// The text as XML may carry it. Usually that is the text itself; otherwise a
// repaired copy is made in storage: invalid UTF-8 goes through the same
// decoder as the wide form of names (so both show U+FFFD alike), then the
// forbidden characters are dropped.
std::string_view well_formed(std::string_view text, std::string& storage)
{
    const bool valid = encoding::is_valid_utf8(text);
    // The result may point into text or into storage, so both must outlive its use.
    if (valid && !has_forbidden(text)) return text;
    const std::string repaired = valid ? std::string(text) : encoding::to_utf8(encoding::to_utf16(text));
    storage.clear();
    storage.reserve(repaired.size());
    for (std::size_t i = 0; i < repaired.size(); ++i) {
        if (is_forbidden_control(static_cast<unsigned char>(repaired[i]))) continue;
        if (is_noncharacter_at(repaired, i)) {
            // Together with the loop's own step this skips all three bytes.
            i += 2;
            continue;
        }
        storage.push_back(repaired[i]);
    }
    return storage;
}

const escape_entry* escape_of(char c) noexcept
{
    for (const escape_entry& e : escape_table) {
        if (e.character == c) return &e;
    }
    return nullptr;
}

// Calls run(text) for each unescaped stretch and run(entity) for each table character.
template <class Sink>
void escape_runs(std::string_view text, Sink&& run)
{
    // For "axb" with x in the table, run gets "a", the replacement and "b". The length tests avoid
    // empty runs between neighbouring table characters.
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const escape_entry* e = escape_of(text[i]);
        if (!e) continue;
        if (i > start) run(text.substr(start, i - start));
        run(e->replacement);
        start = i + 1;
    }
    if (start < text.size()) run(text.substr(start));
}

}  // namespace

xml_writer::xml_writer(io::text_writer& out) : tag_(0), attributes_(0), out_(out) {}

xml_writer::~xml_writer() = default;

// Starts over: attributes and open elements left from an earlier document are dropped without end
// tags. It also marks the document open, without which end_document does nothing.
status_code xml_writer::write_declaration(const char* encoding, bool standalone)
{
    attributes_.clear();
    tag_.clear();
    elements_.clear();
    document_open_ = true;
    if (!encoding || !*encoding) encoding = "utf-8";
    tag_.append("<?xml version=\"1.0\"");
    tag_.append(" encoding=\"");
    tag_.append(encoding);
    tag_.append('"');
    if (standalone) tag_.append(" standalone=\"yes\"");
    tag_.append("?>");
    tag_.append(line_break);
    (void)out_.write(tag_.c_str(), tag_.length());
    return status_success;
}

status_code xml_writer::add_attribute(const char* name, const char* value)
{
    if (!name || !*name) return status_success;
    // A null value is written as an empty one.
    const std::string_view v = value ? std::string_view(value) : std::string_view();
    return add_attribute(std::string(name), std::string(v));
}

status_code xml_writer::add_attribute(const std::string& name, const std::string& value)
{
    if (name.empty()) return status_success;
    // Adding a="1" and then b="2" leaves a="1" b="2"; the space before the whole list is left to
    // write_start_tag.
    if (!attributes_.empty()) attributes_.append(' ');
    attributes_.append(name);
    attributes_.append("=\"");
    // Holds the repaired copy the view may point to, so it must live until the runs are appended.
    std::string storage;
    escape_runs(well_formed(value, storage), [this](std::string_view run) { attributes_.append(run); });
    attributes_.append('"');
    return status_success;
}

void xml_writer::write_start_tag(const char* name, const char* closing)
{
    tag_.clear();
    tag_.append('<');
    tag_.append(name);
    if (!attributes_.empty()) {
        if (attributes_.c_str()[0] != ' ') tag_.append(' ');
        tag_.append(attributes_.view());
    }
    tag_.append(closing);
    // Otherwise the next tag would repeat them.
    attributes_.clear();
    (void)out_.write(tag_.c_str(), tag_.length());
}

void xml_writer::write_end_tag(const std::string& name, std::string_view after)
{
    tag_.clear();
    tag_.append("</");
    tag_.append(name);
    tag_.append('>');
    tag_.append(after);
    (void)out_.write(tag_.c_str(), tag_.length());
}

status_code xml_writer::start_element(const char* name)
{
    // Unlike a missing attribute name, a missing element name is a failure. Nothing is pushed, so
    // an end_element after it would close the enclosing element.
    if (!name || !*name) return status_failure;
    elements_.emplace_back(name);
    write_start_tag(name, ">");
    return status_success;
}

status_code xml_writer::end_element()
{
    // A surplus call writes nothing and succeeds.
    if (elements_.empty()) return status_success;
    write_end_tag(elements_.back(), {});
    elements_.pop_back();
    return status_success;
}

status_code xml_writer::write_empty_element(const char* name)
{
    write_start_tag(name, "/>");
    return status_success;
}

status_code xml_writer::write_empty_element(const std::string& name) { return write_empty_element(name.c_str()); }

// The name does not go on the stack of open elements, so no end_element call belongs to it.
status_code xml_writer::write_element(const std::string& name, const std::string& text)
{
    if (name.empty()) return status_success;
    write_start_tag(name.c_str(), ">");
    if (!text.empty()) (void)write_text(true, text.data(), text.size());
    write_end_tag(name, {});
    return status_success;
}

// Trims the end only: leading white space is kept, and text of nothing but white space writes
// nothing.
void xml_writer::write_escaped_text(std::string_view text)
{
    std::string storage;
    text = well_formed(text, storage);
    // Trailing white space is layout, not content.
    std::size_t end = text.size();
    while (end > 0 && is_white(text[end - 1])) --end;
    escape_runs(text.substr(0, end), [this](std::string_view run) { (void)out_.write(run.data(), run.size()); });
}

status_code xml_writer::write_text(bool escape, const char* text, std::size_t length)
{
    // A null first character counts as no text, whatever the length.
    if (!text || !*text || length == 0) return status_success;
    if (escape)
        write_escaped_text(std::string_view(text, length));
    else
        (void)out_.write(text, length);
    return status_success;
}

// Closes what is still open, innermost first: with a and then b open it writes b's end tag, a line
// break, a's end tag and a line break. A second call does nothing.
status_code xml_writer::end_document()
{
    if (!document_open_) return status_success;
    while (!elements_.empty()) {
        write_end_tag(elements_.back(), line_break);
        elements_.pop_back();
    }
    document_open_ = false;
    return status_success;
}

}  // namespace cutl::xml
