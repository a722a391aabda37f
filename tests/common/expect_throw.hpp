#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace zandor_test {

// The action throws an Exception whose text is exactly `text`.
template <class Exception = std::runtime_error>
void expect_throw_text(const std::function<void()>& action, const std::string& text)
{
    try {
        action();
        ADD_FAILURE() << "expected \"" << text << "\"";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

}  // namespace zandor_test
