// The updater's requests through a real proxy (tinyproxy) to the local HTTPS service: the proxy
// the environment names, the one the desktop's settings name, and proxies that refuse.
// GIO picks its proxy resolver once per process, from the desktop the environment names, so
// each suite runs in a CTest entry of its own with the desktop set there (CMakeLists.txt), and
// skips itself anywhere else.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "shell/os/posix_fd.h"
#include "update/contract/proxy_route.h"
#include "update/contract/updater.h"

extern char** environ;

namespace qel::update {
namespace {

using namespace qel::update::testing;
using namespace std::chrono_literals;

constexpr auto DEADLINE = 60s;
const std::vector<const char*> PROXY_VARIABLES = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                                  "HTTP_PROXY",  "no_proxy",    "NO_PROXY"};

bool desktop_is_gnome() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    return desktop && std::string_view(desktop).find("GNOME") != std::string_view::npos;
}

// A loopback port that nothing listens on at the moment.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

bool accepts_connections(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    bool connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return connected;
}

// A tinyproxy of the test's own on a free loopback port, in the foreground, with its log in
// the test's folder. `rules` are further lines of its configuration.
class Tinyproxy {
public:
    Tinyproxy(const fs::path& folder, const std::string& name, const std::string& rules)
        : m_log(folder / (name + ".log")) {
        // A port found free may be taken before tinyproxy binds it: then another one.
        for (int attempt = 0; attempt < 5 && m_pid <= 0; ++attempt) {
            m_port = free_port();
            const fs::path config = folder / (name + ".conf");
            write_file(config, "Port " + std::to_string(m_port) +
                                   "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                                   "MaxClients 20\nLogLevel Connect\nLogFile \"" +
                                   m_log.string() + "\"\n" + rules + "\n");
            start(config, folder / (name + ".out"));
        }
    }
    ~Tinyproxy() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    int port() const { return m_port; }
    std::string uri() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // How many tunnels to `target` ("host:port") the proxy was asked for.
    int tunnels_to(const std::string& target) const {
        const std::string log = read_file(m_log);
        const std::string request = "CONNECT " + target + " HTTP/";
        int count = 0;
        for (auto at = log.find(request); at != std::string::npos; at = log.find(request, at + 1)) {
            ++count;
        }
        return count;
    }

    // Waits until the log shows at least `count` tunnels to `target` (it is written as the
    // proxy reads the request, which a finished request has seen).
    bool wait_for_tunnels(const std::string& target, int count) const {
        const auto end = std::chrono::steady_clock::now() + DEADLINE;
        while (tunnels_to(target) < count && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20ms);
        }
        return tunnels_to(target) >= count;
    }

private:
    void start(const fs::path& config, const fs::path& output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const std::string config_text = config.string();
        const char* argv[] = {"tinyproxy", "-d", "-c", config_text.c_str(), nullptr};
        pid_t pid = 0;
        int spawned = ::posix_spawnp(&pid, "tinyproxy", &actions, nullptr,
                                     const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "tinyproxy could not be started (is it installed?)";
            return;
        }
        const auto end = std::chrono::steady_clock::now() + DEADLINE;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                return;  // it ended, most likely on a port taken meanwhile
            }
            if (accepts_connections(m_port)) {
                m_pid = pid;
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        ADD_FAILURE() << "tinyproxy did not listen in time: " << read_file(output);
    }

    fs::path m_log;
    int m_port = 0;
    pid_t m_pid = 0;
};

// The environment variables that name a proxy, as a case sets them, and back to none after it.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const std::map<std::string, std::string>& values) {
        clear();
        for (const auto& [name, value] : values) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ProxyEnvironment() { clear(); }
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

private:
    static void clear() {
        for (const char* name : PROXY_VARIABLES) {
            ::unsetenv(name);
        }
    }
};

// Where a case expects its request to go.
enum class Route { Direct, Open, Guarded };

