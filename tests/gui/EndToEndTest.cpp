// The real program, started the way a user starts it, with its feeds on loopback: it checks
// them, announces the new posts, shows a feed from the popup, takes a read mark from the page
// and leaves it in its settings file when it ends from the tray menu or by SIGTERM.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gui/PageInspector.h"
#include "support/HttpTestServer.h"
#include "support/TestUtil.h"
#include "support/Trayer.h"

namespace {

namespace fs = std::filesystem;
using nimbo::test::HttpResponse;
using nimbo::test::HttpTestServer;
using nimbo::test::PageInspector;
using nimbo::test::TempDir;

// The feed's first item and the expected identity are both built from this one string, so the CRC
// the tests look for follows when it changes.
constexpr char kNewestDate[] = "Tue, 10 Jun 2003 04:00:00 GMT";

// Builds an RSS document with the newest item first and a second one dated a day earlier. Wrapping
// the first literal in std::string is what lets the following + operators join plain literals.
std::string FeedDocument() {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel>"
               "<title>Loopback News</title><link>http://127.0.0.1/</link>"
               "<item><title>Newest post</title><link>http://127.0.0.1/2</link><pubDate>") +
           kNewestDate +
           "</pubDate><description>two</description></item>"
           "<item><title>Older post</title><link>http://127.0.0.1/1</link>"
           "<pubDate>Mon, 09 Jun 2003 04:00:00 GMT</pubDate><description>one</description></item>"
           "</channel></rss>";
}

