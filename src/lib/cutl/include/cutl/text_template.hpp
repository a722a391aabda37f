#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cutl/string_builder.hpp>

namespace cutl {

// Supplies values of template variables that the template's own map lacks.
template <class String, class Builder>
class basic_template_binder {
public:
    virtual ~basic_template_binder() = default;
    // Appends the value of a known name to out and answers true; answers
    // false, appending nothing, for a name it does not know.
    virtual bool resolve(const String& name, Builder& out) = 0;
};

using template_binder = basic_template_binder<std::string, string_builder>;

// A text with variables written "${name}". Values come from the template's
// own map first, then from the binders in the order they were added.
class text_template {
public:
    enum token_kind : std::int32_t { literal = 0, variable = 1 };
    struct token {
        std::int32_t kind;
        std::string text;  // a variable's name
    };

    explicit text_template(bool expand_nested = false);
    text_template(const text_template&) = delete;
    text_template& operator=(const text_template&) = delete;
    ~text_template();

    // The binder is not owned and must outlive the template.
    void add_binder(template_binder* binder);
    // A name already present keeps its first value.
    void set(const std::string& name, const std::string& value);

    // Replaces the tokens. Throws std::logic_error "Missing delimiter in
    // template" for "${" inside a variable or a variable left open; the
    // tokens made before the fault stay.
    void parse(const char* text, std::size_t length);
    // Appends the filled text to out. With expand_nested, a value that holds
    // a variable is rendered as a template itself; a variable met again
    // inside its own expansion contributes nothing.
    void render(bool expand_nested, string_builder& out);
    // Renders text as a template in place of the variable name.
    void render_nested(const std::string& name, const char* text, std::size_t length, string_builder& out);
    void clear_tokens() noexcept { tokens_.clear(); }

    const std::vector<token>& tokens() const noexcept { return tokens_; }
    bool expand_nested() const noexcept { return expand_nested_ != 0; }
    // The template that expands this one; null for the root.
    const text_template* parent() const noexcept { return parent_; }

private:
    explicit text_template(text_template& parent);

    // The expansion stack, the values and the binders: the root owns them
    // and the templates nested in it share them.
    struct shared_state;

    text_template* parent_;
    std::int32_t expand_nested_;
    std::unique_ptr<shared_state> owned_;  // null in a nested template
    shared_state* shared_;
    string_builder scratch_;
    std::vector<token> tokens_;
};

}  // namespace cutl