// The local HTTPS service (update_service.mjs) with a CA of the test's own, one route "/m"
// that answers 204 (no update), and three proxies: one that opens tunnels to it, one that
// refuses them (403), and one that wants credentials (407).
class ProxyFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir;
        const TempDir& dir = *s_dir;
        make_localhost_certificates(dir.path());
        write_file(dir / "routes.json", R"({"/m": {"status": 204}})");
        std::string command = "exec node " + shell_quote(UPDATE_SERVICE_SCRIPT) + " " +
                              shell_quote((dir / "server.pem").string()) + " " +
                              shell_quote((dir / "server.key").string()) + " " +
                              shell_quote((dir / "routes.json").string()) + " " +
                              shell_quote((dir / "requests.log").string());
        s_service.reset(::popen(command.c_str(), "r"));
        ASSERT_NE(s_service, nullptr);
        int plain_port = 0;
        int second_port = 0;
        ASSERT_EQ(std::fscanf(s_service.get(), "listening %d %d %d %d", &s_port, &s_pid,
                              &plain_port, &second_port),
                  4);
        const std::string port = std::to_string(s_port);
        s_open = new Tinyproxy(dir.path(), "open", "ConnectPort " + port);
        s_refusing = new Tinyproxy(dir.path(), "refusing", "ConnectPort 9");
        s_guarded =
            new Tinyproxy(dir.path(), "guarded", "ConnectPort " + port + "\nBasicAuth qel s3cret");
    }

    static void TearDownTestSuite() {
        delete s_guarded;
        delete s_refusing;
        delete s_open;
        if (s_pid > 0) {
            ::kill(s_pid, SIGTERM);
        }
        s_service.reset();
        delete s_dir;
    }

    void SetUp() override { write_file(*s_dir / "requests.log", ""); }

    static std::string service_host() { return "localhost:" + std::to_string(s_port); }
    static std::string endpoint() { return "https://" + service_host() + "/m"; }

    // The check's outcome: "none" (the service answered that there is no update) or the
    // error message, as the update task logs it.
    static std::string check() {
        UpdaterSettings settings;
        settings.endpoints = {endpoint()};
        settings.current_version = semver::Version::parse("1.5.12").value();
        settings.target = "linux";
        settings.arch = "x86_64";
        settings.executable_path = "/opt/qel-ai/qel-ai-desktop";
        settings.http.ca_file = (*s_dir / "ca.pem").string();
        // A refusal is tried again as any failure that may pass; briefly here.
        settings.retry.first_delay = std::chrono::milliseconds(10);
        settings.retry.max_delay = std::chrono::milliseconds(20);
        auto made = Updater::create(settings);
        if (!made) {
            return made.error().message;
        }
        auto checked = made->check();
        if (!checked) {
            return checked.error().message;
        }
        return checked->offer ? "update " + checked->offer->version : "none";
    }

    static bool service_was_asked() { return !read_file(*s_dir / "requests.log").empty(); }

    // The request went through the open proxy, through the one wanting credentials (after
    // its 407, with them), or through neither.
    static void expect_route(Route route, int open_before, int guarded_before) {
        if (route == Route::Open) {
            EXPECT_TRUE(s_open->wait_for_tunnels(service_host(), open_before + 1));
        } else {
            EXPECT_EQ(s_open->tunnels_to(service_host()), open_before);
        }
        if (route == Route::Guarded) {
            EXPECT_TRUE(s_guarded->wait_for_tunnels(service_host(), guarded_before + 1));
        }
    }

    static std::string refused_by(const Tinyproxy& proxy, std::string_view answer) {
        return "error sending request for url (" + endpoint() + "): the proxy " + proxy.uri() +
               " answered " + std::string(answer) + " to CONNECT " + service_host();
    }

    static inline TempDir* s_dir = nullptr;
    static inline CommandPipe s_service;
    static inline int s_port = 0;
    static inline int s_pid = 0;
    static inline Tinyproxy* s_open = nullptr;
    static inline Tinyproxy* s_refusing = nullptr;
    static inline Tinyproxy* s_guarded = nullptr;
};

// No desktop that GIO reads proxy settings from: the environment names the proxy.
class ProxyThroughEnvironmentTest : public ProxyFixture {
protected:
    void SetUp() override {
        if (desktop_is_gnome()) {
            GTEST_SKIP() << "runs where no desktop names a proxy (its own CTest entry)";
        }
        ProxyFixture::SetUp();
    }
};

