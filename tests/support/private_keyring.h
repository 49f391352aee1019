// A real Secret Service for one test process: a private D-Bus session bus (a configuration with no
// service folders, so nothing is started behind the test's back, unless the test lets the bus
// start the keyring daemon on request, as a desktop's bus does) and gnome-keyring-daemon on it,
// under a private home, with its login keyring created unlocked (its password is the empty line the
// daemon reads), or with no keyring at all (as where the desktop's login keeps none). The process's
// DBUS_SESSION_BUS_ADDRESS points at the bus while the object lives; create it before anything in
// the process talks to D-Bus (GLib keeps the first session-bus connection for the whole process),
// and run each test in a process of its own (gtest_discover_tests does).
//
// `lookup` asks the keyring through the secret-tool command, not through anything of the program;
// what a user does with their keyring (unlocking it, making one) goes through gnome-keyring's own
// master-password calls, which never prompt. Both daemons (and one the bus started) are stopped by
// their process ids when the object goes.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavro::testing {

class PrivateKeyring {
public:
    // How long each daemon may take to come up: a guard against one that never does, not a
    // measure; a loaded machine starts them slowly.
    static constexpr std::chrono::seconds kStartPatience{60};

    // What the keyring daemon starts with.
    enum class Login : std::uint8_t {
        Unlocked,   // the login keyring, the default one, made and unlocked
        NoKeyring,  // no keyring at all, so no default one
    };

    // Whether the bus starts the keyring daemon itself when a request comes for the Secret
    // Service's name and nobody owns it, as a desktop's bus does (the name is activatable).
    enum class OnRequest : std::uint8_t {
        NotStarted,
        Started,  // on the same home, the login keyring read back locked, as after a crash
    };

    // Starts both daemons under `root` (a fresh folder); nullptr and `why` when it cannot.
    static std::unique_ptr<PrivateKeyring> start(const std::filesystem::path& root,
                                                 std::string& why, Login login = Login::Unlocked,
                                                 OnRequest on_request = OnRequest::NotStarted) {
        for (const char* tool :
             {"dbus-daemon", "gnome-keyring-daemon", "secret-tool", "dbus-send"}) {
            if (!on_path(tool)) {
                why = std::string(tool) + " is not installed";
                return nullptr;
            }
        }
        std::unique_ptr<PrivateKeyring> keyring(new PrivateKeyring(root));
        if (!keyring->start_bus(on_request, why) || !keyring->start_keyring(login, why)) {
            return nullptr;
        }
        return keyring;
    }

