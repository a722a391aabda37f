/*
 * Expands "${name}" variables in text. parse cuts the input into literal and variable tokens, and
 * render then writes them out, taking each variable from the stored values or else from the
 * binders. A value that itself contains variables is rendered by a nested text_template, which
 * shares values, binders and the stack of names with its parent but has tokens and a scratch of
 * its own. parse must come before render.
 */
#include <cutl/text_template.hpp>

#include <stdexcept>
#include <string_view>

namespace cutl {

// One instance serves a top-level template and everything nested in it. The stack holds the names
// being expanded at the moment, and the binders are plain pointers that are not deleted here, so
// they must stay alive while rendering.
struct text_template::shared_state {
    std::vector<std::string> stack;
    std::map<std::string, std::string> values;
    std::vector<template_binder*> binders;
};

// Owns the shared state. shared_ is taken from owned_, so the class must declare owned_ first, as
// members are initialised in order of declaration.
text_template::text_template(bool expand_nested)
    : parent_(nullptr),
      expand_nested_(expand_nested ? 1 : 0),
      owned_(std::make_unique<shared_state>()),
      shared_(owned_.get()),
      scratch_(0)
{
}

// Borrows the parent's state and leaves owned_ empty, so a nested template must not outlive its
// parent.
text_template::text_template(text_template& parent)
    : parent_(&parent), expand_nested_(1), shared_(parent.shared_), scratch_(0)
{
}

// Defaulted here because the unique_ptr needs the complete shared_state to delete it.
text_template::~text_template() = default;

void text_template::add_binder(template_binder* binder) { shared_->binders.push_back(binder); }

// emplace keeps the first value given to a name; setting it again changes nothing.
void text_template::set(const std::string& name, const std::string& value) { shared_->values.emplace(name, value); }

namespace {

[[noreturn]] void missing_delimiter() { throw std::logic_error("Missing delimiter in template"); }

// A value is rendered again only when its first "$" opens a variable that
// is closed somewhere after.
bool looks_like_template(std::string_view value)
{
    const std::size_t dollar = value.find('$');
    if (dollar == std::string_view::npos || dollar + 1 >= value.size() || value[dollar + 1] != '{') return false;
    return value.find('}', dollar + 2) != std::string_view::npos;
}

}  // namespace

void text_template::parse(const char* text, std::size_t length)
{
    // "a${b}c" becomes literal a, variable b, literal c. A lone "$" or a "}" outside a variable is
    // ordinary text, and zero bytes are dropped.
    tokens_.clear();
    scratch_.clear();
    if (!text || length == 0) return;

    std::string run;
    bool in_variable = false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '$' && i + 1 < length && text[i + 1] == '{') {
            if (in_variable) missing_delimiter();
            if (!run.empty()) tokens_.push_back({literal, std::move(run)});
            // A moved-from string has no specified content, so it is cleared before reuse.
            run.clear();
            in_variable = true;
            ++i;
        } else if (c == '}' && in_variable) {
            tokens_.push_back({variable, std::move(run)});
            run.clear();
            in_variable = false;
        } else if (c != '\0') {
            run.push_back(c);
        }
    }
    if (in_variable) missing_delimiter();
    if (!run.empty()) tokens_.push_back({literal, std::move(run)});
}

void text_template::render(bool expand_nested, string_builder& out)
{
    for (const token& t : tokens_) {
        if (t.kind == literal) {
            out.append(t.text);
            continue;
        }
        scratch_.clear();
        // Stored values take precedence over binders, which are asked in the order they were added
        // until one returns true.
        if (const auto found = shared_->values.find(t.text); found != shared_->values.end()) {
            scratch_.append(found->second);
        } else {
            for (template_binder* binder : shared_->binders) {
                if (binder->resolve(t.text, scratch_)) break;
            }
        }
        if (expand_nested && !scratch_.empty() && looks_like_template(scratch_.view())) {
            // The nested render writes into the scratch, so the value moves out first.
            const std::string value = scratch_.str();
            scratch_.clear();
            render_nested(t.text, value.data(), value.size(), scratch_);
        }
        out.append(scratch_.view());
    }
}

void text_template::render_nested(const std::string& name, const char* text, std::size_t length, string_builder& out)
{
    auto& stack = shared_->stack;
    for (const std::string& expanding : stack) {
        // Ends cycles by adding nothing: if a is "1${a}", then "${a}" renders as "1".
        if (expanding == name) return;
    }
    stack.push_back(name);
    // Pops the name even when parsing throws for a missing delimiter; otherwise it would stay on
    // the shared stack and later expansions of it would come out empty.
    struct pop_guard {
        std::vector<std::string>& stack;
        ~pop_guard() { stack.pop_back(); }
    } guard{stack};

    text_template nested(*this);
    nested.parse(text, length);
    nested.render(true, out);
}

}  // namespace cutl