TEST_F(ProxyThroughEnvironmentTest, RequestsGoThroughTheProxyItNamesOrSayWhyNot) {
    const std::string dead = "http://127.0.0.1:" + std::to_string(free_port());
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        Route route;
        std::string expected;
    };
    const Case cases[] = {
        {"https_proxy", {{"https_proxy", s_open->uri()}}, Route::Open, "none"},
        {"http_proxy alone", {{"http_proxy", s_open->uri()}}, Route::Open, "none"},
        {"without a scheme",
         {{"https_proxy", "127.0.0.1:" + std::to_string(s_open->port())}},
         Route::Open,
         "none"},
        {"no_proxy names the host",
         {{"https_proxy", s_open->uri()}, {"no_proxy", "example.org, localhost"}},
         Route::Direct,
         "none"},
        {"credentials in the URI",
         {{"https_proxy", "http://qel:s3cret@127.0.0.1:" + std::to_string(s_guarded->port())}},
         Route::Guarded,
         "none"},
        {"403 to CONNECT",
         {{"https_proxy", s_refusing->uri()}},
         Route::Direct,
         refused_by(*s_refusing, "403 Forbidden")},
        {"407 without credentials",
         {{"https_proxy", s_guarded->uri()}},
         Route::Direct,
         refused_by(*s_guarded, "407 Proxy Authentication Required")},
        // tinyproxy answers wrong credentials with 401.
        {"wrong credentials, whose password is never shown",
         {{"https_proxy", "http://qel:wrong-pass@127.0.0.1:" + std::to_string(s_guarded->port())}},
         Route::Direct,
         refused_by(*s_guarded, "401 Unauthorized")},
        {"nothing listens",
         {{"https_proxy", dead}},
         Route::Direct,
         "error sending request for url (" + endpoint() + "): the proxy " + dead +
             " cannot be reached: Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(*s_dir / "requests.log", "");
        const int open_before = s_open->tunnels_to(service_host());
        const int guarded_before = s_guarded->tunnels_to(service_host());
        std::string outcome;
        {
            ProxyEnvironment environment(c.environment);
            outcome = check();
        }
        EXPECT_EQ(outcome, c.expected);
        EXPECT_EQ(service_was_asked(), c.expected == "none");
        expect_route(c.route, open_before, guarded_before);
    }
}