// A post's identity: CRC-32 of its date as UTF-16LE, with " GMT" written as " +0000".
uint32_t PostIdentity(std::string date) {
    // "Tue, 10 Jun 2003 04:00:00 GMT" has 29 characters and becomes 31 with " +0000", which makes
    // 62 bytes to hash. A date without " GMT" is hashed as it stands.
    size_t gmt = date.find(" GMT");
    if (gmt != std::string::npos)
        date.replace(gmt, 4, " +0000");
    std::string bytes;
    // Low byte first, then a zero high byte: this is right for ASCII text, which is what the dates
    // here are.
    for (char c : date) {
        bytes.push_back(c);
        bytes.push_back('\0');
    }
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// A missing file gives an empty string and no error, so the polling loops may call this before the
// program has written anything.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The CRC attribute of the first stored feed; -1 when there is none.
long long StoredCrc(const fs::path& settingsFile) {
    std::string text = ReadFile(settingsFile);
    size_t at = text.find("CRC=\"");
    if (at == std::string::npos)
        return -1;
    // The 5 skips CRC=" and lands on the number. Base 0 lets the prefix decide, so "0x1234" gives
    // 4660, and reading stops at the closing quote. The wide signed result keeps -1 apart from
    // every 32-bit CRC.
    return static_cast<long long>(std::strtoull(text.c_str() + at + 5, nullptr, 0));
}

// Polls condition, keeping this process's main context going for the inspector's sockets.
// The limit only ends a hang; it measures nothing.
bool WaitFor(const std::function<bool()>& condition, int seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string Shell(const std::string& command) {
    gchar* out = nullptr;
    // GLib splits the line into arguments itself and no shell runs, so quotes work but pipes,
    // redirection and wildcards do not. The call blocks until the command ends. Its exit status is
    // ignored: a tool that could not be started looks like one that printed nothing.
    g_spawn_command_line_sync(command.c_str(), &out, nullptr, nullptr, nullptr);
    std::string text = out ? out : "";
    g_free(out);
    return text;
}

struct WindowInfo {
    // Kept as text, because it is just handed back to xdotool.
    std::string id;
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
};

// The program's visible windows: the main window, the popup, and the tray icon in the tray.
std::vector<WindowInfo> VisibleWindows() {
    std::vector<WindowInfo> windows;
    // The name is a pattern that matches anywhere in a title, so "Nimbo RSS Reader [1.68]" is
    // found as well. The result has one window id per line.
    std::istringstream ids(Shell("xdotool search --onlyvisible --name \"Nimbo RSS Reader\""));
    for (std::string id; ids >> id;) {
        WindowInfo info;
        info.id = id;
        info.name = Shell("xdotool getwindowname " + id);
        while (!info.name.empty() && info.name.back() == '\n')
            info.name.pop_back();
        // With --shell the geometry comes as KEY=value lines. If the window goes away after the
        // search there are no such lines, and the position and size stay 0.
        std::istringstream shell(Shell("xdotool getwindowgeometry --shell " + id));
        for (std::string line; std::getline(shell, line);) {
            size_t eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            std::string key = line.substr(0, eq);
            int value = std::atoi(line.c_str() + eq + 1);
            if (key == "X")
                info.x = value;
            else if (key == "Y")
                info.y = value;
            else if (key == "WIDTH")
                info.width = value;
            else if (key == "HEIGHT")
                info.height = value;
        }
        windows.push_back(info);
    }
    return windows;
}

// Takes a fresh list of windows on each call. Without a match, out keeps its old contents, so
// callers may go on using the last known geometry.
bool FindWindow(const std::function<bool(const WindowInfo&)>& match, WindowInfo& out) {
    for (const WindowInfo& info : VisibleWindows()) {
        if (match(info)) {
            out = info;
            return true;
        }
    }
    return false;
}

bool IsMainWindow(const WindowInfo& w) {
    // The version in the title is what tells the main window from the popup and the tray icon,
    // whose titles are the same.
    return w.name == "Nimbo RSS Reader [1.68]";
}
bool IsPopup(const WindowInfo& w) {
    // The popup and the icon share a title, so size decides: wider than 100 pixels is the popup,
    // at most 64 by 64 the icon. A width from 65 to 100 counts as neither.
    return w.name == "Nimbo RSS Reader" && w.width > 100;
}
bool IsTrayIcon(const WindowInfo& w) {
    return w.name == "Nimbo RSS Reader" && w.width <= 64 && w.height <= 64;
}

// The windows shown now, named or not.
std::vector<std::string> ShownWindowIds() {
    std::vector<std::string> ids;
    std::istringstream out(Shell("xdotool search --onlyvisible --name \"\""));
    for (std::string id; out >> id;)
        ids.push_back(id);
    return ids;
}

// A menu has opened: a window shown that was not shown before, without the program's title
// (GTK names it after the program's binary) and wider than the icon it belongs to.
bool MenuShown(const std::vector<std::string>& before, const WindowInfo& icon) {
    for (const std::string& id : ShownWindowIds()) {
        if (std::find(before.begin(), before.end(), id) != before.end() ||
            Shell("xdotool getwindowname " + id).find("Nimbo RSS Reader") != std::string::npos)
            continue;
        std::string geometry = Shell("xdotool getwindowgeometry --shell " + id);
        size_t at = geometry.find("WIDTH=");
        if (at != std::string::npos && std::atoi(geometry.c_str() + at + 6) > icon.width)
            return true;
    }
    return false;
}

// Coordinates are pixels of the whole screen, so callers add the window's own position. Moving and
// clicking go in one command, which keeps their order. Button 3 is the right one.
void Click(int x, int y, int button = 1) {
    Shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " +
          std::to_string(button));
}

std::vector<double> Numbers(const std::optional<std::string>& json) {
    std::vector<double> numbers;
    if (!json || json->empty() || (*json)[0] != '[')
        return numbers;
    const char* at = json->c_str() + 1;
    while (*at && *at != ']') {
        char* end = nullptr;
        numbers.push_back(std::strtod(at, &end));
        if (end == at)
            return {};
        at = *end == ',' ? end + 1 : end;
    }
    return numbers;
}

// Clicks the element that the script expression `element` names in a view's page with the
// pointer, as a user would. The page itself says where things are: the element's box, and
// where the pointer is in the page's terms once it moves over the view, which places the view
// on the screen. The click comes only once the page reports the pointer over that element.
bool ClickElement(PageInspector& pages, const std::string& view, const std::string& element,
                  const WindowInfo& window) {
    const std::string track =
        "(function() { if (!window.testPointer) { window.testPointer = {};"
        " document.addEventListener('mousemove', function(e) { window.testPointer = {sx: e.screenX,"
        " sy: e.screenY, cx: e.clientX, cy: e.clientY, over: e.target}; }, true); } return true; })()";
    if (pages.Evaluate(view, track) != "true")
        return false;
    // [pointer on the screen x, y, in the page x, y, over the element, element centre x, y,
    //  view width, height, window width, height]
    const std::string where =
        "(function() { var e = (" + element +
        "); if (!e) return null; var r = e.getBoundingClientRect(),"
        " p = window.testPointer; return [p.sx || -1, p.sy || -1, p.cx || 0,"
        " p.cy || 0, e.contains(p.over || null) ? 1 : 0, r.left + r.width / 2,"
        " r.top + r.height / 2, innerWidth, innerHeight, outerWidth, outerHeight]; })()";
    std::vector<double> at = Numbers(pages.Evaluate(view, where));
    if (at.size() != 11)
        return false;
    // First guesses for the view's place: the window's lower right corner, where the panes
    // end, then its upper left one.
    std::vector<std::pair<int, int>> guesses = {
        {window.x + static_cast<int>(at[9] - at[7] + at[5]),
         window.y + static_cast<int>(at[10] - at[8] + at[6])},
        {window.x + static_cast<int>(at[5]), window.y + static_cast<int>(at[6])}};
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto [x, y] = guesses.empty() ? std::pair<int, int>{-1, -1} : guesses.front();
        if (x < 0)
            return false;
        guesses.erase(guesses.begin());
        Shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
        bool seen = WaitFor(
            [&] {
                at = Numbers(pages.Evaluate(view, where));
                return at.size() == 11 && at[0] == x && at[1] == y;
            },
            3);
        if (!seen)
            continue;  // the pointer is not over the view
        if (at[4] == 1) {
            Shell("xdotool click 1");
            return true;
        }
        // Now the view's place is known: straight to the element.
        guesses.insert(guesses.begin(),
                       {static_cast<int>(at[0] - at[2] + at[5]), static_cast<int>(at[1] - at[3] + at[6])});
    }
    return false;
}

