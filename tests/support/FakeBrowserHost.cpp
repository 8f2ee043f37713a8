/*
 * Parses HTML with Gumbo and plays the part of a browser on top of the parsed tree, without layout
 * or script. The tree itself is not changed: what a caller sets through an element reference goes
 * into states_, keyed by node pointer, and Serialize lays the attribute and inner HTML overrides
 * over the markup when HTML is read back. A load replaces tree and states together and raises
 * generation_, which is how older references learn that their node is gone. CreateBrowser has to
 * store the callbacks before CallCommand or Drop can reach them, and a page has to be loaded
 * before lookups find anything.
 */
#include "support/FakeBrowserHost.h"

#include <algorithm>
#include <functional>

namespace nimbo::test {

namespace {

// Template nodes keep their data in v.element as ordinary elements do, so both may be read that
// way. Null and the document node above the root give false.
bool IsElement(const GumboNode* node) {
    return node && (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE);
}

// Visits the start node first, then its subtree in document order. Text and comment children are
// dropped by the check on entry, so a visitor may read v.element without testing the type.
void Walk(const GumboNode* node, const std::function<void(const GumboNode*)>& visit) {
    if (!IsElement(node))
        return;
    visit(node);
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i)
        Walk(static_cast<const GumboNode*>(children.data[i]), visit);
}

// Changes ASCII letters only. The bytes of multi-byte UTF-8 characters fall outside A to Z and
// pass through unchanged.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Appends to out and keeps what is there. A quote matters only inside an attribute value: a"b
// becomes a&quot;b there, but stays a"b in text.
void EscapeInto(std::string_view text, bool attribute, std::string& out) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                if (attribute) {
                    out += "&quot;";
                    break;
                }
                [[fallthrough]];
            default:
                out += c;
        }
    }
}

// The options of a select element, in order.
std::vector<const GumboNode*> Options(const GumboNode* select) {
    std::vector<const GumboNode*> options;
    // The walk goes through optgroup elements too, so their options share one running index with
    // the direct children.
    Walk(select, [&](const GumboNode* node) {
        if (node->v.element.tag == GUMBO_TAG_OPTION)
            options.push_back(node);
    });
    return options;
}

}  // namespace

// --- HtmlPage ---

HtmlPage::HtmlPage(const WideString& html) : HtmlPage(html.Utf8()) {}

// Parses source_ and not the parameter, which has been moved from. The tree keeps pointers into
// this buffer (original_tag, for one), so source_ must stay unchanged as long as output_ lives.
HtmlPage::HtmlPage(std::string utf8) : source_(std::move(utf8)) {
    output_ = gumbo_parse_with_options(&kGumboDefaultOptions, source_.data(), source_.size());
}

// Takes the same options as the parse, because they hold the allocator pair the tree was built
// with.
HtmlPage::~HtmlPage() {
    gumbo_destroy_output(&kGumboDefaultOptions, output_);
}

std::string HtmlPage::TagName(const GumboNode* element) {
    if (!IsElement(element))
        return {};
    if (element->v.element.tag != GUMBO_TAG_UNKNOWN)
        return gumbo_normalized_tagname(element->v.element.tag);
    // Gumbo has no name for an unknown tag, so it is cut from the source: for <My-Tag a="1"> the
    // piece shrinks to My-Tag and the result is my-tag. The call edits the piece in place, hence
    // the local copy.
    GumboStringPiece piece = element->v.element.original_tag;
    gumbo_tag_from_original_text(&piece);
    return Lower(std::string(piece.data, piece.length));
}

// Tells an attribute with an empty value from a missing one, which Attribute cannot do since it
// returns "" for both. The name is copied because Gumbo needs a terminated string.
bool HtmlPage::HasAttribute(const GumboNode* element, std::string_view name) {
    return IsElement(element) &&
           gumbo_get_attribute(&element->v.element.attributes, std::string(name).c_str());
}

std::string HtmlPage::Attribute(const GumboNode* element, std::string_view name) {
    if (!IsElement(element))
        return {};
    const GumboAttribute* attribute =
        gumbo_get_attribute(&element->v.element.attributes, std::string(name).c_str());
    return attribute ? attribute->value : "";
}