// The whole update through the proxy: the manifest, then the package into its private file,
// verified; each over a tunnel of its own that the proxy's log shows.
TEST_F(ProxyThroughEnvironmentTest, TheUpdateArrivesThroughTheProxy) {
    const MinisignKey key(*s_dir / "maker");
    const fs::path package = *s_dir / "pkg.tgz";
    run("head -c 300000 /dev/urandom | gzip -1 > " + shell_quote(package.string()));
    const std::string trusted = "version:1.6.0";
    const std::string signature = key.sign(package, &trusted);
    const nlohmann::json manifest = {{"version", "1.6.0"},
                                     {"url", "https://" + service_host() + "/pkg"},
                                     {"signature", signature}};
    write_file(*s_dir / "routes.json",
               nlohmann::json{{"/m", {{"status", 200}, {"body", manifest.dump()}}},
                              {"/pkg", {{"status", 200}, {"bodyFile", package.string()}}}}
                   .dump());
    const int open_before = s_open->tunnels_to(service_host());
    const TempDir downloads;
    const shell::UniqueFd folder(
        ::open(downloads.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    {
        ProxyEnvironment environment({{"https_proxy", s_open->uri()}});
        UpdaterSettings settings;
        settings.endpoints = {endpoint()};
        settings.pubkey = key.pubkey_setting();
        settings.current_version = semver::Version::parse("1.5.12").value();
        settings.target = "linux";
        settings.arch = "x86_64";
        settings.executable_path = "/opt/qel-ai/qel-ai-desktop";
        settings.http.ca_file = (*s_dir / "ca.pem").string();
        auto updater = Updater::create(settings);
        ASSERT_TRUE(updater) << updater.error().message;
        auto checked = updater->check();
        ASSERT_TRUE(checked && checked->offer) << (checked ? "no offer" : checked.error().message);
        auto stored = updater->download(*checked->offer, folder.get(), "package.tar.gz", {});
        ASSERT_TRUE(stored) << stored.error().message;
        EXPECT_EQ(stored->size, fs::file_size(package));
    }
    EXPECT_EQ(read_file(downloads / "package.tar.gz"), read_file(package));
    EXPECT_TRUE(s_open->wait_for_tunnels(service_host(), open_before + 2));
    write_file(*s_dir / "routes.json", R"({"/m": {"status": 204}})");
}

// GNOME's proxy settings (a keyfile in a folder of the test's own), which GIO reads only when
// the desktop is GNOME, changed between cases while the process runs.
class ProxyThroughDesktopTest : public ProxyFixture {
protected:
    static void SetUpTestSuite() {
        if (!desktop_is_gnome()) {
            return;
        }
        // Before anything of GIO reads the folder, which it reads once.
        s_config = new TempDir;
        ::setenv("XDG_CONFIG_HOME", s_config->path().c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        fs::create_directories(*s_config / "glib-2.0/settings");
        ProxyFixture::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        ProxyFixture::TearDownTestSuite();
        delete s_config;
    }
    void SetUp() override {
        if (!desktop_is_gnome()) {
            GTEST_SKIP() << "runs where the desktop is GNOME (its own CTest entry)";
        }
        ProxyFixture::SetUp();
    }

    // Writes the desktop's proxy settings, and waits until this process has seen them: the
    // change reaches GIO through the application's main context, which the test runs here.
    static void set_desktop_proxy(const std::string& mode, int port,
                                  const std::vector<std::string>& ignore_hosts) {
        std::string hosts;
        for (const std::string& host : ignore_hosts) {
            hosts += (hosts.empty() ? "'" : ", '") + host + "'";
        }
        write_file(*s_config / "glib-2.0/settings/keyfile",
                   "[system/proxy]\nmode='" + mode + "'\nignore-hosts=@as [" + hosts +
                       "]\n\n[system/proxy/https]\nhost='127.0.0.1'\nport=" + std::to_string(port) +
                       "\n");
        std::unique_ptr<GSettings, void (*)(gpointer)> proxy(
            g_settings_new("org.gnome.system.proxy"), g_object_unref);
        std::unique_ptr<GSettings, void (*)(gpointer)> https(
            g_settings_new("org.gnome.system.proxy.https"), g_object_unref);
        auto seen = [&] {
            std::unique_ptr<gchar, void (*)(gpointer)> now(
                g_settings_get_string(proxy.get(), "mode"), g_free);
            std::unique_ptr<gchar*, void (*)(gchar**)> ignored(
                g_settings_get_strv(proxy.get(), "ignore-hosts"), g_strfreev);
            std::vector<std::string> ignored_now(ignored.get(),
                                                 ignored.get() + g_strv_length(ignored.get()));
            return mode == now.get() && g_settings_get_int(https.get(), "port") == port &&
                   ignored_now == ignore_hosts;
        };
        const auto end = std::chrono::steady_clock::now() + DEADLINE;
        while (!seen() && std::chrono::steady_clock::now() < end) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(seen()) << "the settings change was not seen";
        // Whatever else the change set going (the resolver's own notice of it).
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    static inline TempDir* s_config = nullptr;
};

TEST_F(ProxyThroughDesktopTest, RequestsGoThroughTheDesktopsProxyElseTheEnvironments) {
    struct Case {
        const char* name;
        std::string mode;
        const Tinyproxy* desktop_proxy;
        std::vector<std::string> ignore_hosts;
        std::map<std::string, std::string> environment;
        Route route;
        std::string expected;
    };
    const Case cases[] = {
        {"manual", "manual", s_open, {}, {}, Route::Open, "none"},
        {"manual, over the environment's",
         "manual",
         s_open,
         {},
         {{"https_proxy", s_refusing->uri()}},
         Route::Open,
         "none"},
        {"manual, the host kept direct by the desktop",
         "manual",
         s_open,
         {"localhost"},
         {{"https_proxy", s_refusing->uri()}},
         Route::Direct,
         "none"},
        {"manual, refusing",
         "manual",
         s_refusing,
         {},
         {},
         Route::Direct,
         refused_by(*s_refusing, "403 Forbidden")},
        {"none, with the environment's",
         "none",
         s_refusing,
         {},
         {{"https_proxy", s_open->uri()}},
         Route::Open,
         "none"},
        {"none, the environment's no_proxy",
         "none",
         s_refusing,
         {},
         {{"https_proxy", s_refusing->uri()}, {"no_proxy", "localhost"}},
         Route::Direct,
         "none"},
        {"none, and none in the environment", "none", s_refusing, {}, {}, Route::Direct, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_desktop_proxy(c.mode, c.desktop_proxy->port(), c.ignore_hosts);
        write_file(*s_dir / "requests.log", "");
        const int open_before = s_open->tunnels_to(service_host());
        const int guarded_before = s_guarded->tunnels_to(service_host());
        std::string outcome;
        {
            ProxyEnvironment environment(c.environment);
            outcome = check();
        }
        EXPECT_EQ(outcome, c.expected);
        EXPECT_EQ(service_was_asked(), c.expected == "none");
        expect_route(c.route, open_before, guarded_before);
    }
}

TEST(ProxySettingsTest, TheEnvironmentsProxyIsReadAsLibproxyReadsIt) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::optional<std::string> uri;
        std::vector<std::string> ignore_hosts;
    };
    const Case cases[] = {
        {"none", {}, std::nullopt, {}},
        {"https first",
         {{"https_proxy", "http://a:1"},
          {"HTTPS_PROXY", "http://b:2"},
          {"http_proxy", "http://c:3"}},
         "http://a:1",
         {}},
        {"then HTTPS_PROXY",
         {{"HTTPS_PROXY", "http://b:2"}, {"http_proxy", "http://c:3"}},
         "http://b:2",
         {}},
        {"empty is unset", {{"https_proxy", " "}, {"http_proxy", "http://c:3"}}, "http://c:3", {}},
        {"HTTP_PROXY last", {{"HTTP_PROXY", "socks5://d:4"}}, "socks5://d:4", {}},
        {"no scheme", {{"https_proxy", "proxy.lan:3128"}}, "http://proxy.lan:3128", {}},
        {"no_proxy entries",
         {{"https_proxy", "http://a:1"}, {"no_proxy", " .lan, 10.0.0.0/8,,host:8443 "}},
         "http://a:1",
         {".lan", "10.0.0.0/8", "host:8443"}},
        {"NO_PROXY when no_proxy is unset",
         {{"https_proxy", "http://a:1"}, {"NO_PROXY", "example.org"}},
         "http://a:1",
         {"example.org"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto proxy = environment_proxy([&](const char* name) -> std::optional<std::string> {
            auto found = c.environment.find(name);
            return found == c.environment.end() ? std::nullopt
                                                : std::optional<std::string>(found->second);
        });
        ASSERT_EQ(proxy.has_value(), c.uri.has_value());
        if (proxy) {
            EXPECT_EQ(proxy->uri, *c.uri);
            EXPECT_EQ(proxy->ignore_hosts, c.ignore_hosts);
        }
    }
}

TEST(ProxySettingsTest, AProxyIsNamedWithoutItsCredentials) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://127.0.0.1:3128", "http://127.0.0.1:3128"},
        {"http://user:secret@proxy.lan:3128/", "http://proxy.lan:3128"},
        {"http://proxy.lan", "http://proxy.lan:80"},
        {"socks5://user:secret@[::1]:1080", "socks5://[::1]:1080"},
        {"http://user:secret@", "(a proxy address that is not a URL)"},
    };
    for (const auto& [uri, expected] : cases) {
        SCOPED_TRACE(uri);
        EXPECT_EQ(proxy_display_name(uri), expected);
    }
}

}  // namespace
}  // namespace qel::update
