// Test helpers: texts that several test files give the program, each made once per test process.
#pragma once

#include <cstddef>
#include <string>

namespace samples {

// Two short paragraphs, the first closed by an empty line.
inline const std::string text_para1 = "Some text.\n\n";
inline const std::string text_para2 = "More text.\n";
inline const std::string text = text_para1 + text_para2;

// A paragraph larger than a pipe's buffer, so that a pipe is read in many pieces.
inline const std::string &big_paragraph() {
    static const std::string para = [] {
        std::string p;
        for (int i = 0; i < 6000; ++i)
            p += "Line " + std::to_string(i) + " of a paragraph larger than a pipe holds.\n";
        return p + "\n";
    }();
    return para;
}

// One paragraph of numbered lines, exactly `size` bytes long.
inline std::string numbered_paragraph(std::size_t size) {
    std::string t;
    for (int i = 0; t.size() < size; ++i)
        t += "Streamed line " + std::to_string(i) + ".\n";
    t.resize(size);
    return t;
}

} // namespace samples