// Scripts that name the elements these tests click or wait for.
constexpr char kPopupFeedTitle[] = "document.querySelector('#TitleMarquee table')";
constexpr char kPopupTitleArrived[] = "document.getElementById('TitleMarquee').style.left == '0px'";
constexpr char kMarkAllAsRead[] =
    "Array.prototype.find.call(document.querySelectorAll('font'),"
    " function(f) { return (f.getAttribute('onclick') || '').indexOf('MarkAsRead') >= 0; })";
constexpr char kPageShown[] =
    "document.readyState == 'complete' && Array.prototype.every.call(document.images,"
    " function(i) { return i.complete; })";

// Screenshots are kept with the build as artefacts to look at.
void Screenshot(const WindowInfo& window, const std::string& name) {
    fs::path folder = fs::path(NIMBO_BINARY_DIR) / "artefacts";
    fs::create_directories(folder);
    // Cuts the window's rectangle out of a picture of the whole screen, so whatever lies on top of
    // it is in the picture too. A 900 by 600 window at 40,50 gives the crop 900x600+40+50.
    Shell("import -window root -crop " + std::to_string(window.width) + "x" + std::to_string(window.height) +
          "+" + std::to_string(window.x) + "+" + std::to_string(window.y) + " +repage " +
          (folder / name).string());
}

using nimbo::test::Trayer;