    ~PrivateKeyring() {
        stop_keyring();
        stop(bus_pid_);
        if (previous_address_) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_address_->c_str(), 1);
        } else {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
    }
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    // Ends the keyring daemon; the bus stays, with nobody serving the Secret Service.
    // A daemon the bus started on request is ended too (it is the bus's child, not ours: it is
    // waited for until it has gone).
    void stop_keyring() {
        if (paused_ && keyring_pid_ > 0) ::kill(keyring_pid_, SIGKILL);
        paused_ = false;
        stop(keyring_pid_);
        keyring_pid_ = -1;
        stop_started_on_request();
    }
    // Whether `stop_keyring` ended it.
    [[nodiscard]] bool stopped() const { return keyring_pid_ <= 0; }

    // The keyring daemon stops where it is (SIGSTOP): it still owns its connection and the Secret
    // Service's name, and answers nothing until it ends (`stop_keyring`, `restart_keyring`), when
    // the bus fails whatever was sent to it.
    // Ended then, it is killed (SIGKILL) as a crash would end it, never to answer what it holds.
    [[nodiscard]] bool pause_keyring() {
        paused_ = keyring_pid_ > 0 && ::kill(keyring_pid_, SIGSTOP) == 0;
        return paused_;
    }

    // How a daemon started again finds the login keyring it reads back from its file.
    enum class Restarted : std::uint8_t {
        Locked,    // as after a crash that the desktop's session restarts
        Unlocked,  // as at the user's next login
    };
    // The keyring daemon ends (if it has not) and starts again on the same home: nothing of the
    // old daemon (its prompts, its sessions) is left. False and `why` when the new daemon does not
    // take the Secret Service's name.
    [[nodiscard]] bool restart_keyring(Restarted login, std::string& why) {
        stop_keyring();
        return start_keyring(login == Restarted::Unlocked ? Login::Unlocked : Login::NoKeyring,
                             why);
    }

    // Whether the keyring daemon still serves the Secret Service: it answers a ping sent over this
    // process's own session connection, which therefore reaches it after everything this process
    // sent it before (a prompt dismissed, say), and the bus still names an owner of
    // org.freedesktop.secrets.
    [[nodiscard]] bool serving() const {
        GDBusConnection* bus = session_connection();
        if (bus == nullptr) return false;
        GVariant* pong = call(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                              "org.freedesktop.DBus.Peer", "Ping", nullptr);
        if (pong == nullptr) return false;
        g_variant_unref(pong);
        GVariant* owned =
            call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"));
        if (owned == nullptr) return false;
        gboolean has_owner = FALSE;
        g_variant_get(owned, "(b)", &has_owner);
        g_variant_unref(owned);
        return has_owner != FALSE;
    }

    // The user unlocks the login keyring with its password, as they would in its prompt.
    [[nodiscard]] bool unlock() const {
        GDBusConnection* bus = session_connection();
        if (bus == nullptr) return false;
        const std::string session = open_plain_session(bus);
        if (session.empty()) return false;
        GVariant* done = call(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", kMasterPasswordInterface,
            "UnlockWithMasterPassword",
            g_variant_new("(o@(oayays))", kLoginCollection, plain_secret(session, kLoginPassword)));
        if (done == nullptr) return false;
        g_variant_unref(done);
        return true;
    }

    // The user makes a keyring (with the login keyring's password) and makes it the default one.
    [[nodiscard]] bool create_default_keyring() const {
        GDBusConnection* bus = session_connection();
        if (bus == nullptr) return false;
        const std::string session = open_plain_session(bus);
        if (session.empty()) return false;
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                              g_variant_new_string("Login"));
        GVariant* created = call(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", kMasterPasswordInterface,
            "CreateWithMasterPassword",
            g_variant_new("(a{sv}@(oayays))", &properties, plain_secret(session, kLoginPassword)));
        if (created == nullptr) return false;
        const gchar* path = nullptr;
        g_variant_get(created, "(&o)", &path);
        GVariant* aliased = call(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                 "org.freedesktop.Secret.Service", "SetAlias",
                                 g_variant_new("(so)", "default", path));
        g_variant_unref(created);
        if (aliased == nullptr) return false;
        g_variant_unref(aliased);
        return true;
    }

    // Locks the login keyring (the Secret Service's Lock, which never prompts). Unlocking it again
    // would need its password prompt, which nobody can answer here: no prompter is on this bus, so
    // every unlock the keyring tries fails at once.
    [[nodiscard]] bool lock() const {
        auto locked =
            run({"dbus-send", "--session", "--dest=org.freedesktop.secrets", "--print-reply",
                 "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                 "array:objpath:/org/freedesktop/secrets/collection/login"});
        return locked && locked->find("collection/login") != std::string::npos;
    }

    // `secret-tool lookup service S account A`: the secret, or nullopt when there is none.
    [[nodiscard]] std::optional<std::string> lookup(const std::string& service,
                                                    const std::string& account) const {
        return run({"secret-tool", "lookup", "service", service, "account", account});
    }
    // `secret-tool store`, as another program would store an item with these attributes.
    [[nodiscard]] bool store(const std::string& service, const std::string& account,
                             const std::string& secret) const {
        const std::string command = "printf '%s' '" + secret +
                                    "' | secret-tool store --label=test service '" + service +
                                    "' account '" + account + "'";
        return std::system(command.c_str()) == 0;
    }

private:
    static constexpr const char* kMasterPasswordInterface =
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface";
    static constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
    // What the daemon read from its standard input when it made the login keyring.
    static constexpr std::string_view kLoginPassword = "\n";

    explicit PrivateKeyring(std::filesystem::path root) : root_(std::move(root)) {
        if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            previous_address_ = address;
    }

    // The process's session connection, the one libsecret uses too (GLib's shared one, owned by
    // GLib for the process's life).
    static GDBusConnection* session_connection() {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus != nullptr) g_object_unref(bus);  // GLib keeps its own reference
        return bus;
    }

    // A method call and its reply (owned), or nullptr when it fails. The time-out only guards
    // against a daemon that never answers.
    static GVariant* call(GDBusConnection* bus, const char* destination, const char* path,
                          const char* interface, const char* method, GVariant* parameters) {
        const auto patience = std::chrono::duration_cast<std::chrono::milliseconds>(kStartPatience);
        return g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters,
                                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                           static_cast<int>(patience.count()), nullptr, nullptr);
    }

    // A Secret Service session that carries secrets as they are ("plain"): its path, or empty.
    static std::string open_plain_session(GDBusConnection* bus) {
        GVariant* opened = call(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                "org.freedesktop.Secret.Service", "OpenSession",
                                g_variant_new("(sv)", "plain", g_variant_new_string("")));
        if (opened == nullptr) return {};
        GVariant* output = nullptr;
        const gchar* path = nullptr;
        g_variant_get(opened, "(v&o)", &output, &path);
        std::string session = path;
        g_variant_unref(output);
        g_variant_unref(opened);
        return session;
    }

    // A secret in that session: (session, no parameters, the bytes, their content type).
    static GVariant* plain_secret(const std::string& session, std::string_view bytes) {
        return g_variant_new(
            "(o@ay@ays)", session.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1),
            "text/plain");
    }

    static bool on_path(const char* tool) {
        const std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

    static void stop(pid_t& pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }

    // Runs argv with its output captured; nullopt when it fails.
    static std::optional<std::string> run(const std::vector<std::string>& argv) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            std::vector<char*> args;
            for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string text;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, got);
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
        return text;
    }

    // The file where the daemon the bus starts on request writes its process id.
    [[nodiscard]] std::filesystem::path started_on_request_pid() const {
        return root_ / "started-on-request.pid";
    }

    // Writes the service file (and the script it runs) that lets the bus start the daemon.
    void make_startable() const {
        const auto services = root_ / "services";
        std::filesystem::create_directories(services);
        const auto script = root_ / "start-keyring.sh";
        const auto home = root_ / "home";
        std::ofstream(script) << "#!/bin/sh\n"
                              << "echo $$ > '" << started_on_request_pid().string() << "'\n"
                              << "export HOME='" << home.string() << "' XDG_DATA_HOME='"
                              << (home / ".local" / "share").string() << "' XDG_RUNTIME_DIR='"
                              << (root_ / "runtime").string() << "'\n"
                              << "exec gnome-keyring-daemon --foreground --components=secrets "
                                 "</dev/null >/dev/null 2>&1\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        std::ofstream(services / "org.freedesktop.secrets.service")
            << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" << script.string() << "\n";
    }

    // Ends the daemon the bus started on request, if it did, and waits until it has gone.
    void stop_started_on_request() {
        std::ifstream file(started_on_request_pid());
        pid_t pid = -1;
        if (!(file >> pid) || pid <= 0) return;
        file.close();
        std::filesystem::remove(started_on_request_pid());
        ::kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kStartPatience;
        while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }

    bool start_bus(OnRequest on_request, std::string& why) {
        std::filesystem::create_directories(root_);
        const auto socket = root_ / "bus";
        const auto config = root_ / "bus.conf";
        std::string services;
        if (on_request == OnRequest::Started) {
            make_startable();
            services = "<servicedir>" + (root_ / "services").string() + "</servicedir>";
        }
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
               "Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type>"
            << services << "<listen>unix:path=" << socket.string()
            << "</listen><policy context=\"default\"><allow "
               "send_destination=\"*\" eavesdrop=\"true\"/><allow "
               "eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        bus_pid_ = spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork"}, {});
        const auto bus_deadline = std::chrono::steady_clock::now() + kStartPatience;
        while (!std::filesystem::exists(socket) &&
               std::chrono::steady_clock::now() < bus_deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (!std::filesystem::exists(socket)) {
            why = "the private bus did not start";
            return false;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
        return true;
    }

    bool start_keyring(Login login, std::string& why) {
        const auto home = root_ / "home";
        const auto data = home / ".local" / "share";
        const auto runtime = root_ / "runtime";
        std::filesystem::create_directories(data);
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        const std::vector<std::string> env = {"HOME=" + home.string(),
                                              "XDG_DATA_HOME=" + data.string(),
                                              "XDG_RUNTIME_DIR=" + runtime.string()};
        if (login == Login::Unlocked) {
            // An empty line on its standard input unlocks (and first creates) the login keyring;
            // without it, a login keyring already on disk is read back locked.
            keyring_pid_ =
                spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                      env, std::string(kLoginPassword));
        } else {
            keyring_pid_ =
                spawn({"gnome-keyring-daemon", "--foreground", "--components=secrets"}, env);
        }
        const auto keyring_deadline = std::chrono::steady_clock::now() + kStartPatience;
        while (std::chrono::steady_clock::now() < keyring_deadline) {
            auto owned =
                run({"dbus-send", "--session", "--dest=org.freedesktop.DBus", "--print-reply",
                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                     "string:org.freedesktop.secrets"});
            if (owned && owned->find("boolean true") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        why = "gnome-keyring-daemon did not take the Secret Service's name";
        return false;
    }

    // Starts argv with `env` added, `input` on its standard input, its output discarded.
    static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& input = "") {
        int in[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            for (const auto& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
            std::vector<char*> args;
            for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
        ::close(in[1]);
        return pid;
    }

    std::filesystem::path root_;
    std::optional<std::string> previous_address_;
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
    bool paused_ = false;
};

}  // namespace tavro::testing