// Joins the text nodes of the subtree in document order, whitespace included. Comments add
// nothing.
std::string HtmlPage::Text(const GumboNode* node) {
    if (!node)
        return {};
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
        node->type == GUMBO_NODE_CDATA)
        return node->v.text.text;
    if (!IsElement(node))
        return {};
    std::string text;
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i)
        text += Text(static_cast<const GumboNode*>(children.data[i]));
    return text;
}

// Starts at the parent, so the node itself is not a candidate. The tag has to be given in lower
// case, as the comparison is exact.
const GumboNode* HtmlPage::Ancestor(const GumboNode* node, std::string_view tag) {
    for (const GumboNode* at = node ? node->parent : nullptr; at; at = at->parent) {
        if (IsElement(at) && TagName(at) == tag)
            return at;
    }
    return nullptr;
}

// The list begins with the start element itself, so ByTag("div", someDiv) also returns someDiv.
std::vector<const GumboNode*> HtmlPage::Elements(const GumboNode* within) const {
    std::vector<const GumboNode*> all;
    Walk(within ? within : output_->root, [&](const GumboNode* node) { all.push_back(node); });
    return all;
}

const GumboNode* HtmlPage::ById(std::string_view id) const {
    for (const GumboNode* node : Elements()) {
        // Without the presence test, an empty id would match the first element that has no id.
        if (HasAttribute(node, "id") && Attribute(node, "id") == id)
            return node;
    }
    return nullptr;
}

std::vector<const GumboNode*> HtmlPage::ByTag(std::string_view tag, const GumboNode* within) const {
    std::vector<const GumboNode*> found;
    for (const GumboNode* node : Elements(within)) {
        if (TagName(node) == tag)
            found.push_back(node);
    }
    return found;
}

std::vector<const GumboNode*> HtmlPage::WithAttributeContaining(std::string_view attribute,
                                                                std::string_view text) const {
    std::vector<const GumboNode*> found;
    for (const GumboNode* node : Elements()) {
        // An empty text is found in any value, so the presence test limits that case to elements
        // that do carry the attribute.
        if (HasAttribute(node, attribute) && Attribute(node, attribute).find(text) != std::string::npos)
            found.push_back(node);
    }
    return found;
}

// --- Element references ---

class FakeElement : public BrowserElement {
public:
    // Remembers the generation of the document the node belongs to; Live() compares it later. The
    // host is held by plain pointer and must outlive the reference.
    FakeElement(FakeBrowserHost* host, const GumboNode* node)
        : host_(host), node_(node), generation_(host->generation_) {}

    WideString TagName() const override { return Wide(Live() ? HtmlPage::TagName(node_) : ""); }

    // Looks at the removal mark first, then at the override, then at the markup. The result tells
    // presence, so an attribute set to "" gives 1 with an empty out.
    int GetAttribute(const char16_t* name, WideString& out) const override {
        out = WideString();
        if (!Live() || !name)
            return 0;
        std::string key = Lower(WideString(name).Utf8());
        const auto& state = State();
        if (state.removed.count(key) && state.removed.at(key))
            return 0;
        if (auto it = state.attributes.find(key); it != state.attributes.end()) {
            out = Wide(it->second);
            return 1;
        }
        if (!HtmlPage::HasAttribute(node_, key))
            return 0;
        out = Wide(HtmlPage::Attribute(node_, key));
        return 1;
    }

    int SetAttribute(const char16_t* name, const char16_t* value) override {
        if (!Live() || !name)
            return 0;
        std::string key = Lower(WideString(name).Utf8());
        State().attributes[key] = WideString(value ? value : u"").Utf8();
        // GetAttribute and Serialize test this mark before the override, so a mark left standing
        // would hide the new value.
        State().removed[key] = false;
        return 1;
    }

    int GetInnerHtml(WideString& out) const override {
        out = WideString();
        if (!Live())
            return 0;
        // Markup that was set comes back exactly as given. Otherwise the children are serialized,
        // with the overrides made on them.
        if (State().innerHtmlSet) {
            out = Wide(State().innerHtml);
            return 1;
        }
        std::string html;
        const GumboVector& children = node_->v.element.children;
        for (unsigned i = 0; i < children.length; ++i)
            host_->Serialize(static_cast<const GumboNode*>(children.data[i]), html);
        out = Wide(html);
        return 1;
    }

