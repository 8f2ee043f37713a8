/*
 * Runs a private Apache httpd with WebDAV on a loopback port for tests and ends it again. The
 * constructor looks for the program and its modules, then tries Start up to five times; a failure
 * to find or start it ends up in skipReason_. Start picks a port, writes the configuration into
 * the object's temporary folder, forks the server and waits until it accepts a connection. Stop,
 * also called by the destructor, ends the process recorded in pid_. The remaining methods work on
 * the served folder and the access log through the file system, not through the server.
 */
#include "support/ApacheDavServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace nimbo::test {
namespace {

namespace fs = std::filesystem;

// Children drop to this account when the server starts as root.
constexpr const char* kServerUser = "nobody";
constexpr const char* kServerGroup = "nogroup";

std::string FirstExisting(const std::vector<std::string>& candidates) {
    // The order of the candidates is the order of preference; a file that this process may not
    // execute is passed over, and an empty string means that none was usable.
    for (const auto& candidate : candidates) {
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// Runs a program without a shell; its output goes to logFile. Returns its exit status.
int RunProgram(const std::vector<std::string>& argv, const std::string& logFile) {
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit leaves out the exit handlers and stream buffers
        // copied from the parent; 127 is the shell's status for a command that was not found.
        _exit(127);
    }
    int status = 0;
    // A signal may interrupt the wait; without another try the child would stay uncollected and
    // the initial status 0 would read as success.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint16_t FreeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    uint16_t port = 0;
    // Port 0 lets the kernel choose a free port, and getsockname tells which. After close the
    // number is free again for the server, but for other programs as well.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

bool Answers(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // An accepted TCP connection is enough; no HTTP request is sent.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

std::string ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

ApacheDavServer::ApacheDavServer() {
    binary_ = FirstExisting({"/usr/sbin/apache2", "/usr/sbin/httpd", "/usr/local/apache2/bin/httpd"});
    if (binary_.empty()) {
        skipReason_ = "apache2 is not installed (apt-get install apache2 apache2-utils)";
        return;
    }
    for (const char* dir :
         {"/usr/lib/apache2/modules", "/usr/lib64/httpd/modules", "/usr/lib/httpd/modules"}) {
        if (access((std::string(dir) + "/mod_dav_fs.so").c_str(), R_OK) == 0) {
            modules_ = dir;
            break;
        }
    }
    if (modules_.empty()) {
        skipReason_ = "the Apache modules mod_dav and mod_dav_fs are not installed";
        return;
    }
    std::string why;
    // The free port may be taken between the probe and Apache's bind: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt chooses a port anew and rewrites the configuration; why keeps the reason of
        // the last failure.
        if (Start(why))
            return;
    }
    skipReason_ = "Apache did not start: " + why;
}

ApacheDavServer::~ApacheDavServer() {
    Stop();
}

std::string ApacheDavServer::Origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

// Only root can give files away, and Apache switches accounts only when started as root; otherwise
// the files already belong to the right user.
void ApacheDavServer::GiveToServerUser(const fs::path& path) const {
    if (geteuid() != 0)
        return;
    passwd* user = getpwnam(kServerUser);
    group* grp = getgrnam(kServerGroup);
    if (!user || !grp)
        return;
    if (chown(path.c_str(), user->pw_uid, grp->gr_gid) != 0) {
        // Left to the server's error log: the test then sees the refusal.
    }
}

bool ApacheDavServer::WriteConfiguration(std::string& why) {
    const fs::path root = dir_.Path();
    std::error_code error;
    // Existing folders are left alone, so a second attempt can run through here again. A missing
    // conf folder shows up below as a failed write.
    for (const char* sub : {"conf", "logs", "run", "data", "lock"})
        fs::create_directories(root / sub, error);
    // The children run as the unprivileged user when started by root: they need to reach
    // the folder, read the password file and own what they write.
    fs::permissions(root,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    error);
    GiveToServerUser(root / "data");
    GiveToServerUser(root / "lock");

    const std::string r = root.string();
    std::ofstream conf(root / "conf" / "httpd.conf");
    conf << "ServerRoot \"" << r << "\"\n"
         << "ServerName 127.0.0.1\n"
         << "Listen 127.0.0.1:" << port_ << "\n"
         << "PidFile " << r << "/run/httpd.pid\n"
         << "ErrorLog " << r << "/logs/error.log\n"
         << "LogLevel warn\n"
         << "DefaultRuntimeDir " << r << "/run\n"
         << "Mutex file:" << r << "/run default\n";
    for (const char* module : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user",
                               "auth_basic", "dav", "dav_fs", "alias", "mime", "log_config"}) {
        std::string file = modules_ + "/mod_" + module + ".so";
        if (access(file.c_str(), R_OK) == 0)  // some builds have a module compiled in
            conf << "LoadModule " << module << "_module " << file << "\n";
    }
    // One process with 16 threads gives the 16 request workers. Each access log line holds the
    // request line and the final status, for example "PUT /dav/a.txt HTTP/1.1 201". Apache merges
    // Directory sections from the shortest path to the longest, so the refusal for / is overridden
    // for the data folder although it is written last.
    conf << "TypesConfig /etc/mime.types\n"
         << "<IfModule unixd_module>\n  User " << kServerUser << "\n  Group " << kServerGroup
         << "\n</IfModule>\n"
         << "StartServers 1\nServerLimit 1\nThreadsPerChild 16\nMaxRequestWorkers 16\n"
         << "MinSpareThreads 1\nMaxSpareThreads 16\n"
         << "LogFormat \"%r %>s\" davlog\n"
         << "CustomLog " << r << "/logs/access.log davlog\n"
         << "DavLockDB " << r << "/lock/DavLock\n"
         << "Alias /dav " << r << "/data\n"
         << "<Directory \"" << r << "/data\">\n"
         << "  Dav On\n  AuthType Basic\n  AuthName \"dav-test\"\n  AuthBasicProvider file\n"
         << "  AuthUserFile " << r << "/conf/htpasswd\n  Require valid-user\n"
         << "</Directory>\n"
         << "<Directory />\n  Require all denied\n</Directory>\n";
    // Closed before the check, because buffered text may fail to reach the file only now.
    conf.close();
    if (!conf) {
        why = "cannot write the configuration";
        return false;
    }

    // Made once per folder: later attempts change the port but not the password.
    if (!fs::exists(root / "conf" / "htpasswd")) {
        std::string htpasswd =
            FirstExisting({"/usr/bin/htpasswd", "/usr/sbin/htpasswd", "/usr/local/bin/htpasswd"});
        if (htpasswd.empty()) {
            why = "htpasswd is not installed (apt-get install apache2-utils)";
            return false;
        }
        // Cheapest bcrypt cost: every request checks the password.
        if (RunProgram({htpasswd, "-bcB", "-C", "4", (root / "conf" / "htpasswd").string(), User, Password},
                       (root / "logs" / "htpasswd.log").string()) != 0) {
            why = "htpasswd failed: " + ReadWhole(root / "logs" / "htpasswd.log");
            return false;
        }
        // Readable for others, since after a start by root the server's children check it as a
        // different user.
        fs::permissions(
            root / "conf" / "htpasswd",
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
            error);
    }
    return true;
}

bool ApacheDavServer::Start(std::string& why) {
    port_ = FreeLoopbackPort();
    if (port_ == 0) {
        why = "no free loopback port";
        return false;
    }
    if (!WriteConfiguration(why))
        return false;
    const fs::path root = dir_.Path();
    const std::string conf = (root / "conf" / "httpd.conf").string();
    const std::string output = (root / "logs" / "stdout.log").string();

    pid_t pid = fork();
    if (pid < 0) {
        why = "fork failed";
        return false;
    }
    if (pid == 0) {
        // A group of its own, so that stopping it can reach its children and nothing else.
        setpgid(0, 0);
        int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0) {
            dup2(devNull, 0);
            close(devNull);
        }
        // -DFOREGROUND keeps httpd from detaching, so that pid remains the server's own process,
        // which Start can watch and Stop can signal.
        execl(binary_.c_str(), binary_.c_str(), "-f", conf.c_str(), "-DFOREGROUND",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);  // either side may win the race; both set the same group
    pid_ = pid;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // The server has ended by itself, for instance because the port was taken. It is collected
        // now, so pid_ is cleared to keep Stop from signalling a number the system may give to
        // another process.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why = ReadWhole(output) + ReadWhole(root / "logs" / "error.log");
            return false;
        }
        if (Answers(port_))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The time is up but the process still runs, so it has to be stopped before the next attempt
    // replaces pid_.
    why = "no answer on port " + std::to_string(port_) + ": " + ReadWhole(root / "logs" / "error.log");
    Stop();
    return false;
}

void ApacheDavServer::Stop() {
    if (pid_ <= 0)
        return;
    // By the pid this object started, never by name.
    kill(pid_, SIGTERM);
    bool reaped = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        // ECHILD means that there is no such child left to collect; waiting on would only use up
        // the ten seconds.
        if (done == pid_ || (done < 0 && errno == ECHILD)) {
            reaped = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Whatever of its group is left (a stuck parent or orphaned children) goes now.
    kill(-pid_, SIGKILL);
    // Still not collected ten seconds after SIGTERM: the SIGKILL above ends it, so a blocking wait
    // can be used here.
    if (!reaped) {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

void ApacheDavServer::WriteData(const std::string& relativePath, const std::string& content) const {
    const fs::path data = DataDir();
    fs::path target = data / relativePath;
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    // Climbs from the file's folder towards the data folder, which already has its owner: for
    // a/b/c.txt this gives away a/b, then a. The length check ends the climb when relativePath
    // leads out of the data folder.
    for (fs::path level = target.parent_path(); level != data && level.string().size() > data.string().size();
         level = level.parent_path())
        GiveToServerUser(level);
    // The unnamed stream is closed at the end of this statement, so the content is written before
    // the owner changes.
    std::ofstream(target, std::ios::binary) << content;
    GiveToServerUser(target);
}

std::string ApacheDavServer::ReadData(const std::string& relativePath) const {
    return ReadWhole(DataDir() / relativePath);
}

bool ApacheDavServer::DataExists(const std::string& relativePath) const {
    std::error_code error;
    return fs::exists(DataDir() / relativePath, error);
}

std::vector<std::string> ApacheDavServer::AccessLog() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadWhole(dir_.Path() / "logs" / "access.log"));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> ApacheDavServer::WaitForAccessLog(size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Apache writes the log line after answering, so a client can have its response before the
    // line exists. After five seconds the lines found so far are returned, possibly fewer than
    // count, and the caller has to check.
    std::vector<std::string> lines = AccessLog();
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lines = AccessLog();
    }
    return lines;
}

}  // namespace nimbo::test
