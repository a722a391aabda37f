#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace media::remoting {

// Makes into the value of a JSON text, exactly as nlohmann::json::parse(text,
// nullptr, false) gives it (a discarded value when the text is no JSON), but
// a character at a time and each text in one block: the library's reader
// holds every token twice while it reads it, in blocks grown one from
// another, and writes the whole token into its error message. The caller
// bounds the nesting depth. The value is built in place, so that an
// allocation failure part way leaves nothing to a destructor that allocates:
// into is then released (release_json) and the failure passed on.
void read_json(std::string_view text, nlohmann::json& into);

// Empties a value from its leaves up, without allocating, and leaves it an
// empty container or a scalar. The library's own destructor of a container
// first lists all of its children in a new vector, which fails when memory
// has run out, and a destructor cannot report that: parsed calls and their
// results are released this way instead.
void release_json(nlohmann::json& value) noexcept;

// Releases a value (release_json) as it goes out of scope, before its own
// destructor runs: a value that a failure leaves half made on the way out
// then goes without allocating. Declared after the value it guards, which
// must not be returned: the guard would empty it on the way out.
class json_released_on_exit {
public:
    explicit json_released_on_exit(nlohmann::json& value) noexcept : value_(value) {}
    json_released_on_exit(const json_released_on_exit&) = delete;
    json_released_on_exit& operator=(const json_released_on_exit&) = delete;
    ~json_released_on_exit() { release_json(value_); }

private:
    nlohmann::json& value_;
};

// Moves value into object under key, the member made first: a value moved
// out before an insert that fails would be left to the library's own
// destructor. The caller guards both (json_released_on_exit).
void move_member(nlohmann::json& object, const std::string& key, nlohmann::json& value);

// The object that fill makes member by member, released when fill fails.
// A braced list is no way to make one under a shortage: its pairs are
// arrays that the library frees by allocating.
template <class Fill>
nlohmann::json make_object(Fill&& fill)
{
    nlohmann::json made = nlohmann::json::object();
    try {
        fill(made);
    } catch (...) {
        release_json(made);
        throw;
    }
    return made;
}

// Appends to an array the object that fill makes; the object is released
// when fill or the append fails.
template <class Fill>
void append_object(nlohmann::json& array, Fill&& fill)
{
    nlohmann::json row = make_object(fill);
    const json_released_on_exit row_released(row);
    array.push_back(std::move(row));
}

}  // namespace media::remoting
