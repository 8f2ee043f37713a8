#pragma once

// What several benchmarks feed the program: ordinary text, and a browser host that only
// keeps the size of the page it was given.

#include <cstdint>
#include <span>
#include <string>

#include "views/BrowserHost.h"

namespace nimbo::bench {

// Text of ordinary prose: words drawn from a small vocabulary, so that it compresses about
// as well as a real post does (far less than a repeated sentence would).
inline std::string Prose(uint32_t seed, size_t length) {
    static const char* const kWords[] = {
        "the",     "release",  "brings",  "support",   "for",    "faster",   "checks",  "of",
        "feeds",   "and",      "a",       "new",       "reader", "with",     "better",  "layout",
        "today",   "we",       "looked",  "at",        "how",    "servers",  "answer",  "when",
        "many",    "clients",  "ask",     "again",     "after",  "minutes",  "network", "latency",
        "matters", "more",     "than",    "bandwidth", "in",     "most",     "homes",   "our",
        "results", "show",     "that",    "caching",   "helps",  "every",    "user",    "who",
        "follows", "hundreds", "sites",   "weather",   "report", "city",     "council", "voted",
        "on",      "budget",   "library", "opening",   "hours",  "extended", "weekend", "market"};
    constexpr size_t kCount = sizeof kWords / sizeof kWords[0];
    std::string text;
    uint32_t state = seed * 2654435761u + 12345u;
    while (text.size() < length) {
        state = state * 1664525u + 1013904223u;
        text += kWords[(state >> 16) % kCount];
        text += (state >> 8) % 11 == 0 ? ". " : " ";
    }
    return text;
}

// Keeps the size of what it was given, as a browser would take the page.
class SinkHost : public BrowserHost {
public:
    int CreateBrowser(void*, uint32_t, std::span<const BridgeCommand>, CommandNameToIdFn, InvokeCommandFn,
                      OnDropItemFn, void*) override {
        return 1;
    }
    void SetNavigationCallback(OnBeforeNavigateFn) override {}
    void SetBrowserRect(int, int, int, int) override {}
    void SetVisible(bool) override {}
    int NavigateTo(const char16_t*, NavigateWait) override { return 1; }
    int LoadHtml(const WideString& html) override {
        loadedChars = html.Length();
        return 1;
    }
    ElementRef FindElement(const char16_t*, int) override { return nullptr; }
    ElementRef FindElementByTag(const char16_t*, int) override { return nullptr; }
    int GetDocumentHtml(WideString&) override { return 0; }
    int PrintDocument(bool) override { return 0; }
    void FocusContent() override {}
    void DestroyBrowser() override {}

    int loadedChars = 0;
};

}  // namespace nimbo::bench