    // Keeps the markup as text and does not parse it. The node tree stays as loaded, so lookups
    // still find the former children and do not find elements named in the new markup.
    int SetInnerHtml(const char16_t* html) override {
        if (!Live())
            return 0;
        State().innerHtml = WideString(html ? html : u"").Utf8();
        State().innerHtmlSet = true;
        return 1;
    }

    // The value set by SetValue is kept apart from the value attribute, so it does not appear in
    // GetAttribute or in serialized HTML. valueSet tells a value set to "" from one that was not
    // set.
    int GetValue(WideString& out) const override {
        out = WideString();
        if (!IsTextInput())
            return 0;
        out = Wide(State().valueSet ? State().value : HtmlPage::Attribute(node_, "value"));
        return 1;
    }

    int SetValue(const char16_t* text) override {
        if (!IsTextInput())
            return 0;
        State().value = WideString(text ? text : u"").Utf8();
        State().valueSet = true;
        return 1;
    }

    int GetSelectedIndex() const override {
        if (!IsSelect())
            return -1;
        // -2 means no choice was made through SetSelectedIndex. The markup then decides: with
        // three options and selected on the second the result is 1, with no selected option 0, and
        // with no options -1.
        if (State().selectedIndex != -2)
            return State().selectedIndex;
        std::vector<const GumboNode*> options = Options(node_);
        for (size_t i = 0; i < options.size(); ++i) {
            if (HtmlPage::HasAttribute(options[i], "selected"))
                return static_cast<int>(i);
        }
        return options.empty() ? -1 : 0;
    }

    int SetSelectedIndex(int index) override {
        // With three options, 0 to 2 are accepted. Any other index returns 0 and keeps the earlier
        // selection, so the -2 mark cannot be stored from here.
        if (!IsSelect() || index < 0 || index >= static_cast<int>(Options(node_).size()))
            return 0;
        State().selectedIndex = index;
        return 1;
    }

    int OffsetHeight() const override { return 0; }

    // Styles go into a map of their own, keyed by the property name as written. They do not show
    // up in the style attribute or in serialized HTML.
    int SetStyle(const char16_t* property, const char16_t* value) override {
        if (!Live() || !property)
            return 0;
        State().style[WideString(property).Utf8()] = WideString(value ? value : u"").Utf8();
        return 1;
    }

    int GetSource(WideString& out) const override {
        out = WideString();
        if (!Live() || HtmlPage::TagName(node_) != "img")
            return 0;
        // The result is ignored: an img without src still gives 1, with out left empty.
        GetAttribute(u"src", out);
        return 1;
    }

    int SetSource(const char16_t* url) override {
        if (!Live() || HtmlPage::TagName(node_) != "img")
            return 0;
        return SetAttribute(u"src", url);
    }

    int Focus() override {
        if (!Live())
            return 0;
        ++State().focuses;
        return 1;
    }

    // Only counts. No command is invoked by a click; CallCommand does that.
    int Click() override {
        if (!Live())
            return 0;
        ++State().clicks;
        return 1;
    }

    int AttachIconPainter(IconEntry& entry) override {
        if (!Live() || HtmlPage::TagName(node_) != "img")
            return 0;
        // Stores the address of the caller's entry, so painter is usable only while that entry
        // exists.
        State().painter = &entry;
        return 1;
    }

private:
    static WideString Wide(const std::string& utf8) {
        WideString text;
        text.AssignUtf8(utf8);
        return text;
    }
    // Must be tested before node_ is used, since a load or DestroyBrowser frees the tree it points
    // into. A reference made at generation 1 fails once a second page raises the count to 2.
    bool Live() const { return host_->document_ && host_->generation_ == generation_; }
    bool IsTextInput() const {
        if (!Live())
            return false;
        std::string tag = HtmlPage::TagName(node_);
        // An input without a type counts as text, and so does one of another type, such as hidden.
        return tag == "textarea" || (tag == "input" && HtmlPage::Attribute(node_, "type") != "checkbox");
    }
    bool IsSelect() const { return Live() && HtmlPage::TagName(node_) == "select"; }
    // Creates a default entry on first use, even for a read, so call it only after Live().
    // References to the same element share this entry.
    FakeBrowserHost::ElementState& State() const { return host_->states_[node_]; }

