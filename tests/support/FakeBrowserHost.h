#pragma once

#include <gumbo.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/WideString.h"
#include "views/BrowserHost.h"

namespace nimbo::test {

// A page parsed as a browser would (HTML5), for checking what a builder produced.
class HtmlPage {
public:
    explicit HtmlPage(const WideString& html);
    explicit HtmlPage(std::string utf8);
    ~HtmlPage();
    HtmlPage(const HtmlPage&) = delete;
    HtmlPage& operator=(const HtmlPage&) = delete;

    const GumboNode* Root() const { return output_->root; }
    const std::string& Source() const { return source_; }

    // The first element with this id, or nullptr.
    const GumboNode* ById(std::string_view id) const;
    // Elements with this tag name in document order; below `within` when given.
    std::vector<const GumboNode*> ByTag(std::string_view tag, const GumboNode* within = nullptr) const;
    // Elements whose attribute contains the text.
    std::vector<const GumboNode*> WithAttributeContaining(std::string_view attribute,
                                                          std::string_view text) const;
    // Every element in document order.
    std::vector<const GumboNode*> Elements(const GumboNode* within = nullptr) const;

    static std::string TagName(const GumboNode* element);
    static bool HasAttribute(const GumboNode* element, std::string_view name);
    // The attribute's value, or "" when absent.
    static std::string Attribute(const GumboNode* element, std::string_view name);
    // The text below a node, as the document holds it (script text included).
    static std::string Text(const GumboNode* node);
    // The nearest ancestor with this tag, or nullptr.
    static const GumboNode* Ancestor(const GumboNode* node, std::string_view tag);

private:
    std::string source_;
    GumboOutput* output_;
};

// A BrowserHost without a browser: it keeps each loaded page, answers element lookups from
// the parsed page, and remembers what was changed on elements. A new load starts a fresh
// document; references into the old one then fail.
class FakeBrowserHost : public BrowserHost {
public:
    explicit FakeBrowserHost(bool created = true);
    ~FakeBrowserHost() override;

    int CreateBrowser(void* parentWindow, uint32_t options, std::span<const BridgeCommand> commands,
                      CommandNameToIdFn commandNameToId, InvokeCommandFn invokeCommand,
                      OnDropItemFn onDropItem, void* context) override;
    void SetNavigationCallback(OnBeforeNavigateFn onBeforeNavigate) override {
        onBeforeNavigate_ = onBeforeNavigate;
    }
    void SetBrowserRect(int, int, int, int) override {}
    void SetVisible(bool visible) override { visible_ = visible; }
    int NavigateTo(const char16_t* url, NavigateWait wait) override;
    int LoadHtml(const WideString& html) override;
    ElementRef FindElement(const char16_t* idOrName, int index = -1) override;
    ElementRef FindElementByTag(const char16_t* tagName, int index) override;
    int GetDocumentHtml(WideString& out) override;
    int PrintDocument(bool prompt) override;
    void FocusContent() override { ++focusCount_; }
    void DestroyBrowser() override;

    // --- What happened ---
    const std::vector<WideString>& LoadedPages() const { return pages_; }
    int LoadCount() const { return static_cast<int>(pages_.size()); }
    // The current document as loaded (no element changes).
    const WideString& CurrentPage() const;
    // The current document parsed, for checks.
    const HtmlPage* Document() const { return document_.get(); }
    int PrintCount() const { return printCount_; }
    int FocusCount() const { return focusCount_; }
    bool Created() const { return created_; }
    bool Visible() const { return visible_; }
    uint32_t Options() const { return options_; }
    std::span<const BridgeCommand> Commands() const { return commands_; }

    // --- Acting as the page ---
    // A script call of window.external.name: looked up, checked against the table and handed
    // to InvokeCommand. -1 when the name is unknown or the arguments do not fit (the call is
    // dropped), else InvokeCommand's result.
    int CallCommand(const char16_t* name, BridgeArguments arguments = {});
    // A drop of these items, then the closing call without one.
    void Drop(const std::vector<WideString>& items);
    // A navigation the page tries; 1 when the policy allows it (also without a policy).
    int TryNavigate(const char16_t* url);

    // State an element reference reads and writes, kept per element of the current document.
    struct ElementState {
        std::map<std::string, std::string> attributes;  // overrides, "" value included
        std::map<std::string, bool> removed;
        std::string value;
        bool valueSet = false;
        int selectedIndex = -2;  // -2: as the markup says
        std::map<std::string, std::string> style;
        std::string innerHtml;
        bool innerHtmlSet = false;
        IconEntry* painter = nullptr;
        int clicks = 0;
        int focuses = 0;
    };
    // The state of the element with this id in the current document (nullptr when none).
    const ElementState* StateOf(std::string_view id) const;
    const ElementState* StateOf(const GumboNode* element) const;

private:
    friend class FakeElement;
    ElementRef Wrap(const GumboNode* node);
    void Serialize(const GumboNode* node, std::string& out) const;

    bool created_ = false;
    bool visible_ = true;
    uint32_t options_ = 0;
    std::span<const BridgeCommand> commands_;
    CommandNameToIdFn commandNameToId_ = nullptr;
    InvokeCommandFn invokeCommand_ = nullptr;
    OnDropItemFn onDropItem_ = nullptr;
    OnBeforeNavigateFn onBeforeNavigate_ = nullptr;
    void* context_ = nullptr;

    std::vector<WideString> pages_;
    std::unique_ptr<HtmlPage> document_;
    int generation_ = 0;
    std::map<const GumboNode*, ElementState> states_;
    int printCount_ = 0;
    int focusCount_ = 0;
};

}  // namespace nimbo::test