// The program in a private home, started in its data folder as the launcher does, or in
// another folder.
class Program {
public:
    explicit Program(const TempDir& home) : home_(home.Path()), pages_(nimbo::test::ClosedPort()) {
        dataFolder_ = home_ / "data" / "Quillfen" / "Nimbo";
        fs::create_directories(dataFolder_);
        fs::create_directories(home_ / "run");
        fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    fs::path SettingsFile() const { return dataFolder_ / "Nimbo.xml"; }
    PageInspector& Pages() { return pages_; }
    fs::path RegistryFile() const { return home_ / "config" / "Quillfen" / "Nimbo" / "registry.xml"; }

    bool Start(const std::vector<std::string>& arguments, const fs::path& folder = {}) {
        std::string program = std::string(NIMBO_BINARY_DIR) + "/nimbo";
        std::vector<std::string> args = {program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<gchar*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        gchar** env = g_get_environ();
        auto set = [&env](const char* name, const std::string& value) {
            env = g_environ_setenv(env, name, value.c_str(), TRUE);
        };
        set("HOME", home_.string());
        set("XDG_RUNTIME_DIR", (home_ / "run").string());
        set("XDG_CONFIG_HOME", (home_ / "config").string());
        set("XDG_DATA_HOME", (home_ / "data").string());
        set("XDG_CACHE_HOME", (home_ / "cache").string());
        // Nothing leaves the loopback interface: no update service, no report upload.
        set("NIMBO_UPDATE_URL", "http://127.0.0.1:9/common/update.php?p=nimbo");
        set("NIMBO_REPORT_URL", "");
        set("NO_AT_BRIDGE", "1");
        set("GDK_BACKEND", "x11");
        // The tests find what they click in the program's pages through WebKit's inspector.
        set("WEBKIT_INSPECTOR_HTTP_SERVER", pages_.EnvironmentValue());
        GError* error = nullptr;
        const fs::path& workingFolder = folder.empty() ? dataFolder_ : folder;
        bool started = g_spawn_async(workingFolder.c_str(), argv.data(), env, G_SPAWN_DO_NOT_REAP_CHILD,
                                     nullptr, nullptr, &pid_, &error);
        g_strfreev(env);
        if (error)
            g_error_free(error);
        return started;
    }

    // The exit status once it has ended; -1 while it runs (or when it was killed).
    int Status() {
        // Once reaped, a process cannot be waited for again, so later calls answer from the stored
        // status.
        if (pid_ <= 0)
            return status_;
        int raw = 0;
        if (waitpid(pid_, &raw, WNOHANG) == pid_) {
            // Zero keeps the destructor from signalling a process number that the system may have
            // given to another process.
            pid_ = 0;
            // Death by a signal counts as 128 plus its number: an unhandled SIGTERM gives 143,
            // which cannot be mistaken for a normal exit with 0.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        return status_;
    }
    // Asking also reaps the process if it has just ended. It is false before the first start as
    // well.
    bool Ended() { return Status() >= 0; }
    // Call it only while the program runs: after the end pid_ is 0, and kill would then address
    // the test's whole process group.
    void Signal(int signal) { kill(pid_, signal); }

private:
    fs::path home_;
    fs::path dataFolder_;
    PageInspector pages_;
    GPid pid_ = 0;
    int status_ = -1;
};

void WriteSettings(const fs::path& file, const std::string& url, const std::string& attributes = "") {
    // The attributes go directly behind the tag name, so they must begin with a space. The
    // temporary stream closes the file at the end of the statement, before the program can be
    // started on it.
    std::ofstream(file) << "<?xml version=\"1.0\"?><Nimbo><Always>1</Always><Items><URL" << attributes << ">"
                        << url << "</URL></Items></Nimbo>";
}

TEST(EndToEnd, PopupFeedMarkedReadFromThePageIsSavedWhenTheTrayMenuEndsTheProgram) {
    HttpTestServer server;
    ASSERT_TRUE(server.Running());
    server.Route("GET", "/feed.xml", HttpResponse::Text(200, FeedDocument(), "application/rss+xml"));
    Trayer trayer;
    ASSERT_TRUE(trayer.Started());
    TempDir home;
    Program program(home);
    std::string url = server.Url("/feed.xml");
    WriteSettings(program.SettingsFile(), url);

    // Hidden in the tray, popup until closed.
    ASSERT_TRUE(program.Start({"-m", "-t", "0"}));
    WindowInfo popup;
    ASSERT_TRUE(WaitFor([&] { return FindWindow(IsPopup, popup) || program.Ended(); })) << "no popup";
    ASSERT_FALSE(program.Ended()) << "status " << program.Status();
    EXPECT_FALSE(server.Requests().empty());
    WindowInfo main;
    EXPECT_FALSE(FindWindow(IsMainWindow, main)) << "a hidden start shows no main window";
    // Let the slide finish before the picture and the click.
    ASSERT_TRUE(WaitFor([&] {
        WindowInfo now;
        bool still = FindWindow(IsPopup, now) && now.x == popup.x && now.y == popup.y &&
                     now.width == popup.width && now.height == popup.height;
        popup = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return still;
    }));
    // The feed's title marquees in from the right and stops at the left edge.
    PageInspector& pages = program.Pages();
    std::string popupView;
    ASSERT_TRUE(WaitFor([&] {
        popupView = pages.FindView(kPopupFeedTitle);
        return !popupView.empty() && pages.Evaluate(popupView, kPopupTitleArrived) == "true";
    })) << "the popup's feed title did not arrive";
    Screenshot(popup, "end-to-end-popup.png");

    // The feed's title in the popup brings the main window back on that feed.
    ASSERT_TRUE(WaitFor([&] {
        if (FindWindow(IsMainWindow, main))
            return true;
        if (FindWindow(IsPopup, popup))
            ClickElement(pages, popupView, kPopupFeedTitle, popup);
        return WaitFor([&] { return FindWindow(IsMainWindow, main); }, 5);
    })) << "the popup's feed title did not show the main window";
    EXPECT_NE(StoredCrc(program.SettingsFile()), static_cast<long long>(PostIdentity(kNewestDate)));

    // "Mark All Posts As Read" in the details pane's bar; the page saves the list at once.
    std::string details;
    ASSERT_TRUE(WaitFor([&] {
        details = pages.FindView(kMarkAllAsRead);
        return !details.empty() && pages.Evaluate(details, kPageShown) == "true";
    })) << "no details page";
    Screenshot(main, "end-to-end-details.png");
    const uint32_t newest = PostIdentity(kNewestDate);
    ASSERT_TRUE(WaitFor([&] {
        if (!ClickElement(pages, details, kMarkAllAsRead, main))
            return program.Ended();
        return WaitFor([&] { return StoredCrc(program.SettingsFile()) == newest || program.Ended(); }, 10);
    })) << ReadFile(program.SettingsFile());
    Screenshot(main, "end-to-end-marked-read.png");

    // Minimizing hides to the tray. There is no window manager here: unmapping the window is
    // what a window manager's iconify does to it.
    Shell("xdotool windowunmap " + main.id);
    WindowInfo icon;
    ASSERT_TRUE(WaitFor([&] { return FindWindow(IsTrayIcon, icon); })) << "no tray icon after minimize";
    EXPECT_FALSE(FindWindow(IsMainWindow, main));

    // Right button on the icon opens the tray menu; its last item is "Exit".
    ASSERT_TRUE(WaitFor([&] {
        std::vector<std::string> before = ShownWindowIds();
        Click(icon.x + icon.width / 2, icon.y + icon.height / 2, 3);
        if (WaitFor([&] { return MenuShown(before, icon); }, 5))
            Shell("xdotool key Up Return");
        return WaitFor([&] { return program.Ended(); }, 5);
    })) << "the tray menu's Exit did not end the program";
    ASSERT_TRUE(WaitFor([&] { return program.Ended(); }));
    EXPECT_EQ(program.Status(), 0);
    EXPECT_EQ(StoredCrc(program.SettingsFile()), newest) << ReadFile(program.SettingsFile());
    EXPECT_NE(ReadFile(program.SettingsFile()).find(url), std::string::npos);
    std::string registry = ReadFile(program.RegistryFile());
    EXPECT_NE(registry.find("MainPosition"), std::string::npos);
}

TEST(EndToEnd, SigtermInTheMiddleOfACheckStillSaves) {
    HttpTestServer server;
    ASSERT_TRUE(server.Running());
    HttpResponse slow = HttpResponse::Text(200, FeedDocument(), "application/rss+xml");
    slow.delayMs = 60000;  // the check is still waiting for it when the signal comes
    server.Route("GET", "/slow.xml", slow);
    TempDir home;
    Program program(home);
    std::string url = server.Url("/slow.xml");
    // The CRC and the colour are seeded so that the save on exit can be seen to keep values of a
    // feed whose check never finished.
    WriteSettings(program.SettingsFile(), url, " CRC=\"0x1234\" Color=\"0x2\"");
    fs::remove(program.SettingsFile().parent_path() / "Nimbo_Backup.xml");

    ASSERT_TRUE(program.Start({}));
    // A logged request shows that the check is under way, so the signal arrives in the middle of
    // it.
    ASSERT_TRUE(WaitFor([&] { return !server.Requests().empty() || program.Ended(); }));
    ASSERT_FALSE(program.Ended()) << "status " << program.Status();
    std::string before = ReadFile(program.SettingsFile());

    program.Signal(SIGTERM);
    // The 30 seconds are shorter than the 60 the server holds back its answer, so a program that
    // waits for the feed before it ends fails here.
    ASSERT_TRUE(WaitFor([&] { return program.Ended(); }, 30))
        << "SIGTERM did not end the check and the program";
    // Zero shows that the program handled SIGTERM itself.
    EXPECT_EQ(program.Status(), 0);
    std::string saved = ReadFile(program.SettingsFile());
    EXPECT_NE(saved, before) << "the settings file was not written at exit";
    EXPECT_NE(saved.find(url), std::string::npos) << saved;
    EXPECT_EQ(StoredCrc(program.SettingsFile()), 0x1234) << saved;
    EXPECT_NE(saved.find("Color=\"0x2\""), std::string::npos) << saved;
    EXPECT_NE(ReadFile(program.RegistryFile()).find("MainPosition"), std::string::npos);
}

// Started from any folder (a terminal's, or the program's own after an update), the program
// keeps its list in the data folder and writes nothing where it was started.
TEST(EndToEnd, StartedFromAnotherFolderTheListStaysInTheDataFolder) {
    HttpTestServer server;
    ASSERT_TRUE(server.Running());
    server.Route("GET", "/feed.xml", HttpResponse::Text(200, FeedDocument(), "application/rss+xml"));
    TempDir home;
    Program program(home);
    std::string url = server.Url("/feed.xml");
    WriteSettings(program.SettingsFile(), url, " CRC=\"0x1234\"");
    const fs::path elsewhere = home.Path() / "elsewhere";
    fs::create_directories(elsewhere);

    ASSERT_TRUE(program.Start({}, elsewhere));
    // The list was found: its feed is checked.
    ASSERT_TRUE(WaitFor([&] { return !server.Requests().empty() || program.Ended(); }));
    ASSERT_FALSE(program.Ended()) << "status " << program.Status();
    program.Signal(SIGTERM);
    ASSERT_TRUE(WaitFor([&] { return program.Ended(); }, 30));
    EXPECT_EQ(program.Status(), 0);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    std::string saved = ReadFile(program.SettingsFile());
    EXPECT_NE(saved.find(url), std::string::npos) << saved;
    EXPECT_EQ(StoredCrc(program.SettingsFile()), 0x1234) << saved;
}

TEST(EndToEnd, SecondStartEndsAtOnceWithStatus255) {
    TempDir home;
    Program first(home);
    ASSERT_TRUE(first.Start({}));
    // Once the first instance shows its window its start-up writes are done.
    WindowInfo main;
    ASSERT_TRUE(WaitFor([&] { return FindWindow(IsMainWindow, main) || first.Ended(); }));
    ASSERT_FALSE(first.Ended()) << "status " << first.Status();
    ASSERT_TRUE(WaitFor([&] {
        std::vector<std::string> views = first.Pages().Views();
        for (const std::string& view : views) {
            if (first.Pages().Evaluate(view, kPageShown) != "true")
                return false;
        }
        return views.size() >= 2 && !ReadFile(first.RegistryFile()).empty();
    })) << "the first instance did not show its pages";
    std::string registry = ReadFile(first.RegistryFile());
    ASSERT_FALSE(registry.empty());
    ASSERT_FALSE(fs::exists(first.SettingsFile()));

    Program second(home);
    ASSERT_TRUE(second.Start({}));
    ASSERT_TRUE(WaitFor([&] { return second.Ended(); }, 30));
    EXPECT_EQ(second.Status(), 255);
    EXPECT_EQ(ReadFile(first.RegistryFile()), registry);
    EXPECT_FALSE(fs::exists(first.SettingsFile()));
    EXPECT_FALSE(first.Ended());
    first.Signal(SIGTERM);
    ASSERT_TRUE(WaitFor([&] { return first.Ended(); }, 30));
    EXPECT_EQ(first.Status(), 0);
}

}  // namespace