    FakeBrowserHost* host_;
    const GumboNode* node_;
    int generation_;
};

// --- Host ---

FakeBrowserHost::FakeBrowserHost(bool created) : created_(created) {}

FakeBrowserHost::~FakeBrowserHost() = default;

int FakeBrowserHost::CreateBrowser(void*, uint32_t options, std::span<const BridgeCommand> commands,
                                   CommandNameToIdFn commandNameToId, InvokeCommandFn invokeCommand,
                                   OnDropItemFn onDropItem, void* context) {
    created_ = true;
    options_ = options;
    // A span does not own its elements, so the caller's command table must stay alive while
    // commands can be called.
    commands_ = commands;
    commandNameToId_ = commandNameToId;
    invokeCommand_ = invokeCommand;
    onDropItem_ = onDropItem;
    context_ = context;
    return 1;
}

// Only about:blank changes the document, and it counts as a load of an empty page. Other addresses
// are accepted with 1 and leave the current page in place. The navigation callback is not asked
// here; TryNavigate does that.
int FakeBrowserHost::NavigateTo(const char16_t* url, NavigateWait) {
    if (!created_ || !url)
        return 0;
    if (std::u16string_view(url) == u"about:blank")
        return LoadHtml(WideString(u""));
    return 1;
}

int FakeBrowserHost::LoadHtml(const WideString& html) {
    if (!created_)
        return 0;
    pages_.push_back(html);
    // The keys are node addresses. A new tree may reuse freed ones, and its elements would then
    // inherit the state of old ones.
    states_.clear();
    document_ = std::make_unique<HtmlPage>(html);
    ++generation_;
    return 1;
}

// The reference may dangle after the next load, when pages_ can grow and move its contents.
// DestroyBrowser keeps pages_, so the last page can still be read afterwards.
const WideString& FakeBrowserHost::CurrentPage() const {
    static const WideString kEmpty;
    return pages_.empty() ? kEmpty : pages_.back();
}

ElementRef FakeBrowserHost::Wrap(const GumboNode* node) {
    return node ? std::make_shared<FakeElement>(this, node) : nullptr;
}

// Matches id or name as parsed, not as overridden by SetAttribute. A negative index takes the
// first match, and index 1 the second. An element whose id and name both match counts once.
ElementRef FakeBrowserHost::FindElement(const char16_t* idOrName, int index) {
    if (!document_ || !idOrName)
        return nullptr;
    std::string key = WideString(idOrName).Utf8();
    int seen = 0;
    for (const GumboNode* node : document_->Elements()) {
        bool match = (HtmlPage::HasAttribute(node, "id") && HtmlPage::Attribute(node, "id") == key) ||
                     (HtmlPage::HasAttribute(node, "name") && HtmlPage::Attribute(node, "name") == key);
        if (!match)
            continue;
        if (index < 0 || seen == index)
            return Wrap(node);
        ++seen;
    }
    return nullptr;
}

// Unlike FindElement, a negative index finds nothing here. The name is lower-cased because ByTag
// compares exactly.
ElementRef FakeBrowserHost::FindElementByTag(const char16_t* tagName, int index) {
    if (!document_ || !tagName || index < 0)
        return nullptr;
    std::vector<const GumboNode*> found = document_->ByTag(Lower(WideString(tagName).Utf8()));
    return index < static_cast<int>(found.size()) ? Wrap(found[static_cast<size_t>(index)]) : nullptr;
}

