// Test helper: a file's paragraphs and lines worked out on their own, as the tests' model.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A text's paragraphs as bytes: each closed paragraph ends with its "\n" line; the last one runs
// to the end of the text and may be empty.
inline std::vector<std::string> paragraphs_of(std::string_view text) {
    std::vector<std::string> paragraphs(1);
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
        paragraphs.back().append(text.substr(0, len));
        if (len == 1 && text[0] == '\n')
            paragraphs.emplace_back();
        text.remove_prefix(len);
    }
    return paragraphs;
}

// Its lines: newlines, and a last line without one.
inline std::int64_t lines_of(std::string_view text) {
    auto n = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n'));
    return n + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// Paragraphs 0 to `through` put back together.
inline std::string joined(const std::vector<std::string> &paragraphs, std::size_t through) {
    std::string text;
    for (std::size_t i = 0; i <= through && i < paragraphs.size(); ++i)
        text += paragraphs[i];
    return text;
}
