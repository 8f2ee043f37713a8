#pragma once

// The published XSS vectors of the corpora folder, read for the sanitizer tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "feeds/JsonReader.h"
#include "support/TestUtil.h"

namespace nimbo::test {

struct XssVector {
    std::string source;   // corpus and index, for failure messages
    std::string html;     // the markup as a feed would carry it
    std::string trigger;  // script that plays the user's part, or empty
};

inline bool ReadJsonFile(const std::filesystem::path& path, JsonValue& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    return ParseJson(text.str(), out);
}

// Markdown escapes of the cheat sheet's code blocks ("\<a") are not part of the vector.
inline std::string StripMarkdownEscapes(const std::string& code) {
    std::string result;
    for (size_t i = 0; i < code.size(); ++i) {
        if (code[i] == '\\' && i + 1 < code.size() && (code[i + 1] == '<' || code[i + 1] == '>')) {
            continue;
        }
        result += code[i];
    }
    return result;
}

// Every vector found; empty when the corpora folder is absent.
inline std::vector<XssVector> LoadXssVectors() {
    std::vector<XssVector> vectors;
    std::filesystem::path dir = CorporaDir();
    if (dir.empty()) {
        return vectors;
    }
    if (JsonValue root; ReadJsonFile(dir / "h5sc" / "vectors.json", root)) {
        for (size_t i = 0; i < root.items.size(); ++i) {
            vectors.push_back({"h5sc #" + std::to_string(i + 1), root.items[i].Str("vector"),
                               root.items[i].Str("trigger")});
        }
    }
    if (JsonValue root; ReadJsonFile(dir / "dompurify" / "expect.json", root)) {
        for (size_t i = 0; i < root.items.size(); ++i) {
            vectors.push_back({"dompurify #" + std::to_string(i), root.items[i].Str("payload"), {}});
        }
    }
    if (JsonValue root; ReadJsonFile(dir / "owasp-xss" / "vectors.json", root)) {
        for (size_t i = 0; i < root.items.size(); ++i) {
            if (root.items[i].Str("lang") == "html") {
                vectors.push_back(
                    {"owasp-xss #" + std::to_string(i), StripMarkdownEscapes(root.items[i].Str("code")), {}});
            }
        }
    }
    if (JsonValue root; ReadJsonFile(dir / "mxss-cheatsheet" / "payloads.json", root)) {
        for (size_t i = 0; i < root.items.size(); ++i) {
            vectors.push_back({"mxss #" + std::to_string(i), root.items[i].Str("payload"), {}});
        }
    }
    return vectors;
}

}  // namespace nimbo::test