void FakeBrowserHost::Serialize(const GumboNode* node, std::string& out) const {
    if (!node)
        return;
    switch (node->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE: {
            const GumboNode* parent = node->parent;
            // Script and style content is raw text in HTML, where entities are not decoded.
            // Escaping a<b there would change the script.
            std::string tag = IsElement(parent) ? HtmlPage::TagName(parent) : "";
            if (tag == "script" || tag == "style")
                out += node->v.text.text;
            else
                EscapeInto(node->v.text.text, false, out);
            return;
        }
        case GUMBO_NODE_COMMENT:
            out += "<!--" + std::string(node->v.text.text) + "-->";
            return;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
            break;
        default:
            return;
    }
    std::string tag = HtmlPage::TagName(node);
    const ElementState* state = StateOf(node);
    out += "<" + tag;
    const GumboVector& attributes = node->v.element.attributes;
    // Names already printed from the markup, so that the second loop adds only new ones. With
    // href="x" in the markup and overrides href=y and title=t, the result is href="y" title="t".
    std::map<std::string, bool> written;
    for (unsigned i = 0; i < attributes.length; ++i) {
        const auto* attribute = static_cast<const GumboAttribute*>(attributes.data[i]);
        std::string name = attribute->name;
        std::string value = attribute->value;
        if (state) {
            if (auto it = state->removed.find(name); it != state->removed.end() && it->second)
                continue;
            if (auto it = state->attributes.find(name); it != state->attributes.end())
                value = it->second;
        }
        written[name] = true;
        out += " " + name + "=\"";
        EscapeInto(value, true, out);
        out += "\"";
    }
    if (state) {
        for (const auto& [name, value] : state->attributes) {
            if (written.count(name))
                continue;
            out += " " + name + "=\"";
            EscapeInto(value, true, out);
            out += "\"";
        }
    }
    out += ">";
    // Void elements have no content and no end tag, so they end here, before any inner HTML that
    // was set.
    static const char* const kVoid[] = {"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                                        "input", "link", "meta", "param", "source", "track", "wbr"};
    if (std::find(std::begin(kVoid), std::end(kVoid), tag) != std::end(kVoid))
        return;
    if (state && state->innerHtmlSet) {
        out += state->innerHtml;
    } else {
        const GumboVector& children = node->v.element.children;
        for (unsigned i = 0; i < children.length; ++i)
            Serialize(static_cast<const GumboNode*>(children.data[i]), out);
    }
    out += "</" + tag + ">";
}

// Starts at the root element, so a doctype is not part of the result. Tags the parser supplied
// are: a page of just <p>x</p> comes back with html, head and body around it.
int FakeBrowserHost::GetDocumentHtml(WideString& out) {
    out = WideString();
    if (!document_ || !IsElement(document_->Root()))
        return 0;
    std::string html;
    Serialize(document_->Root(), html);
    out.AssignUtf8(html);
    return 1;
}

int FakeBrowserHost::PrintDocument(bool) {
    if (!document_)
        return 0;
    ++printCount_;
    return 1;
}

// Drops the document and makes existing references fail. The page history, the counters and the
// callbacks stay.
void FakeBrowserHost::DestroyBrowser() {
    created_ = false;
    document_.reset();
    states_.clear();
    ++generation_;
}

int FakeBrowserHost::CallCommand(const char16_t* name, BridgeArguments arguments) {
    if (!commandNameToId_)
        return -1;
    int id = commandNameToId_(name, context_);
    // An id of 0 stands for an unknown name. The table entry found next serves only to check the
    // arguments; the callback receives the id.
    if (id == 0)
        return -1;
    const BridgeCommand* command = FindBridgeCommand(commands_, id);
    if (!command || !ArgumentsMatch(*command, arguments))
        return -1;
    return invokeCommand_ ? invokeCommand_(id, arguments, context_) : 0;
}

void FakeBrowserHost::Drop(const std::vector<WideString>& items) {
    if (!onDropItem_)
        return;
    for (const WideString& item : items)
        onDropItem_(item.Text(), context_);
    // The null item closes the drop: two items make three calls, and an empty list still makes
    // this one.
    onDropItem_(nullptr, context_);
}

// Only asks the callback and returns its answer. Nothing is loaded, whatever it says.
int FakeBrowserHost::TryNavigate(const char16_t* url) {
    return onBeforeNavigate_ ? onBeforeNavigate_(url, u"", u"", context_) : 1;
}

// Uses find so that a check does not create an entry. Null means that no reference has touched the
// element's state yet. The pointer is good only until the next load or DestroyBrowser, which clear
// the map.
const FakeBrowserHost::ElementState* FakeBrowserHost::StateOf(const GumboNode* element) const {
    auto it = states_.find(element);
    return it == states_.end() ? nullptr : &it->second;
}

// An unknown id passes a null node on, which finds nothing because Wrap makes no reference for
// null and so no entry has that key.
const FakeBrowserHost::ElementState* FakeBrowserHost::StateOf(std::string_view id) const {
    return document_ ? StateOf(document_->ById(id)) : nullptr;
}

}  // namespace nimbo::test
